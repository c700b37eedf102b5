// The per-profile run log (profile path + ".log"), appended to under its lock by worker and GUI.
#pragma once

#include <string>
#include <string_view>

#include "sandock/runlog_line.h"

namespace sandock {

inline constexpr int kRunLogLockTtl = 10;

inline std::string RunLogLockName(const std::string& profilePath) {
    return profilePath + ".log";
}

// Appends "%yyyy/%mm/%dd - %hh:%ii:%ss | " + message + LF. False when it could not be written.
[[nodiscard]] bool WriteRunLog(const std::string& profilePath, std::string_view message);

}  // namespace sandock
