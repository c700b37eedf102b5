// The per-profile run log (profile path + ".log"), appended to under its lock by worker and GUI.
#pragma once

#include <string>
#include <string_view>

#include "sandock/process.h"

namespace sandock {

inline constexpr int kRunLogLockTtl = 10;

inline std::string RunLogPath(const std::string& profilePath) {
    return profilePath + ".log";
}
inline std::string RunLogLockName(const std::string& profilePath) {
    return profilePath + ".log";
}

// Appends "%yyyy/%mm/%dd - %hh:%ii:%ss | " + message + LF. False when it could not be written.
[[nodiscard]] bool WriteRunLog(const std::string& profilePath, std::string_view message);
// Appends one line to a run log file without taking its lock: for a waiter that reports on the very
// lock it waits for. One write of one short line, so it is never torn.
[[nodiscard]] bool AppendRunLogLineUnlocked(const std::string& runLogPath, std::string_view message);
// The line as it would be written at a given local time (without LF).
std::string FormatRunLogLine(int64_t localSeconds, std::string_view message);

}  // namespace sandock
