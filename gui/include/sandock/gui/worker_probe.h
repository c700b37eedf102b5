// Whether a worker runs with a given profile: its instance port answers and its instance file names the
// profile.
#pragma once

#include <string>

#include "sandock/worker_instance.h"

namespace sandock::gui {

inline constexpr int kInstancePort = 12345;
inline constexpr const char* kInstanceFile = "sandock-cpr.ins";

// The port the worker holds: SANDOCK_INSTANCE_PORT when set (tests), else 12345.
int InstancePort();

bool IsWorkerRunning(const std::string& profileDirectory, const std::string& profile, int port,
                     const std::string& instanceFile = kInstanceFile);
// With the port and instance file that the profile's instance_port names: several workers of several
// profiles run side by side, each seen on its own port.
inline bool IsWorkerRunning(const std::string& profileDirectory, const std::string& profile) {
    const WorkerInstance instance = InstanceOfProfileFile(profileDirectory + profile);
    return IsWorkerRunning(profileDirectory, profile, instance.port, instance.fileName);
}

// Directory of the running executable, with a trailing "/".
std::string OwnDirectory();

}  // namespace sandock::gui
