#include "sandock/lockfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace sandock {
namespace {

std::mutex gTableMutex;
std::map<LockHandle, std::string> gTable;
LockHandle gNextHandle = 1;
thread_local std::string gLastError;

using Clock = std::chrono::steady_clock;

// Busy waiting for a lock held for a few file operations: a short pause keeps two waiters from burning
// both cores.
constexpr auto kPause = std::chrono::milliseconds(2);

// Deletes a file, retrying while the deletion fails, for at most kLockGiveUpSeconds. Once it succeeded the
// name is never looked at again: by then it may already belong to the next holder.
bool DeleteFileRepeatedly(const std::string& path) {
    auto start = Clock::now();
    for (;;) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        if (Clock::now() - start > std::chrono::seconds(kLockGiveUpSeconds)) return false;
        std::this_thread::sleep_for(kPause);
    }
}

void RemoveContents(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string p = dir + "/" + e->d_name;
        if (unlink(p.c_str()) != 0 && errno == EISDIR) {
            RemoveContents(p);
            rmdir(p.c_str());
        }
    }
    closedir(d);
}

bool RemoveDirRepeatedly(const std::string& dir) {
    auto start = Clock::now();
    for (;;) {
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
        if (errno == ENOTEMPTY || errno == EEXIST) RemoveContents(dir);
        if (Clock::now() - start > std::chrono::seconds(kLockGiveUpSeconds)) return false;
        std::this_thread::sleep_for(kPause);
    }
}

bool WriteTtl(const std::string& path, int ttl) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    uint32_t v = static_cast<uint32_t>(ttl);
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bool ok = write(fd, b, 4) == 4;
    return close(fd) == 0 && ok;
}

// The holder's time-to-live; 0 when the file is missing or not exactly 4 bytes.
int32_t ReadTtl(const std::string& path, time_t& mtime) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st {};
    int32_t value = 0;
    unsigned char b[4];
    if (fstat(fd, &st) == 0 && st.st_size == 4 && read(fd, b, 4) == 4) {
        value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        mtime = st.st_mtime;
    }
    close(fd);
    return value;
}

// "Now" on the clock that stamps files: the modification time of a freshly created file.
bool FileClockNow(time_t& now) {
    std::string probe = MakeTempFile("");
    if (probe.empty()) return false;
    struct stat st {};
    bool ok = stat(probe.c_str(), &st) == 0;
    if (ok) now = st.st_mtime;
    DeleteFileRepeatedly(probe);
    return ok;
}

}  // namespace

std::string LockDirectoryFor(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos) return "/tmp/lockfilemod_" + name;
    return name.substr(0, slash + 1) + "lockfilemod_" + name.substr(slash + 1);
}

std::string LastLockError() {
    return gLastError;
}

LockHandle AcquireLock(const std::string& name, int ttlSeconds, std::optional<int> waitLimitMs) {
    const std::string dir = LockDirectoryFor(name);
    const std::string ttlFile = dir + ".ttl";
    const auto start = Clock::now();
    std::optional<Clock::time_point> failingSince;
    gLastError.clear();
    for (;;) {
        if (mkdir(dir.c_str(), 0700) == 0) {
            WriteTtl(ttlFile, ttlSeconds);
            std::lock_guard<std::mutex> guard(gTableMutex);
            LockHandle h = gNextHandle++;
            gTable[h] = dir;
            return h;
        }
        const int err = errno;
        if (err == EEXIST) {
            failingSince.reset();
            time_t lockTime = 0;
            int32_t ttl = ReadTtl(ttlFile, lockTime);
            time_t now = 0;
            if (ttl != 0 && FileClockNow(now) && now - lockTime >= ttl) {
                // Stale: the holder died without releasing it.
                DeleteFileRepeatedly(ttlFile);
                RemoveDirRepeatedly(dir);
            }
        } else {
            // The directory cannot be created at all (missing or unwritable parent): give up after a
            // bounded time instead of spinning forever.
            if (!failingSince) failingSince = Clock::now();
            if (Clock::now() - *failingSince >= std::chrono::seconds(kLockGiveUpSeconds)) {
                gLastError = "Cannot create lock directory " + dir + ": " + std::strerror(err);
                return 0;
            }
        }
        if (waitLimitMs &&
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >=
                *waitLimitMs)
            return 0;
        std::this_thread::sleep_for(kPause);
    }
}

void ReleaseLock(LockHandle handle) {
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(gTableMutex);
        auto it = gTable.find(handle);
        if (it == gTable.end()) return;
        dir = it->second;
        gTable.erase(it);
    }
    DeleteFileRepeatedly(dir + ".ttl");
    RemoveDirRepeatedly(dir);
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
