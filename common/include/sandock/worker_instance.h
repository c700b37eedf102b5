// Which instance port and instance file belong to a profile. The worker holds the port and writes the
// file; the GUI connects to the port and reads the file to tell whether a worker runs *its* profile.
#pragma once

#include <string>

#include "sandock/profile.h"

namespace sandock {

inline constexpr int kDefaultInstancePort = 12345;

struct WorkerInstance {
    int port = kDefaultInstancePort;
    // The file name in the ProfileDirectory: "sandock-cpr.ins" for the default port, so a profile
    // without instance_port behaves as before, else "sandock-cpr-" + port + ".ins".
    std::string fileName = "sandock-cpr.ins";
};

// From the profile's [general] instance_port (a value outside 1..65535 counts as missing). The
// environment variable SANDOCK_INSTANCE_PORT moves the default port (tests run side by side).
WorkerInstance InstanceOfProfile(Profile& profile);
// The same from a profile file; a file that cannot be read gives the default.
WorkerInstance InstanceOfProfileFile(const std::string& profilePath);

// ProfileDirectory + "running/": the flock(2) locks that keep the workers of a host apart (one per
// profile, VM and exchange directory, and "host.lock", held shared by every worker and exclusively by
// one with the kill workaround on).
std::string RunLockDirectory();
// Whether any worker of this user runs on this host now (someone holds "host.lock").
bool WorkerRunsOnHost();

}  // namespace sandock
