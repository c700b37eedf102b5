#include "sandock/worker_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "sandock/lockfile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"

namespace sandock {

namespace {

int EnvironmentPort() {
    if (const char* env = std::getenv("SANDOCK_INSTANCE_PORT")) {
        char* end = nullptr;
        long port = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && port > 0 && port < 65536) return static_cast<int>(port);
    }
    return kDefaultInstancePort;
}

}  // namespace

WorkerInstance InstanceOfProfile(Profile& profile) {
    int64_t port = kDefaultInstancePort;
    if (profile.SelectGroup(keys::kGeneralSection)) port = ReadWorkerNumber(profile, keys::kInstancePort);
    WorkerInstance instance;
    if (port <= 0 || port >= 65536 || port == kDefaultInstancePort) {
        instance.port = EnvironmentPort();
        return instance;
    }
    instance.port = static_cast<int>(port);
    instance.fileName = "sandock-cpr-" + std::to_string(port) + ".ins";
    return instance;
}

WorkerInstance InstanceOfProfileFile(const std::string& profilePath) {
    ScopedLock lock(profilePath, kProfileLockTtl);
    Profile profile;
    // Without the file (or the lock) the defaults hold: the caller's own checks report the profile.
    if (!profile.Open(profilePath)) return InstanceOfProfile(profile);
    WorkerInstance instance = InstanceOfProfile(profile);
    (void)profile.Close();  // read only: nothing to write back
    return instance;
}

std::string RunLockDirectory() {
    return ProfileDirectory() + "running/";
}

bool WorkerRunsOnHost() {
    const std::string path = RunLockDirectory() + "host.lock";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;  // no worker ever ran here
    // Taken and given back at once: only a running worker's lock stands in the way.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace sandock
