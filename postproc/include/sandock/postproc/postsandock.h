// postsandock's work: find the plug-ins next to the program, feed them every result file of every
// analysed sample in a results directory, and report what they print, one line per finding.
#pragma once

#include <string>
#include <vector>

#include "sandock/postproc/plugins.h"

namespace sandock::postproc {

// The whole run. ownDir is the directory of the program (with a final "/"), args the command-line
// arguments after the program name; every output line goes to emit (without its line feed), every
// message about a skipped result file, a plug-in that cannot be started or a child ended at its
// deadline to warn. The lines are the same, in the same order, whatever the number of jobs.
void Run(const std::string& ownDir, const std::vector<std::string>& args, const LineSink& emit,
         const LineSink& warn, const RunOptions& options = {});

}  // namespace sandock::postproc
