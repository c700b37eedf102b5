#include "sandock/worker/sample_analysis.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/lockfile.h"
#include "sandock/profile_store.h"
#include "sandock/worker/filing_rules.h"
#include "sandock/worker/monitoring.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

constexpr int kPollMs = 1000;

}  // namespace

bool SampleScope::Contains(const std::string& path, std::string* why) const {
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
    if (root.empty() || !(dir == root || dir.compare(0, root.size() + 1, root + "/") == 0 || root == "/")) {
        *why = "outside the samplesource";
        return false;
    }
    return true;
}

SampleAnalysis::SampleAnalysis(WorkerLog& log, StatusWrites& status, const PassSettings& settings,
                               InstancePort& port, VmCycle& vm, ResultFiling& filing,
                               const SampleScope& scope, std::string profilePath,
                               EmergencyStopFn emergencyStop)
    : log_(log),
      status_(status),
      s_(settings),
      port_(port),
      vm_(vm),
      filing_(filing),
      scope_(scope),
      profilePath_(std::move(profilePath)),
      emergencyStop_(std::move(emergencyStop)) {}

AnalysisEnd SampleAnalysis::Analyse(const std::string& path, const std::string& md5,
                                    const std::string& description, const SampleType& type,
                                    const std::string& analysisExtension) {
    SANDOCK_STEP();
    // Whichever way the analysis ends, no capture outlives it.
    struct CaptureEnd {
        HostCapture& capture;
        ~CaptureEnd() { capture.Discard(); }
    } captureEnd{vm_.capture()};
    const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type.name);
    const std::string sampleCopy = s_.ftpPath + exchange::SampleFileName(s_.samplename, analysisExtension);
    const exchange::ScriptTokens tokens{md5, prefix, s_.samplesource, s_.resultsDirectory};
    // A tool the last guest changed is never handed to the next one.
    if (filing_.stopRun() || !filing_.OperatorFilesIntact()) return AnalysisEnd::EndPass;
    if (filing_.exchangeUntrusted()) {
        filing_.CleanAfterForcedStop();
    } else {
        filing_.RecordOperatorFiles();  // what the operator added between analyses
    }
    vm_.ClearForced();
    filing_.BeginAnalysis(prefix);
    std::set<std::string> before;
    for (std::string& name : ListDirectory(s_.ftpPath).value_or({})) before.insert(std::move(name));

    log_.Log(std::string(77, '*'));
    StatusUpdate begin;
    begin.actual = path;
    begin.suffix = analysisExtension;
    begin.type = type.name;
    status_.Update(begin);
    // Taken after the update: a restored backup still names the analysis a kill interrupted, so that
    // the next start files that analysis's results and no other.
    status_.BackupProfileLogged();

    // The profile copy is taken after the [status] update: the agent learns suffix and type from it.
    // Both copies are made so that the guest never sees a partial file and never has a link of its
    // own followed; a sample that cannot be brought over is passed by, leaving nothing behind.
    std::string error;
    bool copied = true;
    if (scope_.directoryMode && !scope_.Contains(path, &error)) {
        copied = false;
    } else if (IoStatus copy = CopyFileExclusive(path, sampleCopy, scope_.directoryMode); !copy) {
        error = copy.cause();
        copied = false;
    } else {
        // Without the lock the copy is still whole (the profile is only ever replaced by a rename); it
        // may miss an edit made at this very moment.
        ScopedLock lock(profilePath_, kProfileLockTtl);
        if (!lock) log_.Log("    Profile copied without its lock (" + LastLockError() + "): " + profilePath_);
        // The guest gets only what its agent reads: no host path, VM command or Researcher script.
        const IoResult<std::string> profileText = ReadWholeFile(profilePath_);
        const IoStatus written = profileText
                                     ? WriteFileAtomic(s_.ftpPath + std::string(exchange::kProfileCopy),
                                                       exchange::GuestProfile(*profileText))
                                     : IoStatus::Errno("read", profileText.errorNumber());
        if (!written) {
            log_.RemoveLogged(sampleCopy);
            log_.Log("Profile could not be copied to the FTP-path (" + written.cause() +
                     "), sample skipped: " + Printable(path));
            return AnalysisEnd::Skipped;
        }
    }
    if (!copied) {
        log_.Log("Sample could not be copied to the FTP-path (" + error + "), skipped: " + Printable(path));
        return AnalysisEnd::Skipped;
    }

    // The path and suffix may come from another host through the sample queue, the description from
    // the sample's own bytes.
    log_.Log(std::string(exchange::kLogAnalysing) + Printable(path));
    log_.Log(std::string(exchange::kLogMd5) + md5);
    log_.Log(std::string(exchange::kLogFileTool) + Printable(description));
    log_.Log(std::string(exchange::kLogSampleType) + type.name);
    log_.Log("Suffix:      " + Printable(Dotted(analysisExtension)));
    log_.Log(std::string(77, '='));
    if (!resultFolderNamed_) {
        // Claimed before it is named: another worker sharing the results directory may have taken this
        // second, and the report finds the pass's results by this line. A failure is logged by the claim
        // and shows again at the first filing.
        (void)filing_.EnsureResultFolder();
        const std::optional<RunStatus> status = ReadStatus(profilePath_);
        if (s_.timestampSubfolders && status && status->starttime != s_.starttime) {
            // The status names the folder the run really files into (0 first: a set start time is kept).
            StatusUpdate moved;
            moved.starttime = 0;
            status_.Update(moved);
            moved.starttime = s_.starttime;
            status_.Update(moved);
        }
        log_.Log(std::string(exchange::kLogPassFolder) +
                 ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
        resultFolderNamed_ = true;
    }

    if (!ScriptEmpty(s_.scripts.before)) {
        log_.Log("    Executing actions (BEFORE Proband)");
        filing_.RunScript(exchange::ReplaceScriptTokens(s_.scripts.before, tokens));
    }

    const std::string startName = exchange::StartMarkerName(prefix);
    const ProbandStart started =
        vm_.StartAndAwaitProband(s_.ftpPath + startName, [this] { return status_.ReadQuit(); });
    if (started == ProbandStart::Emergency) {
        emergencyStop_(sampleCopy);
        return AnalysisEnd::Emergency;
    }
    if (started == ProbandStart::StopRequested) {
        log_.RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
        log_.RemoveLogged(sampleCopy);
        filing_.CleanExchange(before);
        return AnalysisEnd::EndPass;
    }
    if (started == ProbandStart::Failed) return AnalysisEnd::EndPass;
    // A ready marker must be younger than the start marker: an older one was left by a guest before this
    // analysis's start (a killed run's, still running).
    const std::optional<int64_t> startedAt = ModificationTimeNs(s_.ftpPath + startName);
    // A marker that cannot be moved is logged there and filed with the results.
    (void)filing_.HandOverMarker(startName);

    SANDOCK_STEP();
    log_.Log("    Waiting for Proband to transfer results");
    const std::string readyName = exchange::ReadyMarkerName(prefix);
    bool ready = false;
    for (int64_t count = 0;;) {
        port_.Sleep(kPollMs);
        ++count;
        if (status_.ReadQuit() == 2) {
            emergencyStop_(sampleCopy);
            return AnalysisEnd::Emergency;
        }
        if (MarkerPresent(s_.ftpPath + readyName)) {
            const std::optional<int64_t> readyAt = ModificationTimeNs(s_.ftpPath + readyName);
            if (startedAt && readyAt && *readyAt < *startedAt) {
                // Out of the way, so that this guest's own marker can arrive under the name.
                (void)filing_.Quarantine(s_.ftpPath + readyName, readyName,
                                         "Ready marker older than this analysis's start marker");
                continue;
            }
            ready = true;
            break;
        }
        if (s_.scripts.whileEvery > 0 && count % s_.scripts.whileEvery == 0 &&
            !ScriptEmpty(s_.scripts.during)) {
            log_.Log("    Executing actions (WHILE Proband)");
            filing_.RunScript(exchange::ReplaceScriptTokens(s_.scripts.during, tokens));
        }
        if (count >= type.timeoutResult) break;
    }
    if (!ready) log_.Log("    Emergency break needed!");
    if (ready) {
        // Without them the sample ran unwatched: the report must not take it for a clean one.
        for (const std::string& name : MissingResults(s_.ftpPath, prefix, s_.expectedResults))
            log_.Log(std::string(exchange::kLogResultMissing) + Printable(name));
    }

    SANDOCK_STEP();
    std::vector<std::string> zipList;
    const bool reverted = vm_.StopAndRevert(
        {"    Stopping VM", "    Reverting VM", LimitRule::Reached, VmFailure::Abort, false, true}, [&] {
            // The guest is stopped: nothing it planted may be written through by a script or read by zip.
            filing_.RemoveNonRegular(md5);
            zipList = ZipList(s_.bracketedResults, analysisExtension);
            if (!s_.captureInterface.empty() && vm_.capture().Deliver(s_.ftpPath, prefix))
                zipList.insert(zipList.begin(), kHostCaptureEntry);

            if (!s_.scripts.afterZipping && !ScriptEmpty(s_.scripts.after)) {
                log_.Log("    Executing actions (AFTER Proband BEFORE Zipping)");
                filing_.RunScript(exchange::ReplaceScriptTokens(s_.scripts.after, tokens));
            }
        });
    if (!reverted) return AnalysisEnd::EndPass;

    SANDOCK_STEP();
    // Only the worker makes the archive: one the guest sent is removed on every path (zip would add to
    // it, and without the ready marker it would be filed as the sample's archive).
    const std::string archive = exchange::ArchiveName(prefix);
    struct stat guestArchive;
    if (::lstat((s_.ftpPath + archive).c_str(), &guestArchive) == 0 &&
        log_.RemoveLogged(s_.ftpPath + archive, true))
        log_.Log("    Removed from the FTP-path, not the worker's archive: " + archive);
    if (ready) {
        log_.Log("    Zipping");
        for (const std::string& entry : zipList) {
            const std::string file = exchange::ResultName(prefix, entry);
            // Checked just before: a guest that outlived a forced stop may have put a link there again.
            filing_.RemoveNonRegular(file);
            // Archive and entry are single arguments; zip's complaints about missing files go nowhere.
            // -y stores a link as a link: zip never reads through one to a file of the host.
            auto zip = StartCommand("zip", {"-y", archive, file}, false, true);
            if (!zip) {
                log_.ReportMissingTool("zip", "zip could not be started! ... Results stay unpacked.");
                continue;
            }
            int status = port_.WaitChild(*zip);
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // After a forced stop the guest may write on: when zip found no file to pack ("nothing to
            // do", 12, or "could not open", 18), what stands under the name now came later and is not
            // filed beside the archive. It stays for the filing's check of copies sent again after
            // packing.
            if (vm_.forced() && (code == 12 || code == 18)) {
                filing_.NotePacked(file);
                continue;
            }
            // A result that zip could not pack (full disk, unwritable archive) is filed unpacked instead
            // of being deleted.
            if (IsRegularFile(s_.ftpPath + file) && code != 0) {
                log_.Log("    Zipping failed, filed unpacked: " + Printable(file));
                continue;
            }
            log_.RemoveLogged(s_.ftpPath + file);  // packed: a leftover is filed as a result
            filing_.NotePacked(file);              // a copy sent again later is not filed beside the archive
        }
    }

    if (s_.scripts.afterZipping && !ScriptEmpty(s_.scripts.after)) {
        log_.Log("    Executing actions (AFTER Proband AFTER Zipping)");
        filing_.RunScript(exchange::ReplaceScriptTokens(s_.scripts.after, tokens));
        filing_.RemoveNonRegular(md5);
    }

    vm_.KillWorkaround(2);
    // The ready marker is handed over last: a sample counts as done only once its results are stored.
    bool stored = filing_.FileResults(md5, prefix, ready ? readyName : std::string());
    if (ready && !(stored && filing_.HandOverMarker(readyName)) && IsRegularFile(s_.ftpPath + readyName)) {
        (void)filing_.StoreResult(readyName, "");  // logs its own failure
    }
    log_.RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    log_.RemoveLogged(sampleCopy);
    filing_.CleanExchange(before);
    if (vm_.forced()) {
        // The guest may have written on while this analysis was packed and filed; what it left is
        // removed again before the next analysis and at the end of the pass.
        log_.Log("    Analysis not trustworthy (the VM had to be stopped by force), analyse it again: " +
                 prefix);
        filing_.MarkExchangeUntrusted();
    }
    filing_.EndAnalysis();
    (void)filing_.OperatorFilesIntact();  // a change is logged now and stops the run
    return AnalysisEnd::Done;
}

}  // namespace sandock::worker
