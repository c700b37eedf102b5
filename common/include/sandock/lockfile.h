// Named locks between processes: a lock is a directory whose creation is atomic, with a ".ttl" file
// beside it holding the holder's time-to-live, so a lock left by a dead process is broken later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sandock {

using LockHandle = uint64_t;

// "dir/" + "lockfilemod_" + file part, or "/tmp/lockfilemod_" + name for names without a slash.
std::string LockDirectoryFor(const std::string& name);

// Waits for the lock (without limit when waitLimitMs is empty). Returns a non-zero handle, or 0 when the
// limit passed, or when the lock directory could not be created at all for kLockGiveUpSeconds (missing
// or unwritable parent), see LastLockError().
LockHandle AcquireLock(const std::string& name, int ttlSeconds, std::optional<int> waitLimitMs);
// Unknown handles (0 included) are ignored.
void ReleaseLock(LockHandle handle);
// Why the last AcquireLock of this thread returned 0 ("" after a plain timeout).
std::string LastLockError();

// Creates dir + "tmpNNNNN.tmp" exclusively (names that exist are skipped) and returns its path, or "".
// An empty dir means "/tmp/".
std::string MakeTempFile(const std::string& dir);

// A lock that cannot be created (or whose files cannot be removed) for this long is given up on.
inline constexpr int kLockGiveUpSeconds = 60;

// Holds a lock for a scope.
class ScopedLock {
  public:
    ScopedLock(const std::string& name, int ttlSeconds, std::optional<int> waitLimitMs = std::nullopt)
        : handle_(AcquireLock(name, ttlSeconds, waitLimitMs)) {}
    ~ScopedLock() { ReleaseLock(handle_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    bool held() const { return handle_ != 0; }

  private:
    LockHandle handle_;
};

}  // namespace sandock
