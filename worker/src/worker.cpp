#include "sandock/worker/worker.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/lockfile.h"
#include "sandock/online_check.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/shell_script.h"
#include "sandock/temp_files.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"
#include "sandock/worker/cli.h"
#include "sandock/worker/monitoring.h"
#include "sandock/worker/stop_signal.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

constexpr int kPollMs = 1000;
constexpr int kPassPauseMs = 5000;
// After this many starts of one analysis without a start marker the log says to try the VM commands by hand.
constexpr int kStartsBeforeHint = 3;
const char* const kKillNames[3] = {"VirtualBox", "VBoxXPCOMIPCD", "VBoxSVC"};

bool BeginsWithDigest(const std::string& name) {
    if (name.size() < 32) return false;
    for (size_t i = 0; i < 32; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

PassSettings ReadPassSettings(Profile& p) {
    PassSettings s;
    auto text = [&](const KeyDecl& key) { return ReadWorkerText(p, key); };
    auto number = [&](const KeyDecl& key) { return ReadWorkerNumber(p, key); };
    p.SelectGroup(keys::kStatusSection);
    s.last = text(keys::kStatusLast);
    s.progressact = number(keys::kStatusProgressAct);
    s.starttime = number(keys::kStatusStartTime);

    p.SelectGroup(keys::kGeneralSection);
    s.samplesource = text(keys::kSampleSource);
    s.persistence = number(keys::kSampleSourcePersistence) != 0;
    s.override = number(keys::kSampleSourceOverride) != 0;
    s.autoreset = number(keys::kSampleSourceAutoreset) != 0;
    s.samplename = text(keys::kSampleName);
    // Both are directories whether or not the operator ended them with "/": every name below is formed
    // by concatenation.
    s.ftpPath = AsDirectory(text(keys::kFtpPath));
    s.resultsDirectory = AsDirectory(text(keys::kResultsDirectory));
    s.timestampSubfolders = number(keys::kUseTimestampSubfolders) != 0;
    s.rundescription = text(keys::kRunDescription);
    s.vmid = text(keys::kVmId);
    s.captureInterface = TrimBlanks(text(keys::kCaptureInterface));
    s.timeoutStart = number(keys::kTimeoutStartVm);
    s.timeoutStop = number(keys::kTimeoutStopVm);
    s.timeoutRevert = number(keys::kTimeoutRevertVm);
    s.start = PrepareVmCommand(text(keys::kCommandStartVm), s.vmid);
    s.stop = PrepareVmCommand(text(keys::kCommandStopVm), s.vmid);
    s.revert = PrepareVmCommand(text(keys::kCommandRevertVm), s.vmid);
    const KeyDecl* const switches[2][3] = {{&keys::kKillAll1a, &keys::kKillAll1b, &keys::kKillAll1c},
                                           {&keys::kKillAll2a, &keys::kKillAll2b, &keys::kKillAll2c}};
    for (int phase = 0; phase < 2; ++phase) {
        for (int i = 0; i < 3; ++i) s.killall[phase][i] = static_cast<int>(number(*switches[phase][i]));
    }
    s.scripts = LoadScripts(p);
    s.bracketedResults = LoadBracketedResults(p);
    s.expectedResults = LoadExpectedResults(p);
    s.types = LoadSampleTypes(p);
    p.SelectGroup(keys::kGeneralSection);
    s.instancePort = number(keys::kInstancePort);
    s.sampleQueue = text(keys::kSampleQueue);
    return s;
}

Worker::Worker(std::string profileName, bool force)
    : profileName_(std::move(profileName)), profilePath_(ProfileDirectory() + profileName_), force_(force) {}

void Worker::Log(const std::string& message) {
    // Without a writable run log the line still reaches whoever watches the worker's output.
    if (!WriteRunLog(profilePath_, message)) std::fprintf(stderr, "%s\n", message.c_str());
}

void Worker::UpdateStatus(const StatusUpdate& update) {
    std::string error;
    const bool written = WriteStatus(profilePath_, update, &error);
    if (!written && !statusWriteFailing_)
        Log("Status could not be written to the profile (" + error + "): " + profilePath_);
    statusWriteFailing_ = !written;
}

void Worker::BackupProfileLogged() {
    std::string error;
    if (!BackupProfile(profilePath_, &error))
        Log("Configuration backup could not be written (" + error + "): " + BackupPath(profilePath_));
}

void Worker::DeleteBackupLogged() {
    // A backup left behind would be put over the profile at the next start.
    if (!DeleteBackup(profilePath_))
        Log("Configuration backup could not be deleted (" + std::string(std::strerror(errno)) +
            "): " + BackupPath(profilePath_));
}

bool Worker::RemoveLogged(const std::string& path, bool tree) {
    std::string error;
    if (tree ? RemoveTree(path, &error) : RemoveFile(path, &error)) return true;
    Log("    Could not be deleted (" + error + "): " + Printable(path));
    return false;
}

void Worker::Run() {
    SANDOCK_STEP();
    Log("sandock-cpr " + std::string(kVersion) + " (Build " + std::to_string(kBuild) + ") started");

    bool go = true;
    SANDOCK_STEP();
    if (OnlineCheck()) {
        Log("Alert: Sandock is online! Checking how to continue ...");
        if (force_) {
            Log("Sandock has been forced to analyze though it is connected to the public Internet!");
        } else {
            Log("Startup of analysis has been cancelled because of missing force-parameter!");
            go = false;
        }
    }
    if (go) {
        Log("Analysis started");
        do {
            if (repeat_) port_.Sleep(kPassPauseMs);
            if (AnalysisPass(repeat_) == PassEnd::SecondInstance) return;
        } while (repeat_);
        Log("Analysis stopped");
    }
    Log("sandock-cpr quitted");
    Log(std::string(57, '-'));
}

int64_t Worker::ReadQuit() {
    if (int signal = StopSignalReceived()) {
        if (!stopSignalLogged_) {
            Log("Stop requested by " + StopSignalName(signal) +
                ": handled like quit = 2 (VM stopped and reverted)");
            stopSignalLogged_ = true;
        }
        quit_ = 2;
        return quit_;
    }
    // The profile only changes by a rewrite (new inode, size or time stamp): while it is unchanged the
    // last value read still holds, and skipping a done sample costs no locked read.
    struct stat st;
    std::optional<SampleKey> key;
    if (::stat(profilePath_.c_str(), &st) == 0) {
        key = SampleKey{"", st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    if (key && quitKey_ && *key == *quitKey_) return quit_;
    auto status = ReadStatus(profilePath_);
    quit_ = status ? status->quit : 0;
    quitKey_ = status ? key : std::nullopt;
    return quit_;
}

void Worker::ReportMissingTool(const std::string& tool, const std::string& what) {
    if (!reportedTools_.insert(tool).second) return;
    Log(what);
}

Worker::PassEnd Worker::AnalysisPass(bool laterPass) {
    SANDOCK_STEP();
    quit_ = 0;
    quitKey_.reset();
    reportedTools_.clear();
    resultFolderReady_ = false;
    resultFolderNamed_ = false;

    if (!laterPass) {
        // One worker per profile (a lock held for the worker's life) and one per instance port.
        instance_ = InstanceOfProfileFile(profilePath_);
        std::string refusal;
        if (!guard_.HoldProfile(profileName_, &refusal) || !port_.Listen(instance_.port)) {
            Log(refusal.empty() ? "There's already an instance of sandock-cpr running! Aborting ..."
                                : refusal);
            return PassEnd::SecondInstance;
        }
        std::string error;
        if (!WriteTextFile(InstanceFilePath(instance_), profileName_ + "\n", &error))
            Log("Instance file could not be written (" + error + "): " + InstanceFilePath(instance_));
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
    UpdateStatus(begin);

    SANDOCK_STEP();
    BackupProfileLogged();
    {
        ScopedLock lock(profilePath_, kProfileLockTtl);
        if (!lock) {
            const std::string cause = LastLockError();
            Log("Profile could not be locked (" + (cause.empty() ? std::string("it stayed locked") : cause) +
                "), read without the lock: " + profilePath_);
        }
        Profile profile;
        if (!profile.Open(profilePath_))
            Log("Profile could not be read (" + std::string(std::strerror(errno)) + "): " + profilePath_);
        s_ = ReadPassSettings(profile);
        // Every tool and script of the pass runs in the exchange directory. A failure shows in the test
        // for the directory below.
        if (::chdir(s_.ftpPath.c_str()) != 0) {
        }
    }
    repeat_ = s_.persistence;

    std::string failed;
    std::string queueRefusal;
    if (std::string refusal = HoldPassResources(); !refusal.empty()) {
        // Another worker's VM or exchange directory, or a kill workaround that would hit it: this run
        // ends here, leaving the other worker alone.
        failed = refusal;
        s_.persistence = false;
    } else if (s_.types.empty()) {
        failed = "No sampletypes defined! ... Aborting.";
    } else if (s_.samplesource.empty()) {
        failed = "No samplesource defined! ... Aborting.";
    } else if (!IsDirectory(s_.ftpPath)) {
        failed = "FTP-path not found! ... Aborting.";
    } else if (!IsDirectory(s_.resultsDirectory)) {
        failed = "Resultsdirectory not found! ... Aborting.";
    } else if (FileSize(s_.samplesource) == 0) {
        failed = "Samplesourcefile is empty! ... Aborting.";
    } else if (!Exists(s_.samplesource)) {
        failed = "Samplesourcefile not found! ... Aborting.";
    } else if (!QueueTextAcceptable(s_.sampleQueue, &queueRefusal)) {
        failed = "Samplequeue not usable (" + queueRefusal + ")! ... Aborting.";
    }

    if (!failed.empty()) {
        Log(failed);
    } else {
        SANDOCK_STEP();
        // The timestamp folder and "_analysis_.txt" follow with the first filing: an idle persistent
        // run would otherwise leave an empty folder behind every pass.
        ::mkdir((s_.resultsDirectory + std::string(exchange::kReadyFolder)).c_str(), 0755);
        directoryMode_ = IsDirectory(s_.samplesource);
        sourceRoot_.clear();
        if (directoryMode_) {
            char* real = ::realpath(s_.samplesource.c_str(), nullptr);
            if (real) {
                sourceRoot_ = real;
                std::free(real);
            }
        }
        // Once per run, at the first pass that gets this far (an earlier one may have failed a check).
        if (!recovered_) {
            if (uncleanEnd_) ResetVmAfterUncleanEnd();
            RecoverExchange();
            recovered_ = true;
        }
        // What the operator has in the exchange directory now is verified before every analysis; a
        // later pass first checks what the earlier ones recorded.
        if (OperatorFilesIntact()) RecordOperatorFiles();
        AnalysisEnd end = stopRun_                 ? AnalysisEnd::EndPass
                          : s_.sampleQueue.empty() ? SampleLoop(laterPass, directoryMode_)
                                                   : QueueLoop(laterPass, directoryMode_);
        FlushProgress();
        if (end == AnalysisEnd::Emergency) return PassEnd::Emergency;
        CleanAfterForcedStop();
    }

    SANDOCK_STEP();
    listing_.Close();
    // Read once more at the end: a pass that never reached a sample has read no stop request at all,
    // and a persistent run that keeps failing a start check could otherwise never be stopped.
    quitKey_.reset();
    ReadQuit();
    if (!s_.persistence || quit_ != 0 || stopRun_) {
        guard_.ReleaseAll();
        DeleteBackupLogged();
        RemoveLogged(InstanceFilePath(instance_));
        port_.Close();
        repeat_ = false;
    }
    if (s_.persistence && quit_ == 0) UpdateStatus(ProgressReset());
    if (s_.autoreset && quit_ == 0) UpdateStatus(ProgressReset());
    return PassEnd::Normal;
}

bool Worker::RunFileTool(const std::string& tool, const std::string& path, std::string& line) {
    SpawnOptions options;
    options.captureStdout = true;
    std::string error;
    // The sample path is one argument of its own; no shell sees it.
    auto child = Spawn({tool, path}, options, &error);
    if (!child) {
        ReportMissingTool(tool, "File-Tool \"" + tool + "\" could not be started (" + error +
                                    ")! ... Description left empty.");
        return false;
    }
    LineReader reader(child->stdoutFd());
    if (!reader.Next(port_, line)) line.clear();
    child->CloseStdout();
    port_.WaitChild(*child);
    return true;
}

bool Worker::SampleBelowSource(const std::string& path, std::string* why) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* real = ::realpath(parent.c_str(), nullptr);
    if (!real) {
        *why = std::strerror(errno);
        return false;
    }
    std::string dir = real;
    std::free(real);
    if (sourceRoot_.empty() ||
        !(dir == sourceRoot_ || dir.compare(0, sourceRoot_.size() + 1, sourceRoot_ + "/") == 0 ||
          sourceRoot_ == "/")) {
        *why = "outside the samplesource";
        return false;
    }
    return true;
}

void Worker::NoteProgress(const std::string& path, int64_t progress, bool now) {
    StatusUpdate done;
    done.actual = "";
    done.last = path;
    done.progressact = progress;
    pendingProgress_ = done;
    // Samples passed over quickly (already done, unsupported) are written at most once a second: the
    // GUI looks every 5 s, and a kill only costs a few skips on resume.
    if (now || std::chrono::steady_clock::now() - lastProgressWrite_ >= std::chrono::seconds(1))
        FlushProgress();
}

void Worker::FlushProgress() {
    if (!pendingProgress_) return;
    UpdateStatus(*pendingProgress_);
    pendingProgress_.reset();
    lastProgressWrite_ = std::chrono::steady_clock::now();
}

Worker::AnalysisEnd Worker::SampleLoop(bool laterPass, bool directoryMode) {
    SANDOCK_STEP();
    const std::string findFailure =
        "Samplesource could not be listed: find could not be started! ... No samples.";
    if (directoryMode) {
        if (s_.progressact == 0) {
            if (!s_.persistence) Log("Checking samplesource");
            std::string error;
            long count = CountSamples(port_, s_.samplesource, &error);
            if (count < 0) {
                ReportMissingTool("find", findFailure);
                count = 0;
            }
            if (!s_.persistence) Log("Analyzing " + std::to_string(count) + " samples");
            StatusUpdate u;
            u.progressmax = count;
            UpdateStatus(u);
        }
        std::string error;
        if (!listing_.Open(s_.samplesource, &error)) ReportMissingTool("find", findFailure);
        if (!s_.last.empty()) {
            Log("Fast forward to last position");
            if (!listing_.SkipPast(port_, s_.last)) {
                if (listing_.open())
                    Log("Last position not found in the samplesource, nothing left to analyse: " +
                        Printable(s_.last));
                listing_.Close();
            }
        }
    } else {
        StatusUpdate u;
        u.progressmax = 1;
        UpdateStatus(u);
    }

    const std::string readyDirectory = s_.resultsDirectory + std::string(exchange::kReadyFolder);
    int64_t progress = s_.progressact;
    bool singleDone = false;
    while (true) {
        SANDOCK_STEP();
        std::string path;
        if (directoryMode) {
            if (!listing_.Next(port_, path)) break;
        } else {
            if (singleDone) break;
            path = s_.samplesource;
            singleDone = true;
        }

        if (ReadQuit() != 0) break;

        // Sample names are chosen by whoever made the sample. A line break would end the line of
        // "last" or "actual" in [status] and smuggle in keys of its own (a "quit = 2" there stops the
        // run), so such a sample is passed over without its path ever reaching the profile.
        if (path.find_first_of("\r\n") != std::string::npos) {
            Log("Sample skipped, its path holds a line break: " + Printable(path));
            StatusUpdate skipped;
            skipped.progressact = ++progress;
            FlushProgress();
            UpdateStatus(skipped);
            continue;
        }
        std::string why;
        if (directoryMode && !SampleBelowSource(path, &why)) {
            Log("Sample skipped (" + why + "): " + Printable(path));
            NoteProgress(path, ++progress, true);
            continue;
        }

        std::string md5;
        std::optional<Typing> typed = TypeCached(path, directoryMode, &md5);
        if (!typed) {
            NoteProgress(path, ++progress, true);
            continue;
        }
        const std::string extension = Extension(path);
        const Typing& typing = *typed;

        bool analysed = false;
        for (const SampleType* type : typing.candidates) {
            SANDOCK_STEP();
            const std::string analysisExtension =
                type->overrideSuffix.empty() ? extension : type->overrideSuffix;
            if (ReadQuit() == 2) {
                FlushProgress();
                EmergencyStop(s_.ftpPath + exchange::SampleFileName(s_.samplename, analysisExtension));
                return AnalysisEnd::Emergency;
            }
            const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type->name);
            if (MarkerPresent(readyDirectory + exchange::ReadyMarkerName(prefix)) && !s_.override) {
                if (!s_.persistence) Log(prefix + ": Already done");
                continue;
            }
            FlushProgress();
            analysed = true;
            AnalysisEnd end = Analyse(path, md5, typing.description, *type, analysisExtension);
            if (end == AnalysisEnd::Skipped) break;
            // A VM command that cannot be started leaves this sample unfinished for the next run.
            if (end != AnalysisEnd::Done) return end;
        }
        if (typing.candidates.empty() && !laterPass) {
            Log((md5.empty() ? std::string() : md5 + ": ") + "Unsupported filetype (" + typing.description +
                ")");
        }

        NoteProgress(path, ++progress, analysed);
    }
    return AnalysisEnd::Done;
}

bool Worker::WatchedLogged(const VmCommand& command, int64_t limit, LimitRule rule, const char* failMessage) {
    std::string failure;
    WatchResult r = RunWatched(port_, command, static_cast<long>(limit), rule, &failure);
    if (!failure.empty()) Log(failure);
    if (r == WatchResult::NotStarted) {
        if (failMessage) Log(failMessage);
        return false;
    }
    if (r == WatchResult::Killed) {
        Log("    Force needed!");
        forced_ = true;  // the guest may still run while the worker files
    }
    return true;
}

void Worker::KillWorkaround(int phase) {
    for (int i = 0; i < 3; ++i) {
        if (s_.killall[phase - 1][i] == 0) continue;
        if (!RunToEnd(port_, "killall", {"-9", kKillNames[i]}, true)) {
            ReportMissingTool("killall", "killall could not be started! ... Kill workaround skipped.");
        }
    }
}

bool Worker::HandOverMarker(const std::string& name) {
    std::string error;
    if (!IsRegularFile(s_.ftpPath + name)) return false;
    if (!MoveFile(s_.ftpPath + name, s_.resultsDirectory + std::string(exchange::kReadyFolder) + name,
                  &error)) {
        Log("    Marker could not be moved to the ready-directory (" + error + "): " + Printable(name));
        return false;
    }
    return true;
}

Worker::AnalysisEnd Worker::StartAndAwaitProband(const std::string& startMarker) {
    for (int starts = 1;; ++starts) {
        SANDOCK_STEP();
        Log("    Starting VM");
        if (!s_.captureInterface.empty())
            capture_.Start(s_.captureInterface, s_.resultsDirectory + "capture/");
        std::string failure;
        if (!RunVmCommand(port_, s_.start, &failure)) {
            Log("VM-Start unsuccessful - check command! ... Aborting.");
            return AnalysisEnd::EndPass;
        }
        if (!failure.empty()) Log(failure);
        Log("    Waiting for Proband to execute sample");
        for (int64_t count = 0;;) {
            port_.Sleep(kPollMs);
            ++count;
            if (ReadQuit() == 2) return AnalysisEnd::Emergency;
            if (MarkerPresent(startMarker)) return AnalysisEnd::Done;
            if (count > s_.timeoutStart) break;
        }
        SANDOCK_STEP();
        if (starts == kStartsBeforeHint)
            Log("    The Proband has not signalled its start after " + std::to_string(starts) +
                " starts: run the VM commands (start, stop, revert) by hand as this user and check that the "
                "agent is armed in the snapshot");
        // A stop after the current sample must also end a run whose guest never arms.
        const bool stopAfter = ReadQuit() == 1;
        Log("    Re-Stopping VM");
        if (!WatchedLogged(s_.stop, s_.timeoutStop, LimitRule::Exceeded,
                           "VM-Stop unsuccessful - check command! ... Aborting.")) {
            return AnalysisEnd::EndPass;
        }
        capture_.Discard();  // the next start captures afresh
        KillWorkaround(1);
        Log("    Re-Reverting VM");
        if (!WatchedLogged(s_.revert, s_.timeoutRevert, LimitRule::Exceeded,
                           "VM-Revert unsuccessful - check command! ... Aborting.")) {
            return AnalysisEnd::EndPass;
        }
        if (stopAfter) {
            Log("    Stop requested while the Proband has not started: VM stopped and reverted, sample left "
                "for the next run");
            return AnalysisEnd::StopBeforeStart;
        }
    }
}

void Worker::ResetVmAfterUncleanEnd() {
    SANDOCK_STEP();
    // The guest of the killed run may still run the old sample and upload late results: stop and revert it
    // before anything of this run reaches the exchange directory.
    Log("The last run did not end cleanly: stopping and reverting the VM before the first analysis");
    WatchedLogged(s_.stop, s_.timeoutStop, LimitRule::Reached,
                  "VM-Stop unsuccessful - check command! ... Going on.");
    KillWorkaround(1);
    WatchedLogged(s_.revert, s_.timeoutRevert, LimitRule::Reached,
                  "VM-Revert unsuccessful - check command! ... Going on.");
}

Worker::AnalysisEnd Worker::Analyse(const std::string& path, const std::string& md5,
                                    const std::string& description, const SampleType& type,
                                    const std::string& analysisExtension) {
    SANDOCK_STEP();
    // Whichever way the analysis ends, no capture outlives it.
    struct CaptureEnd {
        HostCapture& capture;
        ~CaptureEnd() { capture.Discard(); }
    } captureEnd{capture_};
    const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type.name);
    const std::string sampleCopy = s_.ftpPath + exchange::SampleFileName(s_.samplename, analysisExtension);
    const exchange::ScriptTokens tokens{md5, prefix, s_.samplesource, s_.resultsDirectory};
    // A tool the last guest changed is never handed to the next one.
    if (stopRun_ || !OperatorFilesIntact()) return AnalysisEnd::EndPass;
    if (exchangeUntrusted_) {
        CleanAfterForcedStop();
    } else {
        RecordOperatorFiles();  // what the operator added between analyses
    }
    forced_ = false;
    filingPrefix_ = prefix;
    filedNow_.clear();
    packedNow_.clear();
    scriptMade_.clear();
    std::set<std::string> before;
    for (std::string& name : ListDirectory(s_.ftpPath)) before.insert(std::move(name));

    Log(std::string(77, '*'));
    StatusUpdate begin;
    begin.actual = path;
    begin.suffix = analysisExtension;
    begin.type = type.name;
    UpdateStatus(begin);
    // Taken after the update: a restored backup still names the analysis a kill interrupted, so that
    // the next start files that analysis's results and no other.
    BackupProfileLogged();

    // The profile copy is taken after the [status] update: the agent learns suffix and type from it.
    // Both copies are made so that the guest never sees a partial file and never has a link of its
    // own followed; a sample that cannot be brought over is passed by, leaving nothing behind.
    std::string error;
    bool copied = true;
    if (directoryMode_ && !SampleBelowSource(path, &error)) {
        copied = false;
    } else if (!CopyFileExclusive(path, sampleCopy, &error, directoryMode_)) {
        copied = false;
    } else {
        // Without the lock the copy is still whole (the profile is only ever replaced by a rename); it
        // may miss an edit made at this very moment.
        ScopedLock lock(profilePath_, kProfileLockTtl);
        if (!lock) Log("    Profile copied without its lock (" + LastLockError() + "): " + profilePath_);
        // The guest gets only what its agent reads: no host path, VM command or Researcher script.
        std::string profileText;
        const bool read = ReadWholeFile(profilePath_, profileText);
        if (!read) error = std::string("read: ") + std::strerror(errno);
        if (!read || !WriteFileAtomic(s_.ftpPath + std::string(exchange::kProfileCopy),
                                      exchange::GuestProfile(profileText), &error)) {
            RemoveLogged(sampleCopy);
            Log("Profile could not be copied to the FTP-path (" + error +
                "), sample skipped: " + Printable(path));
            return AnalysisEnd::Skipped;
        }
    }
    if (!copied) {
        Log("Sample could not be copied to the FTP-path (" + error + "), skipped: " + Printable(path));
        return AnalysisEnd::Skipped;
    }

    Log(std::string(exchange::kLogAnalysing) + path);
    Log(std::string(exchange::kLogMd5) + md5);
    Log(std::string(exchange::kLogFileTool) + description);
    Log(std::string(exchange::kLogSampleType) + type.name);
    Log("Suffix:      " + Dotted(analysisExtension));
    Log(std::string(77, '='));
    if (!resultFolderNamed_) {
        Log(std::string(exchange::kLogPassFolder) +
            ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
        resultFolderNamed_ = true;
    }

    if (!ScriptEmpty(s_.scripts.before)) {
        Log("    Executing actions (BEFORE Proband)");
        RunScript(exchange::ReplaceScriptTokens(s_.scripts.before, tokens));
    }

    const std::string startName = exchange::StartMarkerName(prefix);
    AnalysisEnd started = StartAndAwaitProband(s_.ftpPath + startName);
    if (started == AnalysisEnd::Emergency) {
        EmergencyStop(sampleCopy);
        return started;
    }
    if (started == AnalysisEnd::StopBeforeStart) {
        RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
        RemoveLogged(sampleCopy);
        CleanExchange(before);
        return AnalysisEnd::EndPass;
    }
    if (started == AnalysisEnd::EndPass) return started;
    // A ready marker must be younger than the start marker: an older one was left by a guest before this
    // analysis's start (a killed run's, still running).
    const std::optional<int64_t> startedAt = ModificationTimeNs(s_.ftpPath + startName);
    // A marker that cannot be moved is logged there and filed with the results.
    (void)HandOverMarker(startName);

    SANDOCK_STEP();
    Log("    Waiting for Proband to transfer results");
    const std::string readyName = exchange::ReadyMarkerName(prefix);
    bool ready = false;
    for (int64_t count = 0;;) {
        port_.Sleep(kPollMs);
        ++count;
        if (ReadQuit() == 2) {
            EmergencyStop(sampleCopy);
            return AnalysisEnd::Emergency;
        }
        if (MarkerPresent(s_.ftpPath + readyName)) {
            const std::optional<int64_t> readyAt = ModificationTimeNs(s_.ftpPath + readyName);
            if (startedAt && readyAt && *readyAt < *startedAt) {
                // Out of the way, so that this guest's own marker can arrive under the name.
                (void)Quarantine(s_.ftpPath + readyName, readyName,
                                 "Ready marker older than this analysis's start marker");
                continue;
            }
            ready = true;
            break;
        }
        if (s_.scripts.whileEvery > 0 && count % s_.scripts.whileEvery == 0 &&
            !ScriptEmpty(s_.scripts.during)) {
            Log("    Executing actions (WHILE Proband)");
            RunScript(exchange::ReplaceScriptTokens(s_.scripts.during, tokens));
        }
        if (count >= type.timeoutResult) break;
    }
    if (!ready) Log("    Emergency break needed!");
    if (ready) {
        // Without them the sample ran unwatched: the report must not take it for a clean one.
        for (const std::string& name : MissingResults(s_.ftpPath, prefix, s_.expectedResults))
            Log(std::string(exchange::kLogResultMissing) + Printable(name));
    }

    SANDOCK_STEP();
    Log("    Stopping VM");
    if (!WatchedLogged(s_.stop, s_.timeoutStop, LimitRule::Reached,
                       "VM-Stop unsuccessful - check command! ... Aborting."))
        return AnalysisEnd::EndPass;
    KillWorkaround(1);
    // The guest is stopped: nothing it planted may be written through by a script or read by zip.
    RemoveNonRegular(md5);
    std::vector<std::string> zipList = ZipList(s_.bracketedResults, analysisExtension);
    if (!s_.captureInterface.empty() && capture_.Deliver(s_.ftpPath, prefix))
        zipList.insert(zipList.begin(), kHostCaptureEntry);

    if (!s_.scripts.afterZipping && !ScriptEmpty(s_.scripts.after)) {
        Log("    Executing actions (AFTER Proband BEFORE Zipping)");
        RunScript(exchange::ReplaceScriptTokens(s_.scripts.after, tokens));
    }

    Log("    Reverting VM");
    if (!WatchedLogged(s_.revert, s_.timeoutRevert, LimitRule::Reached,
                       "VM-Revert unsuccessful - check command! ... Aborting."))
        return AnalysisEnd::EndPass;

    SANDOCK_STEP();
    // Only the worker makes the archive: one the guest sent is removed on every path (zip would add to
    // it, and without the ready marker it would be filed as the sample's archive).
    const std::string archive = exchange::ArchiveName(prefix);
    struct stat guestArchive;
    if (::lstat((s_.ftpPath + archive).c_str(), &guestArchive) == 0 &&
        RemoveLogged(s_.ftpPath + archive, true))
        Log("    Removed from the FTP-path, not the worker's archive: " + archive);
    if (ready) {
        Log("    Zipping");
        for (const std::string& entry : zipList) {
            const std::string file = exchange::ResultName(prefix, entry);
            // Checked just before: a guest that outlived a forced stop may have put a link there again.
            RemoveNonRegular(file);
            // Archive and entry are single arguments; zip's complaints about missing files go nowhere.
            // -y stores a link as a link: zip never reads through one to a file of the host.
            auto zip = StartCommand("zip", {"-y", archive, file}, false, true);
            if (!zip) {
                ReportMissingTool("zip", "zip could not be started! ... Results stay unpacked.");
                continue;
            }
            int status = port_.WaitChild(*zip);
            // A result that zip could not pack (full disk, unwritable archive) is filed unpacked instead
            // of being deleted. A missing result ("nothing to do") has nothing to lose.
            if (IsRegularFile(s_.ftpPath + file) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                Log("    Zipping failed, filed unpacked: " + Printable(file));
                continue;
            }
            RemoveLogged(s_.ftpPath + file);  // packed: a leftover is filed as a result
            packedNow_.insert(file);          // a copy sent again later is not filed beside the archive
        }
    }

    if (s_.scripts.afterZipping && !ScriptEmpty(s_.scripts.after)) {
        Log("    Executing actions (AFTER Proband AFTER Zipping)");
        RunScript(exchange::ReplaceScriptTokens(s_.scripts.after, tokens));
        RemoveNonRegular(md5);
    }

    KillWorkaround(2);
    // The ready marker is handed over last: a sample counts as done only once its results are stored.
    bool stored = FileResults(md5, prefix, ready ? readyName : std::string());
    if (ready && !(stored && HandOverMarker(readyName)) && IsRegularFile(s_.ftpPath + readyName)) {
        (void)StoreResult(readyName, "");  // logs its own failure
    }
    RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    RemoveLogged(sampleCopy);
    CleanExchange(before);
    if (forced_) {
        // The guest may have written on while this analysis was packed and filed; what it left is
        // removed again before the next analysis and at the end of the pass.
        Log("    Analysis not trustworthy (the VM had to be stopped by force), analyse it again: " + prefix);
        exchangeUntrusted_ = true;
    }
    filingPrefix_.clear();
    (void)OperatorFilesIntact();  // a change is logged now and stops the run
    return AnalysisEnd::Done;
}

bool Worker::EnsureResultFolder() {
    if (!resultFolderReady_) {
        std::string error;
        // Workers that share the results directory must never file into one folder.
        if (s_.timestampSubfolders && !ClaimTimestampFolder(s_.resultsDirectory, &s_.starttime, &error))
            Log("    Result folder could not be made (" + error + ")");
        if (!PrepareResultTree(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime, profileName_,
                               s_.rundescription, &error))
            Log("    Run description could not be written (" + error +
                "): " + AnalysisFile(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
        resultFolderReady_ = true;
    }
    return IsDirectory(ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
}

bool Worker::Quarantine(const std::string& from, const std::string& name, const std::string& cause) {
    const std::string folder = QuarantineFolder(s_.resultsDirectory);
    ::mkdir(folder.c_str(), 0700);
    std::string error, target = name;
    bool moved = MoveFileNoReplace(from, folder + target, &error);
    // A file an earlier analysis left there under the same name stays; this one is numbered.
    for (int n = 1; !moved && error == "exists" && n < 1000; ++n) {
        target = name + "." + std::to_string(n);
        moved = MoveFileNoReplace(from, folder + target, &error);
    }
    if (moved) {
        Log("    " + cause + ", moved to the quarantine folder " + folder + ": " + Printable(target));
        return true;
    }
    if (from != s_.ftpPath + name) {
        Log("    " + cause + ", quarantine failed (" + error + "), left in place: " + Printable(from));
        return false;
    }
    Log("    " + cause + ", quarantine failed too (" + error + "), kept in the FTP-path: " + Printable(name));
    keptInExchange_.insert(name);
    return false;
}

bool Worker::LeftByInterruptedRun(const std::string& name) const {
    return FilingOf(name, filingPrefix_, false) == Filing::Result && !filedNow_.count(name) &&
           !MarkerPresent(s_.resultsDirectory + std::string(exchange::kReadyFolder) +
                          exchange::ReadyMarkerName(filingPrefix_));
}

bool Worker::StoreResult(const std::string& name, const std::string& note) {
    const std::string from = s_.ftpPath + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // gone meanwhile
        return Quarantine(from, name, "Filing failed (" + std::string(std::strerror(errno)) + ")");
    }
    // A link, folder or second name of a host file (hard link) is never filed: its content is not the
    // guest's upload.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (RemoveLogged(from, true))
            Log(std::string("    Removed from the FTP-path, ") +
                (S_ISREG(st.st_mode) ? "a hard link" : "not a regular file") + ": " + Printable(name));
        return true;
    }
    const Filing filing = FilingOf(name, filingPrefix_, scriptMade_.count(name) != 0);
    if (filing != Filing::Result)
        return Quarantine(from, name,
                          recovering_ && filing == Filing::OtherAnalysis ? "Not of the interrupted analysis"
                                                                         : FilingCause(filing));
    if (packedNow_.count(name)) return Quarantine(from, name, "Sent again after packing");
    const std::string folder = ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime);
    std::string error = "result folder missing";
    // Never over a filed result: it may be another analysis's evidence.
    bool moved = EnsureResultFolder() && MoveFileNoReplace(from, folder + name, &error);
    if (!moved && error == "exists" && LeftByInterruptedRun(name) &&
        Quarantine(folder + name, name, "Left by an interrupted run of this analysis"))
        moved = MoveFileNoReplace(from, folder + name, &error);
    if (!moved)
        return Quarantine(
            from, name, error == "exists" ? "Already in the result folder" : "Filing failed (" + error + ")");
    // A guest that outlived a forced stop may have swapped the entry after the checks above.
    if (::lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (RemoveLogged(folder + name))
            Log("    Removed from the result folder, not a regular file of its own: " + Printable(name));
        return true;
    }
    filedNow_.insert(name);
    if (!note.empty()) Log(note + Printable(name));
    return true;
}

bool Worker::FileResults(const std::string& md5, const std::string& prefix, const std::string& keep) {
    SANDOCK_STEP();
    // Without a digest every entry would match, the operator's tool files included.
    if (md5.empty() || prefix.empty()) return false;
    bool all = true;
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (name.compare(0, md5.size(), md5) != 0 || name == keep) continue;
        if (keptInExchange_.count(name)) {
            all = false;
            continue;
        }
        all &= StoreResult(name, "");
    }
    return all;
}

void Worker::RemoveNonRegular(const std::string& md5) {
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (name.compare(0, md5.size(), md5) != 0) continue;
        struct stat st;
        if (::lstat((s_.ftpPath + name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) continue;
        if (!RemoveLogged(s_.ftpPath + name, true)) continue;
        Log(std::string("    Removed from the FTP-path, ") +
            (S_ISREG(st.st_mode) ? "a hard link" : "not a regular file") + ": " + Printable(name));
    }
}

void Worker::CleanExchange(const std::set<std::string>& before) {
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        // What the Researcher scripts made is the operator's, like what was there before.
        if (before.count(name) || keptInExchange_.count(name) || scriptMade_.count(name)) continue;
        if (!RemoveLogged(s_.ftpPath + name, true)) continue;
        Log("    Removed from the FTP-path, not part of the analysis: " + Printable(name));
    }
}

void Worker::CleanAfterForcedStop() {
    if (!exchangeUntrusted_) return;
    exchangeUntrusted_ = false;
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (operatorFiles_.Has(name) || keptInExchange_.count(name)) continue;
        if (!RemoveLogged(s_.ftpPath + name, true)) continue;
        Log("    Removed from the FTP-path, written after a forced stop: " + Printable(name));
    }
}

void Worker::RecordOperatorFiles() {
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (operatorFiles_.Has(name) || BeginsWithDigest(name) || keptInExchange_.count(name) ||
            name == exchange::kProfileCopy || name.rfind(kCopyTempPrefix, 0) == 0)
            continue;
        (void)operatorFiles_.Record(s_.ftpPath, name);  // an entry gone meanwhile is not recorded
    }
}

