// One line of a run log: its form and its append without the run log's lock. Below the locks, so that a
// lock waiter can report on the very run log it waits for; sandock/runlog.h adds the locked append.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sandock {

inline std::string RunLogPath(const std::string& profilePath) {
    return profilePath + ".log";
}

// Appends one line to a run log file without taking its lock: for a waiter that reports on the very
// lock it waits for. One write of one short line, so it is never torn.
[[nodiscard]] bool AppendRunLogLineUnlocked(const std::string& runLogPath, std::string_view message);
// The line as it would be written at a given local time (without LF):
// "%yyyy/%mm/%dd - %hh:%ii:%ss | " + message.
std::string FormatRunLogLine(int64_t localSeconds, std::string_view message);

}  // namespace sandock
