#include "sandock/profile_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sandock/default_profile.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/runlog.h"

namespace sandock {
namespace {}  // namespace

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

bool WriteStatus(const std::string& profilePath, const StatusUpdate& u) {
    // A line end inside a value would end the key line and smuggle in keys of its own (sample paths come
    // from outside).
    for (const auto* text : {&u.actual, &u.last, &u.suffix, &u.type})
        if (*text && text->value().find_first_of("\r\n") != std::string::npos) return false;
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return false;

    std::string bytes;
    if (!ReadWholeFile(profilePath, bytes)) return false;

    // The status keys as their own little profile (an unnamed group), held in memory: no shared scratch
    // file that two writers or a planted link could spoil.
    Profile current;
    current.OpenText(bytes);
    current.SelectGroup("status");
    std::string scratchText;
    for (const ProfileKey& k : current.Keys()) scratchText += k.name + " = " + k.value + "\n";

    Profile scratch;
    scratch.OpenText(scratchText);
    scratch.SelectGroup("");
    if (u.actual) scratch.WriteText("actual", *u.actual);
    if (u.last) scratch.WriteText("last", *u.last);
    if (u.quit) scratch.WriteNumber("quit", *u.quit);
    if (u.suffix) scratch.WriteText("suffix", *u.suffix);
    if (u.type) scratch.WriteText("type", *u.type);
    if (u.progressmax) scratch.WriteNumber("progressmax", *u.progressmax);
    if (u.progressact) scratch.WriteNumber("progressact", *u.progressact);
    if (u.starttime) {
        // A run keeps the start time of its first pass.
        if (*u.starttime == 0 || scratch.ReadNumber("starttime", 0) == 0)
            scratch.WriteNumber("starttime", *u.starttime);
    }
    std::string tail = scratch.Modified() ? scratch.Serialize() : scratchText;

    // The tail is found by the readers' own rule (first header named "status", any letter case, blanks
    // before it and text after "]" allowed), so a stop request written here is the one they read.
    // Groups that a hand edit put after [status] are kept.
    GroupSpan span;
    std::string result;
    if (!FindGroupSpan(bytes, "status", span)) {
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
    return WriteProfileFile(profilePath, result);
}

std::optional<RunStatus> ReadStatus(const std::string& profilePath) {
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return std::nullopt;
    Profile p;
    if (!p.Open(profilePath)) return std::nullopt;
    p.SelectGroup("status");
    RunStatus s;
    s.actual = p.ReadText("actual", "");
    s.last = p.ReadText("last", "");
    s.suffix = p.ReadText("suffix", "");
    s.type = p.ReadText("type", "");
    s.quit = p.ReadNumber("quit", 0);
    s.progressmax = p.ReadNumber("progressmax", 0);
    s.progressact = p.ReadNumber("progressact", 0);
    s.starttime = p.ReadNumber("starttime", 0);
    return s;
}

std::string BackupPath(const std::string& profilePath) {
    return profilePath + ".bak";
}

bool BackupProfile(const std::string& profilePath) {
    ScopedLock lock(profilePath, kProfileLockTtl);
    if (!lock.held()) return false;
    std::string bytes;
    if (!ReadWholeFile(profilePath, bytes)) return false;
    return WriteProfileFile(BackupPath(profilePath), bytes);
}

void DeleteBackup(const std::string& profilePath) {
    unlink(BackupPath(profilePath).c_str());
}

bool RestoreAfterForcedQuit(const std::string& profilePath) {
    const std::string backup = BackupPath(profilePath);
    struct stat st {};
    if (stat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bool restored = false;
    {
        ScopedLock lock(profilePath, kProfileLockTtl);
        std::string bytes;
        restored = lock.held() && ReadWholeFile(backup, bytes) && WriteProfileFile(profilePath, bytes);
    }
    if (!restored) return false;  // stays for the next start
    WriteRunLog(profilePath, "Configuration file has been restored due to a forced quit last time!");
    unlink(backup.c_str());
    return true;
}

bool CreateDefaultProfile(const std::string& profilePath) {
    struct stat st {};
    if (stat(profilePath.c_str(), &st) == 0) return true;
    return WriteProfileFile(profilePath, kDefaultProfile);
}

}  // namespace sandock
