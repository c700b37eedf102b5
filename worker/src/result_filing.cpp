#include "sandock/worker/result_filing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/process.h"
#include "sandock/profile_store.h"
#include "sandock/shell_script.h"
#include "sandock/timefmt.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

bool BeginsWithDigest(const std::string& name) {
    if (name.size() < 32) return false;
    for (size_t i = 0; i < 32; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void ResultFiling::BeginAnalysis(const std::string& prefix) {
    filingPrefix_ = prefix;
    filedNow_.clear();
    packedNow_.clear();
    scriptMade_.clear();
}

bool ResultFiling::HandOverMarker(const std::string& name) {
    if (!IsRegularFile(s_.ftpPath + name)) return false;
    if (IoStatus moved =
            MoveFile(s_.ftpPath + name, s_.resultsDirectory + std::string(exchange::kReadyFolder) + name);
        !moved) {
        log_.Log("    Marker could not be moved to the ready-directory (" + moved.cause() +
                 "): " + Printable(name));
        return false;
    }
    return true;
}

bool ResultFiling::EnsureResultFolder() {
    if (!resultFolderReady_) {
        // Workers that share the results directory must never file into one folder.
        if (s_.timestampSubfolders) {
            if (IoStatus claimed = ClaimTimestampFolder(s_.resultsDirectory, &s_.starttime); !claimed)
                log_.Log("    Result folder could not be made (" + claimed.cause() + ")");
        }
        if (IoStatus prepared = PrepareResultTree(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime,
                                                  profileName_, s_.rundescription);
            !prepared)
            log_.Log("    Run description could not be written (" + prepared.cause() +
                     "): " + AnalysisFile(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
        resultFolderReady_ = true;
    }
    return IsDirectory(ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime));
}

bool ResultFiling::Quarantine(const std::string& from, const std::string& name, const std::string& cause) {
    const std::string folder = QuarantineFolder(s_.resultsDirectory);
    ::mkdir(folder.c_str(), 0700);
    std::string target = name;
    IoStatus moved = MoveFileNoReplace(from, folder + target);
    // A file an earlier analysis left there under the same name stays; this one is numbered.
    for (int n = 1; !moved && moved.errorNumber() == EEXIST && n < 1000; ++n) {
        target = name + "." + std::to_string(n);
        moved = MoveFileNoReplace(from, folder + target);
    }
    const std::string& error = moved.cause();
    if (moved) {
        log_.Log("    " + cause + ", moved to the quarantine folder " + folder + ": " + Printable(target));
        return true;
    }
    if (from != s_.ftpPath + name) {
        log_.Log("    " + cause + ", quarantine failed (" + error + "), left in place: " + Printable(from));
        return false;
    }
    log_.Log("    " + cause + ", quarantine failed too (" + error +
             "), kept in the FTP-path: " + Printable(name));
    keptInExchange_.insert(name);
    return false;
}

bool ResultFiling::LeftByInterruptedRun(const std::string& name) const {
    return FilingOf(name, filingPrefix_, false) == Filing::Result && !filedNow_.count(name) &&
           !MarkerPresent(s_.resultsDirectory + std::string(exchange::kReadyFolder) +
                          exchange::ReadyMarkerName(filingPrefix_));
}

bool ResultFiling::StoreResult(const std::string& name, const std::string& note) {
    const std::string from = s_.ftpPath + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // gone meanwhile
        return Quarantine(from, name, "Filing failed (" + std::string(std::strerror(errno)) + ")");
    }
    // A link, folder or second name of a host file (hard link) is never filed: its content is not the
    // guest's upload.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (log_.RemoveLogged(from, true))
            log_.Log(std::string("    Removed from the FTP-path, ") +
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
    // Never over a filed result: it may be another analysis's evidence.
    IoStatus moved = EnsureResultFolder() ? MoveFileNoReplace(from, folder + name)
                                          : IoStatus::Failure("result folder missing");
    const auto taken = [&moved] { return moved.errorNumber() == EEXIST; };
    if (!moved && taken() && LeftByInterruptedRun(name) &&
        Quarantine(folder + name, name, "Left by an interrupted run of this analysis"))
        moved = MoveFileNoReplace(from, folder + name);
    if (!moved)
        return Quarantine(from, name,
                          taken() ? "Already in the result folder" : "Filing failed (" + moved.cause() + ")");
    // A guest that outlived a forced stop may have swapped the entry after the checks above.
    if (::lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (log_.RemoveLogged(folder + name))
            log_.Log("    Removed from the result folder, not a regular file of its own: " + Printable(name));
        return true;
    }
    filedNow_.insert(name);
    if (!note.empty()) log_.Log(note + Printable(name));
    return true;
}

bool ResultFiling::FileResults(const std::string& md5, const std::string& prefix, const std::string& keep) {
    SANDOCK_STEP();
    // Without a digest every entry would match, the operator's tool files included.
    if (md5.empty() || prefix.empty()) return false;
    IoResult<std::vector<std::string>> names = ListDirectory(s_.ftpPath);
    if (!names) {
        // Not "nothing to file": the ready marker must not be handed over for results left behind.
        log_.Log("    Results could not be filed, the FTP-path cannot be read (" + names.cause() +
                 "): " + Printable(s_.ftpPath));
        return false;
    }
    bool all = true;
    for (const std::string& name : *names) {
        if (name.compare(0, md5.size(), md5) != 0 || name == keep) continue;
        if (keptInExchange_.count(name)) {
            all = false;
            continue;
        }
        all &= StoreResult(name, "");
    }
    return all;
}

void ResultFiling::RemoveNonRegular(const std::string& md5) {
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (name.compare(0, md5.size(), md5) != 0) continue;
        struct stat st;
        if (::lstat((s_.ftpPath + name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) continue;
        if (!log_.RemoveLogged(s_.ftpPath + name, true)) continue;
        log_.Log(std::string("    Removed from the FTP-path, ") +
                 (S_ISREG(st.st_mode) ? "a hard link" : "not a regular file") + ": " + Printable(name));
    }
}

void ResultFiling::CleanExchange(const std::set<std::string>& before) {
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        // What the Researcher scripts made is the operator's, like what was there before.
        if (before.count(name) || keptInExchange_.count(name) || scriptMade_.count(name)) continue;
        if (!log_.RemoveLogged(s_.ftpPath + name, true)) continue;
        log_.Log("    Removed from the FTP-path, not part of the analysis: " + Printable(name));
    }
}

void ResultFiling::CleanAfterForcedStop() {
    if (!exchangeUntrusted_) return;
    exchangeUntrusted_ = false;
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (operatorFiles_.Has(name) || keptInExchange_.count(name)) continue;
        if (!log_.RemoveLogged(s_.ftpPath + name, true)) continue;
        log_.Log("    Removed from the FTP-path, written after a forced stop: " + Printable(name));
    }
}

void ResultFiling::RecordOperatorFiles() {
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (operatorFiles_.Has(name) || BeginsWithDigest(name) || keptInExchange_.count(name) ||
            name == exchange::kProfileCopy || name.rfind(kCopyTempPrefix, 0) == 0)
            continue;
        (void)operatorFiles_.Record(s_.ftpPath, name);  // an entry gone meanwhile is not recorded
    }
}

bool ResultFiling::OperatorFilesIntact() {
    bool intact = true;
    for (const auto& [name, why] : operatorFiles_.Changed(s_.ftpPath)) {
        intact = false;
        stopRun_ = true;
        operatorFiles_.Forget(name);
        const std::string cause = "Operator's file in the FTP-path changed (" + why + "), run stopped";
        if (why == "deleted") {
            log_.Log("    " + cause + ": " + Printable(name));
            continue;
        }
        // Out of the guest's reach: a restarted run must not take the guest's file for the operator's.
        (void)Quarantine(s_.ftpPath + name, name, cause);  // logs either outcome
    }
    return intact;
}

void ResultFiling::RecoverExchange(const std::optional<RunStatus>& status, bool noFollow,
                                   const std::string& queueCopies) {
    SANDOCK_STEP();
    // A killed run may have left the profile copy, the sample copy and our temporary copies: the next
    // guest must not fetch an old profile, and they are ours to remove.
    log_.RemoveLogged(s_.ftpPath + std::string(exchange::kProfileCopy));
    // Only the interrupted analysis's own files are filed: [status] named its sample and type.
    std::string interrupted;
    if (status && !status->actual.empty()) {
        log_.RemoveLogged(s_.ftpPath + exchange::SampleFileName(s_.samplename, status->suffix));
        const std::string md5 = Md5OfFile(status->actual, noFollow).value_or("");
        if (!md5.empty()) interrupted = exchange::ResultPrefix(md5, exchange::kWorkerMachine, status->type);
        if (!queueCopies.empty() && status->actual.starts_with(queueCopies) &&
            status->actual.find("/..") == std::string::npos)
            (void)log_.RemoveLogged(status->actual);
    }
    if (!queueCopies.empty()) {
        QuarantineInterrupted();
        return;
    }
    recovering_ = true;
    filingPrefix_ = interrupted;
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (name.rfind(kCopyTempPrefix, 0) == 0) {
            log_.RemoveLogged(s_.ftpPath + name);
            continue;
        }
        // Results, markers and script files of an analysis that never finished. Its ready marker is
        // filed with them, not handed over, so the sample is analysed again. Failures are logged there.
        if (BeginsWithDigest(name)) (void)StoreResult(name, "Filed after an interrupted run: ");
    }
    recovering_ = false;
    filingPrefix_.clear();
}