bool Worker::OperatorFilesIntact() {
    bool intact = true;
    for (const auto& [name, why] : operatorFiles_.Changed(s_.ftpPath)) {
        intact = false;
        stopRun_ = true;
        operatorFiles_.Forget(name);
        const std::string cause = "Operator's file in the FTP-path changed (" + why + "), run stopped";
        if (why == "deleted") {
            Log("    " + cause + ": " + Printable(name));
            continue;
        }
        // Out of the guest's reach: a restarted run must not take the guest's file for the operator's.
        (void)Quarantine(s_.ftpPath + name, name, cause);  // logs either outcome
    }
    return intact;
}

void Worker::RecoverExchange() {
    SANDOCK_STEP();
    // A killed run may have left the profile copy, the sample copy and our temporary copies: the next
    // guest must not fetch an old profile, and they are ours to remove.
    RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    const std::optional<RunStatus>& status = interruptedStatus_;
    // Only the interrupted analysis's own files are filed: [status] named its sample and type.
    std::string interrupted;
    if (status && !status->actual.empty()) {
        RemoveLogged(s_.ftpPath + exchange::SampleFileName(s_.samplename, status->suffix));
        const std::string md5 = Md5OfFile(status->actual, nullptr, directoryMode_);
        if (!md5.empty()) interrupted = exchange::ResultPrefix(md5, exchange::kWorkerMachine, status->type);
    }
    recovering_ = true;
    filingPrefix_ = interrupted;
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (name.rfind(kCopyTempPrefix, 0) == 0) {
            RemoveLogged(s_.ftpPath + name);
            continue;
        }
        // Results, markers and script files of an analysis that never finished. Its ready marker is
        // filed with them, not handed over, so the sample is analysed again. Failures are logged there.
        if (BeginsWithDigest(name)) (void)StoreResult(name, "Filed after an interrupted run: ");
    }
    recovering_ = false;
    filingPrefix_.clear();
}

