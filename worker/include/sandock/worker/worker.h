// The analysis run of one profile: start-up, the loop of passes, the sample loop, the analysis of one
// sample with one sample-type (exchange directory, VM cycle, Researcher scripts, packing, filing).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sandock/profile_store.h"
#include "sandock/worker/capture.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/listing.h"
#include "sandock/worker/results.h"
#include "sandock/worker/run_guard.h"
#include "sandock/worker/sample_queue.h"
#include "sandock/worker/sample_types.h"
#include "sandock/worker/vm.h"
#include "sandock/worker_instance.h"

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
    std::string captureInterface;  // empty: no capture on the Researcher
    int64_t timeoutStart = 0, timeoutStop = 0, timeoutRevert = 0;
    VmCommand start, stop, revert;
    int killall[2][3] = {{1, 1, 1}, {1, 1, 1}};
    ResearcherScripts scripts;
    std::vector<std::string> bracketedResults;
    std::vector<std::string> expectedResults;  // every define.result, brackets removed
    std::vector<SampleType> types;
    int64_t instancePort = kDefaultInstancePort;
    std::string sampleQueue;  // "" = the folder walk of SampleLoop, else QueueLoop
};

// Reads the pass settings from a profile already opened.
PassSettings ReadPassSettings(Profile& profile);

