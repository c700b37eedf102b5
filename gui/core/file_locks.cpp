#include "sandock/gui/file_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandock/fs.h"
#include "sandock/profile_store.h"

namespace sandock::gui {

std::string LockImpossible(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (DirectoryWritable(dir)) return "";
    return "the directory '" + dir + "' " + (errno == ENOENT ? "does not exist" : "is not writable");
}

std::string WriteImpossible(const std::string& path) {
    std::string cause = LockImpossible(path);
    if (!cause.empty()) return cause;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";  // a new file: the directory decides
    // The temporary file and the rename only need the directory; the file's own mode is honoured too,
    // also for a user whom permissions do not stop.
    if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0)
        return "the file '" + path + "' is write-protected";
    return "";
}

std::unique_ptr<ScopedLock> LockFor(const std::string& name, int waitMs) {
    if (!LockImpossible(LockDirectoryFor(name)).empty()) return nullptr;
    auto lock = std::make_unique<ScopedLock>(name, kProfileLockTtl, waitMs);
    if (!lock->held()) return nullptr;
    return lock;
}

std::string LockFailure(const std::string& name) {
    std::string cause = LockImpossible(LockDirectoryFor(name));
    if (!cause.empty()) return cause;
    cause = LastLockError();
    return cause.empty() ? "it stayed locked by another program" : cause;
}

}  // namespace sandock::gui
