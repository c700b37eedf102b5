// Whether a worker runs with a given profile: its instance port answers and its instance file names the
// profile.
#pragma once

#include <string>

namespace sandock::gui {

inline constexpr int kInstancePort = 12345;
inline constexpr const char* kInstanceFile = "sandock-cpr.ins";

// The port the worker holds: SANDOCK_INSTANCE_PORT when set (tests), else 12345.
int InstancePort();

bool IsWorkerRunning(const std::string& profileDirectory, const std::string& profile, int port);
inline bool IsWorkerRunning(const std::string& profileDirectory, const std::string& profile) {
    return IsWorkerRunning(profileDirectory, profile, InstancePort());
}

// Directory of the running executable, with a trailing "/".
std::string OwnDirectory();

}  // namespace sandock::gui