void ResultFiling::QuarantineInterrupted() {
    std::vector<std::string> left;
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (name.rfind(kCopyTempPrefix, 0) == 0)
            log_.RemoveLogged(s_.ftpPath + name);
        else if (BeginsWithDigest(name))
            left.push_back(name);
    }
    if (left.empty()) return;
    // One folder per start, named by its time: the leftovers of one killed analysis stay together.
    const std::string folder = QuarantineFolder(s_.resultsDirectory) + "interrupted-" +
                               FormatTime("%yyyy%mm%dd-%hh%ii%ss", s_.starttime) + "/";
    ::mkdir(QuarantineFolder(s_.resultsDirectory).c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log_.Log("Left by an interrupted analysis, its quarantine folder could not be made (" +
                 std::string(std::strerror(errno)) + "), kept in the FTP-path: " + folder);
        for (const std::string& name : left) keptInExchange_.insert(name);
        return;
    }
    size_t moved = 0;
    std::string failed;
    for (const std::string& name : left) {
        if (IoStatus m = MoveFileNoReplace(s_.ftpPath + name, folder + name); m) {
            ++moved;
        } else {
            if (failed.empty()) failed = m.cause() + ": " + Printable(name);
            keptInExchange_.insert(name);
        }
    }
    log_.Log(
        "Left by an interrupted analysis whose sample went back to the sample queue, moved to the "
        "quarantine folder " +
        folder + ": " + std::to_string(moved) + " files" +
        (failed.empty()
             ? ""
             : " (" + std::to_string(left.size() - moved) + " kept in the FTP-path: " + failed + ")"));
}

// Researcher scripts may run long: the instance port keeps answering the GUI's probes meanwhile.
void ResultFiling::RunScript(const std::string& text) {
    // A change found before the script is the guest's; it must not be recorded as the operator's.
    (void)OperatorFilesIntact();
    std::set<std::string> present;
    for (std::string& name : ListDirectory(s_.ftpPath).value_or({})) present.insert(std::move(name));
    // The script runner logs a script that cannot be started or fails.
    (void)ShellCommand(text, ProfileDirectory() + profileName_, [this](Child& c) { port_.WaitChild(c); });
    // What the script made and changed is the operator's (a log it appends to, a capture it converts).
    for (const std::string& name : ListDirectory(s_.ftpPath).value_or({})) {
        if (present.count(name)) continue;
        scriptMade_.insert(name);
        if (!BeginsWithDigest(name) && name != exchange::kProfileCopy)
            (void)operatorFiles_.Record(s_.ftpPath, name);
    }
    operatorFiles_.Refresh(s_.ftpPath);
}

}  // namespace sandock::worker
