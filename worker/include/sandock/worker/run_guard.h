// Locks that keep workers of one host apart for as long as they run: one worker per profile, per VM,
// per exchange directory, and a kill workaround (killall of every VirtualBox process of the host) only
// while no other worker runs. The locks are flock(2) locks on files in ProfileDirectory + "running/":
// the kernel drops them when their worker ends, however it ends, so a killed worker never blocks the
// next one.
#pragma once

#include <string>
#include <vector>

namespace sandock::worker {

class RunGuard {
  public:
    RunGuard() = default;
    ~RunGuard() { ReleaseAll(); }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    // The profile's lock. False with *refusal empty when another worker runs the profile, or with
    // *refusal naming the lock file and the cause when it cannot be taken at all.
    [[nodiscard]] bool HoldProfile(const std::string& profileName, std::string* refusal);
    // The locks of one pass's settings: the VM (vmid, when set), the exchange directory (ftp_path,
    // when it exists) and the host: shared by every worker, exclusive for one that kills all VirtualBox
    // processes. Locks already held for the same values are kept. False with the one log line to write.
    [[nodiscard]] bool HoldPassResources(const std::string& vmid, const std::string& ftpPath, bool killsAll,
                                         std::string* refusal);
    void ReleaseAll();

  private:
    struct Held {
        std::string role;  // "profile", "vm", "ftp", "host"
        std::string key;   // what it was taken for
        int fd = -1;
    };
    // Takes (or keeps) the lock of role for key in file name; -1: busy, -2: error (in *error).
    int Take(const std::string& role, const std::string& key, const std::string& name, bool exclusive,
             std::string* error);
    void Drop(const std::string& role);
    std::vector<Held> held_;
};

}  // namespace sandock::worker
