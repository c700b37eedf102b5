#include "sandock/lockfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "sandock/fs.h"
#include "sandock/runlog_line.h"

namespace sandock {
namespace {

struct HeldLock {
    std::string dir;
    dev_t dev;
    ino_t ino;
};

std::mutex gTableMutex;
std::map<LockHandle, HeldLock> gTable;
LockHandle gNextHandle = 1;
thread_local std::string gLastError;

using Clock = std::chrono::steady_clock;

// Busy waiting for a lock held for a few file operations: a short pause keeps two waiters from burning
// both cores.
constexpr auto kPause = std::chrono::milliseconds(2);

struct LockPaths {
    std::string dir;     // parent + "lockfilemod_NAME"
    std::string parent;  // "" or ending in "/"
    std::string base;    // "lockfilemod_NAME"
};

LockPaths SplitLockDirectory(const std::string& dir) {
    LockPaths p;
    p.dir = dir;
    size_t slash = dir.rfind('/');
    p.parent = dir.substr(0, slash + 1);
    p.base = dir.substr(slash + 1);
    return p;
}

// A private, empty directory beside the lock: ".lockfilemod_NAME.XXXXXX". "" when it cannot be made.
std::string MakeScratchDir(const LockPaths& p) {
    std::string tmpl = p.parent + "." + p.base + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return "";
    return tmpl;
}

// Removes a private directory, retrying for a bounded time (a full disk, a busy NFS server).
void RemoveTreeRepeatedly(const std::string& dir) {
    auto start = Clock::now();
    while (!RemoveTree(dir)) {  // sandock/fs.h: never follows a link
        if (Clock::now() - start > std::chrono::seconds(kLockGiveUpSeconds)) return;
        std::this_thread::sleep_for(kPause);
    }
}

// Moves whatever is at `from` to `to` only when nothing is at `to`. Filesystems without the
// no-replace flag fall back to a plain rename, which still never replaces a lock: a lock directory is
// never empty.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

bool WriteTtlAt(int dirFd, const std::string& file, int ttl) {
    int fd = openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    uint32_t v = static_cast<uint32_t>(ttl);
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bool ok = write(fd, b, 4) == 4;
    return close(fd) == 0 && ok;
}

// The time-to-live in a ".ttl" file and the file's modification time; 0 when the file is missing or
// not exactly 4 bytes.
int32_t ReadTtlAt(int dirFd, const std::string& file, time_t& mtime) {
    int fd = openat(dirFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st {};
    int32_t value = 0;
    unsigned char b[4];
    if (fstat(fd, &st) == 0 && st.st_size == 4 && pread(fd, b, 4, 0) == 4) {
        value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        mtime = st.st_mtime;
    }
    close(fd);
    return value;
}

// Unusable: the lock's folder refuses every lock of this user for good (missing, not a directory, not
// writable or searchable, read-only filesystem). Failed: something that may pass (a full disk, no
// memory, a lock directory that cannot be looked into).
enum class CreateResult { Taken, Exists, Failed, Unusable };

// Whether an error of making or finding an entry in the lock's folder is about the folder itself: no
// holder will ever release it, so nobody waits for it.
bool FolderRefusesLocks(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENOENT || err == ENOTDIR;
}

// Fills a private directory with the ".ttl" file and renames it into place: the lock becomes visible
// complete or not at all.
CreateResult TryCreate(const LockPaths& p, int ttl, HeldLock& held, int& err) {
    std::string scratch = MakeScratchDir(p);
    if (scratch.empty()) {
        err = errno;
        return FolderRefusesLocks(err) ? CreateResult::Unusable : CreateResult::Failed;
    }
    CreateResult result = CreateResult::Failed;
    int dfd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dfd < 0 || !WriteTtlAt(dfd, p.base + ".ttl", ttl) || fstat(dfd, &st) != 0) {
        err = errno;
    } else if (RenameNoReplace(scratch, p.dir)) {
        held = {p.dir, st.st_dev, st.st_ino};
        result = CreateResult::Taken;
    } else {
        err = errno;
        if (err == EEXIST || err == ENOTEMPTY) result = CreateResult::Exists;
    }
    if (dfd >= 0) close(dfd);
    if (result != CreateResult::Taken) (void)RemoveTree(scratch);  // a leftover is swept at the next start
    return result;
}

// Looks at the lock that exists at p.dir and, when it is stale, breaks it. Only one waiter breaks a
// given lock: it first claims that very directory (a file created exclusively inside it, reached
// through the directory's descriptor, so a newer lock under the same name is never touched), then
// renames the directory to a private name and deletes that.
// Returns 0, or the reason why the thing at the lock's name cannot be looked at (not a directory, no
// permission): then it can never be broken, and the waiter gives up like on a lock it cannot create.
int BreakIfStale(const LockPaths& p) {
    int dfd = open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return errno == ENOENT ? 0 : errno;  // ENOENT: released meanwhile
    struct stat dirSt {};
    if (fstat(dfd, &dirSt) != 0) {
        close(dfd);
        return 0;
    }
    time_t lockTime = 0;
    int32_t ttl = ReadTtlAt(dfd, p.base + ".ttl", lockTime);
    bool besideTtl = false;
    if (ttl <= 0) {
        // A lock of the older layout keeps its ".ttl" beside the directory.
        ttl = ReadTtlAt(AT_FDCWD, p.dir + ".ttl", lockTime);
        besideTtl = ttl > 0;
    }
    if (ttl <= 0) {
        // No usable time-to-live: judged by the directory's own age against the longest one in use.
        ttl = kLongestLockTtl;
        lockTime = dirSt.st_mtime;
    }
    // A cheap look at the system clock first; the file clock decides.
    if (time(nullptr) - lockTime < ttl - 1) {
        close(dfd);
        return 0;
    }
    std::string scratch = MakeScratchDir(p);
    struct stat scratchSt {};
    if (scratch.empty() || stat(scratch.c_str(), &scratchSt) != 0) {
        if (!scratch.empty()) rmdir(scratch.c_str());
        close(dfd);
        return 0;
    }
    // "Now" on the clock that stamps the lock's files: the new directory beside it.
    const time_t now = scratchSt.st_mtime;
    bool claimed = false;
    if (now - lockTime >= ttl) {
        for (int k = 0; k < 1000 && !claimed; ++k) {
            const std::string claim = ".break" + std::to_string(k);
            int fd = openat(dfd, claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                close(fd);
                claimed = true;
                break;
            }
            if (errno != EEXIST) break;
            struct stat claimSt {};
            if (fstatat(dfd, claim.c_str(), &claimSt, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (now - claimSt.st_mtime < kLockBreakClaimSeconds) break;  // another waiter is breaking it
        }
    }
    close(dfd);
    if (!claimed) {
        rmdir(scratch.c_str());
        return 0;
    }
    // The empty scratch directory is replaced by the stale lock.
    if (rename(p.dir.c_str(), scratch.c_str()) != 0) {
        rmdir(scratch.c_str());
        return 0;
    }
    struct stat movedSt {};
    if (stat(scratch.c_str(), &movedSt) == 0 &&
        (movedSt.st_dev != dirSt.st_dev || movedSt.st_ino != dirSt.st_ino)) {
        // Not the directory judged stale (a claimant that outlived its claim): hand it back untouched.
        if (RenameNoReplace(scratch, p.dir)) return 0;
    }
    if (besideTtl) unlink((p.dir + ".ttl").c_str());
    RemoveTreeRepeatedly(scratch);
    return 0;
}

void ReportWait(const std::string& name, const std::string& dir) {
    const std::string log = name.ends_with(".log") ? name : name + ".log";
    // Only a note for the operator: the wait goes on whether or not it could be written.
    (void)AppendRunLogLineUnlocked(log, "Waiting for the lock " + dir + ": held for more than " +
                                            std::to_string(kLockWaitReportSeconds) +
                                            " s and not yet stale; still waiting");
}

}  // namespace

std::string LockDirectoryFor(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos) return "/tmp/lockfilemod_" + name;
    return name.substr(0, slash + 1) + "lockfilemod_" + name.substr(slash + 1);
}

std::string TtlFileFor(const std::string& lockDirectory) {
    size_t slash = lockDirectory.rfind('/');
    return lockDirectory + "/" + lockDirectory.substr(slash + 1) + ".ttl";
}

bool IsLockScratchName(const std::string& fileName) {
    static constexpr std::string_view kPrefix = ".lockfilemod_";
    if (fileName.size() < kPrefix.size() + 8 || !fileName.starts_with(kPrefix)) return false;
    const size_t dot = fileName.size() - 7;
    if (fileName[dot] != '.') return false;
    for (size_t i = dot + 1; i < fileName.size(); ++i) {
        const char c = fileName[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string LastLockError() {
    return gLastError;
}

LockHandle AcquireLock(const std::string& name, int ttlSeconds, std::optional<int> waitLimitMs) {
    const LockPaths paths = SplitLockDirectory(LockDirectoryFor(name));
    const auto start = Clock::now();
    std::optional<Clock::time_point> failingSince;
    bool reported = false;
    gLastError.clear();
    // A folder this user can never make a lock in: a lock there, held or not, is nothing to wait for.
    if (!DirectoryWritable(paths.parent)) {
        const int err = errno;
        if (FolderRefusesLocks(err)) {
            gLastError = "Cannot create lock directory " + paths.dir + ": " + std::strerror(err);
            return 0;
        }
    }
    for (;;) {
        struct stat st {};
        int err = lstat(paths.dir.c_str(), &st) == 0 ? 0 : errno;
        CreateResult result = CreateResult::Exists;
        HeldLock held;
        if (err == ENOENT) {
            result = TryCreate(paths, ttlSeconds, held, err);
        } else if (err != 0 && FolderRefusesLocks(err)) {
            result = CreateResult::Unusable;  // the folder became unsearchable meanwhile
        } else if ((err = BreakIfStale(paths)) != 0) {
            result = CreateResult::Failed;
        }
        switch (result) {
            case CreateResult::Taken: {
                std::lock_guard<std::mutex> guard(gTableMutex);
                LockHandle h = gNextHandle++;
                gTable[h] = held;
                return h;
            }
            case CreateResult::Exists:
                failingSince.reset();
                break;
            case CreateResult::Unusable:
                gLastError = "Cannot create lock directory " + paths.dir + ": " + std::strerror(err);
                return 0;
            case CreateResult::Failed:
                // The lock cannot be made for now (a full disk, a lock directory of another user that
                // cannot be looked into): give up after a bounded time instead of spinning forever.
                if (!failingSince) failingSince = Clock::now();
                if (Clock::now() - *failingSince >= std::chrono::seconds(kLockGiveUpSeconds)) {
                    gLastError = "Cannot create lock directory " + paths.dir + ": " + std::strerror(err);
                    return 0;
                }
                break;
        }
        const auto waited = Clock::now() - start;
        if (waitLimitMs &&
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() >= *waitLimitMs)
            return 0;
        if (!reported && waited >= std::chrono::seconds(kLockWaitReportSeconds)) {
            reported = true;
            ReportWait(name, paths.dir);
        }
        std::this_thread::sleep_for(kPause);
    }
}

void ReleaseLock(LockHandle handle) {
    HeldLock held;
    {
        std::lock_guard<std::mutex> guard(gTableMutex);
        auto it = gTable.find(handle);
        if (it == gTable.end()) return;
        held = it->second;
        gTable.erase(it);
    }
    // Moved out of the way under a private name first, so that a lock someone else took after ours was
    // broken is never removed.
    const LockPaths p = SplitLockDirectory(held.dir);
    std::string scratch = MakeScratchDir(p);
    if (scratch.empty()) {
        // No room for a private name: remove it where it is (the holder is still us unless it overran
        // its time-to-live).
        std::string ttl = TtlFileFor(p.dir);
        unlink(ttl.c_str());
        rmdir(p.dir.c_str());
        return;
    }
    if (rename(p.dir.c_str(), scratch.c_str()) != 0) {
        rmdir(scratch.c_str());  // already broken by a waiter: nothing of ours is left
        return;
    }
    struct stat st {};
    if (stat(scratch.c_str(), &st) == 0 && (st.st_dev != held.dev || st.st_ino != held.ino)) {
        if (RenameNoReplace(scratch, p.dir)) return;
    }
    RemoveTreeRepeatedly(scratch);
}

std::string MakeTempFile(const std::string& dir) {
    std::string base = dir.empty() ? std::string("/tmp/") : dir;
    for (int n = 0; n < 100000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "tmp%05d.tmp", n);
        std::string path = base + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST) return "";
    }
    return "";
}

}  // namespace sandock
