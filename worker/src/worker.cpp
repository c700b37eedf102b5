#include "sandock/worker/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/exit_status.h"
#include "sandock/lockfile.h"
#include "sandock/online_check.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/shell_script.h"
#include "sandock/temp_files.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"
#include "sandock/worker/capture.h"
#include "sandock/worker/command_line.h"
#include "sandock/worker/monitoring.h"
#include "sandock/worker/queue_transfer.h"
#include "sandock/worker/stop_signal.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

constexpr int kPassPauseMs = 5000;

}  // namespace

Worker::Worker(std::string profileName, bool force)
    : profileName_(std::move(profileName)), profilePath_(ProfileDirectory() + profileName_), force_(force) {}

int Worker::Run() {
    SANDOCK_STEP();
    log_.Log("sandock-cpr " + std::string(kVersion) + " (Build " + std::to_string(kBuild) + ") started");

    bool go = true;
    SANDOCK_STEP();
    if (OnlineCheck()) {
        log_.Log("Alert: Sandock is online! Checking how to continue ...");
        if (force_) {
            log_.Log("Sandock has been forced to analyze though it is connected to the public Internet!");
        } else {
            log_.Log("Startup of analysis has been cancelled because of missing force-parameter!");
            go = false;
        }
    }
    if (go) {
        log_.Log("Analysis started");
        do {
            if (repeat_) port_.Sleep(kPassPauseMs);
            if (AnalysisPass(repeat_) == PassEnd::SecondInstance) return exit_status::kAlreadyRunning;
        } while (repeat_);
        log_.Log("Analysis stopped");
    }
    log_.Log("sandock-cpr quitted");
    log_.Log(std::string(57, '-'));
    return exitStatus_;
}

Worker::PassEnd Worker::AnalysisPass(bool laterPass) {
    SANDOCK_STEP();
    status_.ForgetQuit();
    log_.NewPass();
    filing_.NewPass();
    analysis_.NewPass();

    if (!laterPass) {
        // One worker per profile (a lock held for the worker's life) and one per instance port.
        instance_ = InstanceOfProfileFile(profilePath_);
        std::string refusal;
        if (!guard_.HoldProfile(profileName_, &refusal) || !port_.Listen(instance_.port)) {
            log_.Log(refusal.empty() ? "There's already an instance of sandock-cpr running! Aborting ..."
                                     : refusal);
            return PassEnd::SecondInstance;
        }
        if (IoStatus written = WriteTextFile(InstanceFilePath(instance_), profileName_ + "\n"); !written)
            log_.Log("Instance file could not be written (" + written.cause() +
                     "): " + InstanceFilePath(instance_));
        // Only the worker that holds the port may restore: a second start must never put a running
        // worker's backup over its live profile (stop requests and edits would be lost).
        // Both outcomes are logged by the restore itself; false also means there was no backup.
        // The live [status] still names the analysis a killed run was in; the backup, taken before it
        // began, does not. Start-up filing needs it.
        interruptedStatus_ = ReadStatus(profilePath_);
        // A backup left behind (restored or set aside) tells that the last run ended uncleanly: its
        // guest may still be running.
        uncleanEnd_ = RestoreAfterForcedQuit(profilePath_) != BackupOutcome::None;
    }

    StatusUpdate begin;
    if (!laterPass) begin.quit = 0;
    begin.starttime = LocalNowSeconds();
    status_.Update(begin);

    SANDOCK_STEP();
    status_.BackupProfileLogged();
    {
        ScopedLock lock(profilePath_, kProfileLockTtl);
        if (!lock) {
            const std::string cause = LastLockError();
            log_.Log("Profile could not be locked (" +
                     (cause.empty() ? std::string("it stayed locked") : cause) +
                     "), read without the lock: " + profilePath_);
        }
        Profile profile;
        if (!profile.Open(profilePath_))
            log_.Log("Profile could not be read (" + std::string(std::strerror(errno)) +
                     "): " + profilePath_);
        s_ = ReadPassSettings(profile);
        // Every tool and script of the pass runs in the exchange directory. A failure shows in the test
        // for the directory below.
        if (::chdir(s_.ftpPath.c_str()) != 0) {
        }
    }
    repeat_ = s_.persistence;

    std::string failed;
    std::string queueRefusal;
    // A host that only takes what others submit: a queue and no sample source of its own.
    const bool claimsOnly = s_.samplesource.empty() && !s_.sampleQueue.empty();
    if (std::string refusal = HoldPassResources(); !refusal.empty()) {
        // Another worker's VM or exchange directory, or a kill workaround that would hit it: this run
        // ends here, leaving the other worker alone.
        failed = refusal;
        s_.persistence = false;
    } else if (s_.types.empty()) {
        failed = "No sampletypes defined! ... Aborting.";
    } else if (s_.samplesource.empty() && !claimsOnly) {
        failed = "No samplesource defined! ... Aborting.";
    } else if (!IsDirectory(s_.ftpPath)) {
        failed = "FTP-path not found! ... Aborting.";
    } else if (!IsDirectory(s_.resultsDirectory)) {
        failed = "Resultsdirectory not found! ... Aborting.";
    } else if (!claimsOnly && FileSize(s_.samplesource) == 0) {
        failed = "Samplesourcefile is empty! ... Aborting.";
    } else if (!claimsOnly && !Exists(s_.samplesource)) {
        failed = "Samplesourcefile not found! ... Aborting.";
    } else if (!QueueTextAcceptable(s_.sampleQueue, &queueRefusal)) {
        failed = "Samplequeue not usable (" + queueRefusal + ")! ... Aborting.";
    }

    if (failed.empty() && claimsOnly && !laterPass)
        log_.Log("No samplesource defined: this worker only claims from the sample queue");
    if (!failed.empty()) {
        log_.Log(failed);
        // A setting that fails a start check fails it again at every pass: the run ends, and says so
        // in its exit status.
        exitStatus_ = exit_status::kConfiguration;
        s_.persistence = false;
    } else {
        SANDOCK_STEP();
        // The timestamp folder and "_analysis_.txt" follow with the first filing: an idle persistent
        // run would otherwise leave an empty folder behind every pass.
        ::mkdir((s_.resultsDirectory + std::string(exchange::kReadyFolder)).c_str(), 0755);
        scope_.directoryMode = IsDirectory(s_.samplesource);
        scope_.root.clear();
        if (scope_.directoryMode) {
            char* real = ::realpath(s_.samplesource.c_str(), nullptr);
            if (real) {
                scope_.root = real;
                std::free(real);
            }
        }
        // Once per run, at the first pass that gets this far (an earlier one may have failed a check).
        if (!recovered_) {
            if (uncleanEnd_) vm_.ResetAfterUncleanEnd();
            filing_.RecoverExchange(interruptedStatus_, scope_.directoryMode,
                                    s_.sampleQueue.empty() ? "" : QueueSampleCopies(profilePath_));
            recovered_ = true;
        }
        // What the operator has in the exchange directory now is verified before every analysis; a
        // later pass first checks what the earlier ones recorded.
        if (filing_.OperatorFilesIntact()) filing_.RecordOperatorFiles();
        source_ = s_.sampleQueue.empty() ? static_cast<SampleSource*>(&walk_) : &queue_;
        AnalysisEnd end =
            filing_.stopRun() ? AnalysisEnd::EndPass : source_->AnalyseAll(laterPass, scope_.directoryMode);
        status_.FlushProgress();
        if (end == AnalysisEnd::Emergency) return PassEnd::Emergency;
        if (const int abort = source_->AbortStatus(); abort != 0) {
            exitStatus_ = abort;
            s_.persistence = false;
        }
        filing_.CleanAfterForcedStop();
    }

    SANDOCK_STEP();
    source_->Close();
    // Read once more at the end: a pass that never reached a sample has read no stop request at all,
    // and a persistent run that keeps failing a start check could otherwise never be stopped.
    status_.ForgetQuit();
    const int64_t quit = status_.ReadQuit();
    if (!s_.persistence || quit != 0 || filing_.stopRun()) {
        guard_.ReleaseAll();
        status_.DeleteBackupLogged();
        log_.RemoveLogged(InstanceFilePath(instance_));
        port_.Close();
        repeat_ = false;
    }
    if (s_.persistence && quit == 0) status_.Update(ProgressReset());
    if (s_.autoreset && quit == 0) status_.Update(ProgressReset());
    return PassEnd::Normal;
}

