// Researcher scripts, the zip list and the result folder of a pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandock/profile.h"

namespace sandock::worker {

struct ResearcherScripts {
    std::string before, during, after;  // each line followed by LF
    int64_t whileEvery = 0;
    bool afterZipping = false;
};

// Reads [cpr]: the lines of execute.before, execute.while and execute.after (key names compared in
// lower case), decoded, in file order.
ResearcherScripts LoadScripts(Profile& profile);
// A script is run only when something but blanks is left.
bool ScriptEmpty(const std::string& script);

// The bracketed define.result names of [cpp], brackets removed, in file order.
std::vector<std::string> LoadBracketedResults(Profile& profile);
// Those names followed by "sample" + dotted analysis extension (the agent's sample copy).
std::vector<std::string> ZipList(const std::vector<std::string>& bracketed,
                                 const std::string& analysisExtension);

// Makes the timestamp folder of *starttime this run's own. When it exists already (another worker that
// shares the results directory made it in the same second), the next second whose folder is free is
// taken and *starttime moved to it. False (with the cause) when no folder could be made.
[[nodiscard]] bool ClaimTimestampFolder(const std::string& resultsDirectory, int64_t* starttime,
                                        std::string* error);

// results_directory, or results_directory + starttime as "%yyyy/%mm/%dd/%hh%ii%ss/".
std::string ResultFolder(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime);
// The run's description in its result folder: ResultFolder + "_analysis_.txt".
std::string AnalysisFile(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime);
// results_directory + "quarantine/": results whose filing failed or whose names cannot be filed. It lies
// beside the results, outside the exchange directory, so the next guest cannot fetch them.
std::string QuarantineFolder(const std::string& resultsDirectory);
// Creates "ready" and, with subfolders, each level of the timestamp folder (failures passed over), then
// writes "_analysis_.txt". False when that file could not be written, with the reason in `error`.
[[nodiscard]] bool PrepareResultTree(const std::string& resultsDirectory, bool timestampSubfolders,
                                     int64_t starttime, const std::string& profileName,
                                     const std::string& runDescription, std::string* error = nullptr);

}  // namespace sandock::worker
