// The GUI's locks of the profile, its settings and the run log, and why a file cannot be written.
#pragma once

#include <memory>
#include <string>

#include "sandock/lockfile.h"

namespace sandock::gui {

// Why a lock beside `path` cannot be created at all ("" when it can): its directory is missing or not
// writable. Such a lock fails at once instead of being waited for.
std::string LockImpossible(const std::string& path);

// Why the GUI must not write the file at `path` ("" when it may): its directory cannot be written, or the
// file exists and is write-protected (its own mode bits, whoever runs the GUI).
std::string WriteImpossible(const std::string& path);

// How long the GUI waits for a lock held by another program (the worker holds its locks briefly).
inline constexpr int kLockWaitMs = 15000;
// The lock of a file (profile, settings, run log): nullptr when it cannot be created at all (at once) or
// was not obtained within the wait.
[[nodiscard]] std::unique_ptr<ScopedLock> LockFor(const std::string& name, int waitMs = kLockWaitMs);
// The cause of LockFor's last failure for that name, for the message to the user.
std::string LockFailure(const std::string& name);

}  // namespace sandock::gui