// What identifies an unchanged sample file for the life of the process.
struct SampleKey {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator<(const SampleKey& o) const {
        return std::tie(path, dev, ino, size, mtimeNs) < std::tie(o.path, o.dev, o.ino, o.size, o.mtimeNs);
    }
    bool operator==(const SampleKey& o) const {
        return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

// MD5 and file-tool lines of a sample, kept so that later passes of a persistent run do not read
// unchanged samples again.
struct SampleFacts {
    std::string md5;
    std::map<std::string, std::string> toolLines;  // tool -> first output line
};

class Worker {
  public:
    Worker(std::string profileName, bool force);
    // The whole run after the usage check, from the "started" line to the closing lines.
    void Run();

  private:
    enum class PassEnd { Normal, Emergency, SecondInstance };
    // Skipped: the sample could not be brought into the exchange directory; the loop goes on.
    // StopBeforeStart: quit = 1 while the Proband never signalled its start (VM already stopped and
    // reverted).
    enum class AnalysisEnd { Done, Skipped, EndPass, Emergency, StopBeforeStart };

    PassEnd AnalysisPass(bool laterPass);
    // The sample loop; keeps the last quit value read in quit_.
    AnalysisEnd SampleLoop(bool laterPass, bool directoryMode);
    // The sample loop with a shared queue (queue_pass.cpp): enqueue what the source holds, then claim,
    // analyse and complete until nothing is left for this worker.
    AnalysisEnd QueueLoop(bool laterPass, bool directoryMode);
    // Feeds the queue with the sample source's samples, one row per accepting sample-type.
    void FeedQueue(bool laterPass, bool directoryMode);
    // MD5 and typing of one sample, through facts_; nullopt (logged) when it cannot be read.
    std::optional<Typing> TypeCached(const std::string& path, bool noFollow, std::string* md5);
    // One claimed row from lease to done, failed or back in the queue.
    AnalysisEnd AnalyseClaimed(const Lease& claimed);
    void QueueProgress(const std::string& last);
    // Takes the locks of VM, FTP-path and kill workaround for this pass; "" or the refusal to log.
    std::string HoldPassResources();
    AnalysisEnd Analyse(const std::string& path, const std::string& md5, const std::string& description,
                        const SampleType& type, const std::string& analysisExtension);
    // Waits for the start marker, restarting the Proband as often as needed.
    AnalysisEnd StartAndAwaitProband(const std::string& startMarker);
    void EmergencyStop(const std::string& sampleCopy);
    // At the first pass after a run that ended uncleanly: stop and revert the VM before any analysis.
    void ResetVmAfterUncleanEnd();
    bool WatchedLogged(const VmCommand& command, int64_t limit, LimitRule rule, const char* failMessage);
    void KillWorkaround(int phase);
    // Files the entries of the analysis `prefix` (except `keep`) and quarantines every other entry
    // beginning with md5; false when one stays behind.
    [[nodiscard]] bool FileResults(const std::string& md5, const std::string& prefix,
                                   const std::string& keep);
    // Files one entry of the exchange directory into the result folder, never over a file there, or
    // quarantines it.
    [[nodiscard]] bool StoreResult(const std::string& name, const std::string& note);
    // Moves `from` (an entry of the exchange directory, or a filed result) into the quarantine folder
    // as `name`, numbered when the name is taken there.
    [[nodiscard]] bool Quarantine(const std::string& from, const std::string& name, const std::string& cause);
    // A file of the analysis in filing that is already in the result folder and was left there by an
    // interrupted run of the same analysis (not filed by this filing, and the analysis is not done).
    bool LeftByInterruptedRun(const std::string& name) const;
    // Compares the operator's entries of the exchange directory with their record; each changed one is
    // logged, moved to the quarantine folder and the run is stopped. False when one changed.
    bool OperatorFilesIntact();
    // Records what the operator put into the exchange directory (not the analyses' files).
    void RecordOperatorFiles();
    // After an analysis whose VM had to be stopped by force: removes what is not the operator's.
    void CleanAfterForcedStop();
    [[nodiscard]] bool EnsureResultFolder();
    [[nodiscard]] bool HandOverMarker(const std::string& name);
    // Removes every entry beginning with md5 that is not a regular file of its own (links, folders,
    // hard links).
    void RemoveNonRegular(const std::string& md5);
    // Removes what appeared during the analysis and does not belong to it.
    void CleanExchange(const std::set<std::string>& before);
    // At start-up: files (or quarantines) what a killed run left in the exchange directory.
    void RecoverExchange();
    // A directory-mode sample must be a regular file (not a link) below the sample source.
    bool SampleBelowSource(const std::string& path, std::string* why);
    void NoteProgress(const std::string& path, int64_t progress, bool now);
    void FlushProgress();
    int64_t ReadQuit();
    bool RunFileTool(const std::string& tool, const std::string& path, std::string& line);
    // One run-log line per pass for a helper program that cannot be started.
    void ReportMissingTool(const std::string& tool, const std::string& what);
    void Log(const std::string& message);
    void RunScript(const std::string& text);
    // Writes [status]; a failure is logged once until a write succeeds again.
    void UpdateStatus(const StatusUpdate& update);
    // Backup of the profile before a sample, and its deletion at the end of the run, with a log line on
    // failure.
    void BackupProfileLogged();
    void DeleteBackupLogged();
    // Removes a file (with tree: a folder with all it holds); a failure gets one log line. True when
    // nothing is left under the name.
    bool RemoveLogged(const std::string& path, bool tree = false);

    std::string profileName_, profilePath_;
    bool force_ = false;
    bool repeat_ = false;
    InstancePort port_;
    WorkerInstance instance_;
    RunGuard guard_;
    std::unique_ptr<SampleQueue> queue_;
    std::string queueText_;
    bool queueFailing_ = false;
    SampleListing listing_;
    PassSettings s_;
    int64_t quit_ = 0;
    std::set<std::string> reportedTools_;
    bool directoryMode_ = false;
    std::string sourceRoot_;  // the sample source with links resolved
    bool resultFolderReady_ = false;
    bool recovered_ = false;
    bool uncleanEnd_ = false;               // a killed run left its backup: its guest may still run
    bool stopSignalLogged_ = false;         // the stop by signal has its one log line
    bool resultFolderNamed_ = false;        // "Results of this pass" logged
    std::set<std::string> keptInExchange_;  // entries that could be neither filed nor quarantined
    OperatorFiles operatorFiles_;
    bool stopRun_ = false;              // an operator's file changed: no further analysis
    std::string filingPrefix_;          // the analysis whose results are being filed ("" at start-up)
    std::set<std::string> filedNow_;    // its files already filed
    std::set<std::string> packedNow_;   // its files packed into its archive
    std::set<std::string> scriptMade_;  // entries the Researcher scripts made during the analysis
    bool forced_ = false;               // a stop or revert of the analysis had to be forced
    bool exchangeUntrusted_ = false;    // the guest of a forced analysis may have written on
    bool recovering_ = false;           // filing what a killed run left, at start-up
    std::optional<RunStatus> interruptedStatus_;  // [status] as a killed run left it
    std::map<SampleKey, SampleFacts> facts_;
    std::optional<SampleKey> quitKey_;  // the profile as it was when quit was last read
    std::optional<StatusUpdate> pendingProgress_;
    bool statusWriteFailing_ = false;
    std::chrono::steady_clock::time_point lastProgressWrite_{};
    // Declared after port_: it is ended before the port goes.
    HostCapture capture_{[this](const std::string& m) { Log(m); }, [this](int ms) { port_.Sleep(ms); }};
};

// The worker's main: usage text without a profile, otherwise the run. Always returns 0.
int WorkerMain(int argc, char** argv);

}  // namespace sandock::worker
