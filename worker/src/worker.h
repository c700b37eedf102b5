// The analysis run of one profile: start-up, the loop of passes, the sample loop, the analysis of one
// sample with one sample-type (exchange directory, VM cycle, Researcher scripts, packing, filing).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "instance.h"
#include "listing.h"
#include "results.h"
#include "sample_types.h"
#include "vm.h"

namespace sandock::worker {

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
    int64_t timeoutStart = 0, timeoutStop = 0, timeoutRevert = 0;
    VmCommand start, stop, revert;
    int killall[2][3] = {{1, 1, 1}, {1, 1, 1}};
    ResearcherScripts scripts;
    std::vector<std::string> bracketedResults;
    std::vector<SampleType> types;
};

// Reads the pass settings from a profile already opened.
PassSettings ReadPassSettings(Profile& profile);

class Worker {
  public:
    Worker(std::string profileName, bool force);
    // The whole run after the usage check, from the "started" line to the closing lines.
    void Run();

  private:
    enum class PassEnd { Normal, Emergency, SecondInstance };
    enum class AnalysisEnd { Done, EndPass, Emergency };

    PassEnd AnalysisPass(bool laterPass);
    // The sample loop; keeps the last quit value read in quit_.
    AnalysisEnd SampleLoop(bool laterPass, bool directoryMode);
    AnalysisEnd Analyse(const std::string& path, const std::string& md5, const std::string& description,
                        const SampleType& type, const std::string& analysisExtension);
    // Waits for the start marker, restarting the Proband as often as needed.
    AnalysisEnd StartAndAwaitProband(const std::string& startMarker);
    void EmergencyStop(const std::string& sampleCopy);
    bool WatchedLogged(const VmCommand& command, int64_t limit, LimitRule rule, const char* failMessage);
    void KillWorkaround(int phase);
    void FileResults(const std::string& md5);
    void HandOverMarker(const std::string& name);
    int64_t ReadQuit();
    bool RunFileTool(const std::string& tool, const std::string& path, std::string& line);
    // One run-log line per pass for a helper program that cannot be started.
    void ReportMissingTool(const std::string& tool, const std::string& what);
    void Log(const std::string& message);
    void RunScript(const std::string& text);

    std::string profileName_, profilePath_;
    bool force_ = false;
    bool repeat_ = false;
    InstancePort port_;
    SampleListing listing_;
    PassSettings s_;
    int64_t quit_ = 0;
    std::set<std::string> reportedTools_;
};

// The worker's main: usage text without a profile, otherwise the run. Always returns 0.
int WorkerMain(int argc, char** argv);

}  // namespace sandock::worker