void Worker::EmergencyStop(const std::string& sampleCopy) {
    SANDOCK_STEP();
    WatchedLogged(s_.stop, s_.timeoutStop, LimitRule::Reached, nullptr);
    capture_.Discard();  // nothing of this analysis is filed
    WatchedLogged(s_.revert, s_.timeoutRevert, LimitRule::Reached, nullptr);
    listing_.Close();
    DeleteBackupLogged();
    RemoveLogged(InstanceFilePath(instance_));
    RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    RemoveLogged(sampleCopy);
    port_.Close();
    repeat_ = false;
}

int WorkerMain(int argc, char** argv) {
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
    Worker(profile, force).Run();
    return 0;
}

// Researcher scripts may run long: the instance port keeps answering the GUI's probes meanwhile.
void Worker::RunScript(const std::string& text) {
    // A change found before the script is the guest's; it must not be recorded as the operator's.
    (void)OperatorFilesIntact();
    std::set<std::string> present;
    for (std::string& name : ListDirectory(s_.ftpPath)) present.insert(std::move(name));
    // The script runner logs a script that cannot be started or fails.
    (void)ShellCommand(text, profilePath_, [this](Child& c) { port_.WaitChild(c); });
    // What the script made and changed is the operator's (a log it appends to, a capture it converts).
    for (const std::string& name : ListDirectory(s_.ftpPath)) {
        if (present.count(name)) continue;
        scriptMade_.insert(name);
        if (!BeginsWithDigest(name) && name != exchange::kProfileCopy)
            (void)operatorFiles_.Record(s_.ftpPath, name);
    }
    operatorFiles_.Refresh(s_.ftpPath);
}

}  // namespace sandock::worker
