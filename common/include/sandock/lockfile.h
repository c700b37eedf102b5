// Named locks between processes. A lock is a directory "lockfilemod_" + name that appears atomically,
// already holding its ".ttl" file (the holder's time-to-live, 4 bytes little-endian): it is filled under
// a private name and renamed into place, so no kill can leave a lock without a time-to-live. A stale
// lock is broken by exactly one waiter, which renames it to a private name before deleting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sandock {

using LockHandle = uint64_t;

// "dir/" + "lockfilemod_" + file part, or "/tmp/lockfilemod_" + name for names without a slash.
std::string LockDirectoryFor(const std::string& name);

// The ".ttl" file inside a lock directory: "lockfilemod_NAME/lockfilemod_NAME.ttl".
std::string TtlFileFor(const std::string& lockDirectory);

// Waits for the lock (without limit when waitLimitMs is empty). After kLockWaitReportSeconds of waiting
// one line goes to the run log that belongs to the lock (name + ".log", or the name itself when it is a
// run log). Returns a non-zero handle, or 0 when the limit passed; 0 at once when the lock's folder
// refuses this user every lock (missing, not a directory, not writable or searchable, read-only
// filesystem: no holder's release would change that); 0 when the lock directory could not be created
// for kLockGiveUpSeconds for another reason (a full disk). The cause: LastLockError().
[[nodiscard]] LockHandle AcquireLock(const std::string& name, int ttlSeconds, std::optional<int> waitLimitMs);
// Unknown handles (0 included) are ignored.
void ReleaseLock(LockHandle handle);
// Why the last AcquireLock of this thread returned 0 ("" after a plain timeout).
std::string LastLockError();

// Creates dir + "tmpNNNNN.tmp" exclusively (names that exist are skipped) and returns its path, or "".
// An empty dir means "/tmp/".
[[nodiscard]] std::string MakeTempFile(const std::string& dir);

// A lock that cannot be created (or whose files cannot be removed) for this long, for a reason that may
// pass, is given up on.
inline constexpr int kLockGiveUpSeconds = 60;
// The longest time-to-live any caller asks for (the GUI's log reader). A lock directory without a
// readable time-to-live (left by an older version, or made by hand) is stale once it is this old.
inline constexpr int kLongestLockTtl = 30;
// A waiter that has waited this long says so, once, in the run log.
inline constexpr int kLockWaitReportSeconds = 15;
// A waiter that claimed a stale lock for breaking and did not finish within this time is taken to be
// dead; the next waiter claims the lock anew.
inline constexpr int kLockBreakClaimSeconds = 10;

// Private names beside the lock directory while a lock is being set up or torn down:
// "." + "lockfilemod_NAME" + "." + six random characters.
bool IsLockScratchName(const std::string& fileName);

// Holds a lock for a scope. Whether it was obtained is the caller's to check (held() or the bool
// conversion): a lock that could not be taken protects nothing. A temporary that is dropped at once
// (a forgotten name) is flagged by the compiler.
class ScopedLock {
  public:
    [[nodiscard]] ScopedLock(const std::string& name, int ttlSeconds,
                             std::optional<int> waitLimitMs = std::nullopt)
        : handle_(AcquireLock(name, ttlSeconds, waitLimitMs)) {}
    ~ScopedLock() { ReleaseLock(handle_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    [[nodiscard]] bool held() const { return handle_ != 0; }
    explicit operator bool() const { return held(); }

  private:
    LockHandle handle_;
};

}  // namespace sandock
