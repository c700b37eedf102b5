/*
 * Keeps advisory flock locks on files in one lock directory, so that workers on a host do not
 * share a profile, a VM or an FTP-path, and do not run killall beside each other. held_ keeps at
 * most one lock per role. Take reuses, converts or replaces that lock, and Drop and ReleaseAll
 * close descriptors to release it. HoldProfile and HoldPassResources turn Take's codes into
 * refusal texts.
 */
#include "sandock/worker/run_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sandock/fs.h"
#include "sandock/profile_store.h"
#include "sandock/worker/util.h"
#include "sandock/worker_instance.h"

namespace sandock::worker {

namespace {
// Negative, so any descriptor (0 or more) means success.
constexpr int kBusy = -1, kError = -2;
}

int RunGuard::Take(const std::string& role, const std::string& key, const std::string& name, bool exclusive,
                   std::string* error) {
    for (Held& h : held_) {
        if (h.role != role) continue;
        if (h.key == key) {
            // Same value: keep it, converting between shared and exclusive when that changed.
            if (::flock(h.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return h.fd;
            if (errno == EWOULDBLOCK) return kBusy;
            *error = std::strerror(errno);
            return kError;
        }
        // A new value for the role releases the old lock first, so a failed Take leaves the role
        // holding nothing.
        Drop(role);
        break;
    }
    const std::string dir = RunLockDirectory();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = std::string(std::strerror(errno)) + ": " + dir;
        return kError;
    }
    const std::string path = dir + name;
    // O_NOFOLLOW refuses a link at the lock path. O_CLOEXEC keeps spawned children from inheriting
    // the descriptor and with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = std::string(std::strerror(errno)) + ": " + path;
        return kError;
    }
    // LOCK_NB makes a held lock return at once as busy instead of waiting; the descriptor is
    // closed so no failed attempt leaks one.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return kBusy;
        *error = std::string(std::strerror(e)) + ": " + path;
        return kError;
    }
    // For whoever looks into the folder: what the lock stands for and who holds it (exclusive holders
    // only; shared ones would overwrite each other).
    if (role != "host" && ::ftruncate(fd, 0) == 0) {
        (void)WriteAll(fd, key + "\n" + std::to_string(::getpid()) + "\n");  // informative only
    }
    held_.push_back(Held{role, key, fd});
    return fd;
}

void RunGuard::Drop(const std::string& role) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->role != role) continue;
        ::close(it->fd);  // closing the last descriptor releases the lock
        held_.erase(it);
        return;
    }
}

void RunGuard::ReleaseAll() {
    for (Held& h : held_) ::close(h.fd);
    held_.clear();
}

bool RunGuard::HoldProfile(const std::string& profileName, std::string* refusal) {
    std::string error;
    // Hashing the name gives every profile name a lock file name of the same safe form.
    int r = Take("profile", profileName, "profile-" + Md5OfBytes(profileName) + ".lock", true, &error);
    if (r >= 0) return true;
    // A busy lock leaves the refusal empty; only an error gets a message.
    refusal->clear();
    if (r == kError) *refusal = "Worker lock could not be taken (" + error + ")! ... Aborting.";
    return false;
}

bool RunGuard::HoldPassResources(const std::string& vmid, const std::string& ftpPath, bool killsAll,
                                 std::string* refusal) {
    std::string error;
    auto failed = [&](int r, const std::string& busy) {
        *refusal = r == kBusy ? busy : "Worker lock could not be taken (" + error + ")! ... Aborting.";
        return false;
    };
    if (vmid.empty()) {
        // A pass without a VM gives back the lock an earlier pass held.
        Drop("vm");
    } else if (int r = Take("vm", vmid, "vm-" + Md5OfBytes(vmid) + ".lock", true, &error); r < 0) {
        return failed(r, "Another worker runs the VM \"" + vmid + "\"! ... Aborting.");
    }
    std::string realFtp;
    // Resolving the path makes two spellings of one folder share one lock; a path that does not
    // exist resolves to nothing.
    if (char* real = ::realpath(ftpPath.c_str(), nullptr)) {
        realFtp = real;
        std::free(real);
    }
    if (realFtp.empty()) {
        Drop("ftp");  // a missing FTP-path is reported by the pass's own check
    } else if (int r = Take("ftp", realFtp, "ftp-" + Md5OfBytes(realFtp) + ".lock", true, &error); r < 0) {
        return failed(r, "Another worker uses the FTP-path \"" + ftpPath + "\"! ... Aborting.");
    }
    // Every worker holds host.lock: shared without killall, exclusive with it. Two ordinary
    // workers coexist, but a killall worker excludes all others. Locks taken above stay held when
    // this one fails.
    if (int r = Take("host", "", "host.lock", killsAll, &error); r < 0) {
        return failed(r, killsAll
                             ? "The kill workaround (killall) would end the VMs of another worker on "
                               "this host! Switch killall off or stop the other worker. ... Aborting."
                             : "A worker with the kill workaround (killall) runs on this host and would end "
                               "this worker's VM! ... Aborting.");
    }
    return true;
}

}  // namespace sandock::worker
