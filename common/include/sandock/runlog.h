// The per-profile run log (profile path + ".log"), appended to under its lock by worker and GUI.
#pragma once

#include <functional>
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
bool WriteRunLog(const std::string& profilePath, std::string_view message);
// Appends one line to a run log file without taking its lock: for a waiter that reports on the very
// lock it waits for. One write of one short line, so it is never torn.
bool AppendRunLogLineUnlocked(const std::string& runLogPath, std::string_view message);
// The line as it would be written at a given local time (without LF).
std::string FormatRunLogLine(int64_t localSeconds, std::string_view message);

// Runs a (possibly multi-line) command text as a "#!/bin/sh" script in the current directory and waits
// for it. The script file is private to this call (unique name in "/tmp/") and removed afterwards; it is
// handed to "/bin/sh" as an argument, so a "/tmp/" mounted noexec does not matter. True when the script
// could be started. A script that cannot be started or ends with a non-zero status gets one line in the
// run log named by SetScriptLogProfile (standard error when none is named).
bool ShellCommand(std::string_view text);
// The same, with the caller waiting for the script's end (for example while still answering a socket).
bool ShellCommand(std::string_view text, const std::function<void(Child&)>& wait);
// The profile whose run log receives the lines about failed scripts ("" = standard error).
void SetScriptLogProfile(const std::string& profilePath);

}  // namespace sandock