std::string Worker::HoldPassResources() {
    bool killsAll = false;
    for (const auto& phase : s_.killall) {
        for (int flag : phase) killsAll |= flag != 0;
    }
    std::string refusal;
    if (!guard_.HoldPassResources(s_.vmid, s_.ftpPath, killsAll, &refusal)) return refusal;
    return "";
}

void Worker::EmergencyStop(const std::string& sampleCopy) {
    SANDOCK_STEP();
    // Nothing of this analysis is filed: the capture goes, and no kill workaround is run.
    (void)vm_.StopAndRevert({nullptr, nullptr, LimitRule::Reached, VmFailure::Quiet, true, false});
    source_->Close();
    status_.DeleteBackupLogged();
    log_.RemoveLogged(InstanceFilePath(instance_));
    log_.RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    log_.RemoveLogged(sampleCopy);
    port_.Close();
    repeat_ = false;
}

int WorkerMain(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kCaptureGuardArgument) == 0) return CaptureGuardMain(argc, argv);
    InstallErrorReport({ProfileDirectory() + "sandock.error"});
    std::string profile = argc > 1 ? argv[1] : "";
    bool force = argc > 2 && IsForceArgument(argv[2]);
    if (profile.empty() || profile == "-h" || profile == "--help") {
        std::fputs(UsageText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Typed by hand: without this the run would go on silently (the GUI always names an existing one).
    if (std::string problem = ProfileArgumentProblem(profile, ProfileDirectory()); !problem.empty()) {
        std::fprintf(stderr, "sandock-cpr: %s\n", problem.c_str());
        return kExitNoProfile;
    }
    if (!InstallStopSignals())
        std::fprintf(stderr, "sandock-cpr: SIGTERM and SIGINT will end the worker at once (%s)\n",
                     std::strerror(errno));
    if (!EnsureProfileDirectory())
        std::fprintf(stderr, "sandock-cpr: the profile directory %s could not be created: %s\n",
                     ProfileDirectory().c_str(), std::strerror(errno));
    SweepTempFilesAtStart(ProfileDirectory() + profile);
    return Worker(profile, force).Run();
}

}  // namespace sandock::worker
