#include "sandock/runlog.h"

#include "sandock/lockfile.h"

namespace sandock {

bool WriteRunLog(const std::string& profilePath, std::string_view message) {
    // Even when the lock cannot be had (an unwritable profile directory), the line is still tried:
    // an append of one write is never torn, and a lost message helps nobody.
    ScopedLock lock(RunLogLockName(profilePath), kRunLogLockTtl);
    return AppendRunLogLineUnlocked(RunLogPath(profilePath), message);
}

}  // namespace sandock
