// The worker files each run (with timestamp subfolders on) into results_directory + "%yyyy/%mm/%dd/
// %hh%ii%ss/". Pointed at results_directory itself, the post-processing finds no results there and says
// where they are instead.
#pragma once

#include <string>
#include <vector>

namespace sandock::postproc {

// The timestamp folders below dir (dir ends with "/"), oldest first, each with a final "/".
std::vector<std::string> RunFoldersBelow(const std::string& dir);
// The lines that tell where the results of dir lie (the newest folders, at most `shown`); empty when dir
// holds no timestamp folder.
std::vector<std::string> WhereResultsLie(const std::string& dir, const std::vector<std::string>& folders,
                                         std::size_t shown = 5);

}  // namespace sandock::postproc
