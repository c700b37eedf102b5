// What a pass reads from the profile at its start: the pass settings, the Researcher scripts and the
// bracketed result names that are packed into an analysis's archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandock/profile.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/sample_types.h"
#include "sandock/worker/vm.h"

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

// Everything a pass reads from the profile at its start.
struct PassSettings {
    std::string last;
    int64_t progressact = 0, starttime = 0;
    std::string samplesource;
    bool persistence = false, override = false, autoreset = false;
    std::string samplename = "abcd";
    std::string ftpPath, resultsDirectory;
    bool timestampSubfolders = true;
    std::string rundescription, vmid;
    std::string captureInterface;  // empty: no capture on the Researcher
    int64_t timeoutStart = 0, timeoutStop = 0, timeoutRevert = 0;
    VmCommand start, stop, revert;
    int killall[2][3] = {{1, 1, 1}, {1, 1, 1}};
    ResearcherScripts scripts;
    std::vector<std::string> bracketedResults;
    std::vector<std::string> expectedResults;  // every define.result, brackets removed
    std::vector<SampleType> types;
    int64_t instancePort = kDefaultInstancePort;
    std::string sampleQueue;  // "" = the folder walk, else the shared sample queue
};

// Reads the pass settings from a profile already opened.
PassSettings ReadPassSettings(Profile& profile);

}  // namespace sandock::worker
