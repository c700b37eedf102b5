#include "sandock/profile_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/runlog.h"

namespace sandock {
namespace {

IoStatus LockFailed() {
    const std::string cause = LastLockError();
    return IoStatus::Failure("profile not locked: " +
                             (cause.empty() ? std::string("it stayed locked") : cause));
}

}  // namespace

std::string ProfileDirectory() {
    const char* home = getenv("HOME");
    std::string dir = home ? home : "";
    if (dir.empty()) {
        if (const passwd* pw = getpwuid(getuid())) dir = pw->pw_dir;
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + ".sandock/";
}

bool EnsureProfileDirectory() {
    std::string dir = ProfileDirectory();
    dir.pop_back();
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    return false;
}

StatusUpdate ProgressReset() {
    StatusUpdate u;
    u.actual = "";
    u.last = "";
    u.suffix = "";
    u.type = "";
    u.progressact = 0;
    u.starttime = 0;
    return u;
}

IoStatus WriteStatus(const std::string& profilePath, const StatusUpdate& u) {
    // A line end inside a value would end the key line and smuggle in keys of its own (sample paths come
    // from outside).
    for (const auto* text : {&u.actual, &u.last, &u.suffix, &u.type})
        if (*text && text->value().find_first_of("\r\n") != std::string::npos)
            return IoStatus::Failure("a value holds a line break");
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return LockFailed();

    IoResult<std::string> read = ReadWholeFile(profilePath);
    if (!read) return IoStatus::Errno("read", read.errorNumber());
    const std::string& bytes = *read;

    // The status keys as their own little profile (an unnamed group), held in memory: no shared scratch
    // file that two writers or a planted link could spoil.
    Profile current;
    current.OpenText(bytes);
    current.SelectGroup(keys::kStatusSection);
    std::string scratchText;
    for (const ProfileKey& k : current.Keys()) AppendKeyLine(scratchText, k.name, k.value);

    Profile scratch;
    scratch.OpenText(scratchText);
    scratch.SelectGroup("");
    if (u.actual) scratch.WriteText(keys::kStatusActual.key, *u.actual);
    if (u.last) scratch.WriteText(keys::kStatusLast.key, *u.last);
    if (u.quit) scratch.WriteNumber(keys::kStatusQuit.key, *u.quit);
    if (u.suffix) scratch.WriteText(keys::kStatusSuffix.key, *u.suffix);
    if (u.type) scratch.WriteText(keys::kStatusType.key, *u.type);
    if (u.progressmax) scratch.WriteNumber(keys::kStatusProgressMax.key, *u.progressmax);
    if (u.progressact) scratch.WriteNumber(keys::kStatusProgressAct.key, *u.progressact);
    if (u.starttime) {
        // A run keeps the start time of its first pass.
        if (*u.starttime == 0 || ReadWorkerNumber(scratch, keys::kStatusStartTime) == 0)
            scratch.WriteNumber(keys::kStatusStartTime.key, *u.starttime);
    }
    std::string tail = scratch.Modified() ? scratch.Serialize() : scratchText;

    // The tail is found by the readers' own rule (first header named "status", any letter case, blanks
    // before it and text after "]" allowed), so a stop request written here is the one they read.
    // Groups that a hand edit put after [status] are kept.
    GroupSpan span;
    std::string result;
    if (!FindGroupSpan(bytes, keys::kStatusSection, span)) {
        result = bytes;
        if (!result.empty() && result.back() != '\n' && result.back() != '\r') result += '\n';
        result += "[status]\n";
        result += tail;
    } else {
        result = bytes.substr(0, span.bodyBegin);
        if (!span.headerHasLineEnd) result += '\n';
        result += tail;
        result.append(bytes, span.bodyEnd, std::string::npos);
    }
    if (IoStatus written = WriteProfileFile(profilePath, result); !written)
        return IoStatus::Errno("write", written.errorNumber());
    return {};
}

std::optional<RunStatus> ReadStatus(const std::string& profilePath) {
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return std::nullopt;
    Profile p;
    if (!p.Open(profilePath)) return std::nullopt;
    p.SelectGroup(keys::kStatusSection);
    RunStatus s;
    s.actual = ReadWorkerText(p, keys::kStatusActual);
    s.last = ReadWorkerText(p, keys::kStatusLast);
    s.suffix = ReadWorkerText(p, keys::kStatusSuffix);
    s.type = ReadWorkerText(p, keys::kStatusType);
    s.quit = ReadWorkerNumber(p, keys::kStatusQuit);
    s.progressmax = ReadWorkerNumber(p, keys::kStatusProgressMax);
    s.progressact = ReadWorkerNumber(p, keys::kStatusProgressAct);
    s.starttime = ReadWorkerNumber(p, keys::kStatusStartTime);
    return s;
}

std::string BackupPath(const std::string& profilePath) {
    return profilePath + ".bak";
}

IoStatus BackupProfile(const std::string& profilePath) {
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return LockFailed();
    IoResult<std::string> read = ReadWholeFile(profilePath);
    if (!read) return IoStatus::Errno("read", read.errorNumber());
    if (IoStatus written = WriteProfileFile(BackupPath(profilePath), *read); !written)
        return IoStatus::Errno("write", written.errorNumber());
    return {};
}

bool DeleteBackup(const std::string& profilePath) {
    return unlink(BackupPath(profilePath).c_str()) == 0 || errno == ENOENT;
}

std::string SetAsideBackupPath(const std::string& profilePath) {
    return BackupPath(profilePath) + ".old";
}

std::string ConfigurationPart(std::string_view bytes) {
    GroupSpan span;
    if (!FindGroupSpan(bytes, keys::kStatusSection, span)) return std::string(bytes);
    return std::string(bytes.substr(0, span.bodyBegin));
}

namespace {

bool HasStatusSection(std::string_view bytes) {
    GroupSpan span;
    return FindGroupSpan(bytes, keys::kStatusSection, span);
}

}  // namespace

BackupOutcome RestoreAfterForcedQuit(const std::string& profilePath) {
    const std::string backup = BackupPath(profilePath);
    struct stat st {};
    if (stat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return BackupOutcome::None;
    std::string cause;
    bool restore = false;
    {
        ScopedLock lock(profilePath, kProfileLockTtl);
        if (!lock.held()) {
            cause = LockFailed().cause();
        } else if (IoResult<std::string> saved = ReadWholeFile(backup); !saved) {
            cause = IoStatus::Errno("read", saved.errorNumber()).cause();
        } else {
            // Every write of a profile replaces it whole, so a kill leaves either the old or the new file.
            // The profile holds everything written after the backup (saves, progress, stop and reset
            // requests): it is only replaced when it is missing, empty or cut off (its "[status]" lost).
            const IoResult<std::string> bytes = ReadWholeFile(profilePath);
            restore = !bytes || bytes->empty() || (!HasStatusSection(*bytes) && HasStatusSection(*saved));
            if (restore) {
                if (IoStatus written = WriteProfileFile(profilePath, *saved); !written)
                    cause = IoStatus::Errno("write", written.errorNumber()).cause();
            }
            if (!restore && rename(backup.c_str(), SetAsideBackupPath(profilePath).c_str()) != 0)
                cause = IoStatus::Errno("set aside").cause();
        }
    }
    if (!cause.empty()) {
        // The backup stays for the next start.
        (void)WriteRunLog(profilePath, "Configuration file could not be restored from its backup (" + cause +
                                           "), kept for the next start: " + backup);
        return BackupOutcome::Failed;
    }
    if (!restore) {
        // The run log is where these lines go; when it cannot be written there is no other place.
        (void)WriteRunLog(profilePath,
                          "Forced quit last time: the configuration file is intact and stays as saved; its "
                          "older backup was set aside as " +
                              SetAsideBackupPath(profilePath));
        return BackupOutcome::SetAside;
    }
    (void)WriteRunLog(profilePath, "Configuration file has been restored due to a forced quit last time!");
    // A backup left behind would be restored once more at the next start, over later edits.
    if (!DeleteBackup(profilePath))
        (void)WriteRunLog(profilePath, "Configuration backup could not be deleted (" +
                                           std::string(std::strerror(errno)) + "): " + backup);
    return BackupOutcome::Restored;
}

bool CreateDefaultProfile(const std::string& profilePath) {
    struct stat st {};
    if (stat(profilePath.c_str(), &st) == 0) return true;
    return static_cast<bool>(WriteProfileFile(profilePath, kDefaultProfile));
}

}  // namespace sandock
