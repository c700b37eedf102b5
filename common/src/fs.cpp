#include "sandock/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sandock {

namespace {

// The step that failed and errno's text into *error; always false.
bool Fail(std::string* error, const char* step) {
    if (error) *error = std::string(step) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirectoryWritable(const std::string& dir) {
    return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

std::optional<int64_t> ModificationTimeNs(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RegularFileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Copies an open source into an open target; checks that the whole source arrived and is on disk.
bool CopyOpen(int in, off_t expected, int out, std::string* error) {
    std::vector<char> buffer(1 << 16);
    off_t copied = 0;
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        if (!WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            if (error) *error = std::string("write: ") + std::strerror(errno);
            return false;
        }
        copied += n;
    }
    if (copied != expected) {
        if (error)
            *error = "short copy: " + std::to_string(copied) + " of " + std::to_string(expected) + " bytes";
        return false;
    }
    if (::fsync(out) != 0) {
        if (error) *error = std::string("fsync: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int OpenSource(const std::string& from, bool noFollow, struct stat& st, std::string* error) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (in < 0) {
        if (error) *error = std::strerror(errno);
        return -1;
    }
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file";
        ::close(in);
        return -1;
    }
    return in;
}

// Copies the open regular file `in` (closed here) into the new file `to`, never over an entry there
// (error "exists", errno EEXIST); a half-written copy is removed.
bool CopyIntoNewFile(int in, off_t size, const std::string& to, std::string* error) {
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int createErrno = errno;
        if (error)
            *error = createErrno == EEXIST ? "exists" : std::string("create: ") + std::strerror(createErrno);
        ::close(in);
        errno = createErrno;
        return false;
    }
    bool ok = CopyOpen(in, size, out, error);
    ::close(in);
    if (::close(out) != 0 && ok) {
        if (error) *error = std::string("close: ") + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(to.c_str());
    return ok;
}

}  // namespace

bool CopyFileExclusive(const std::string& from, const std::string& to, std::string* error, bool noFollow) {
    struct stat st;
    int in = OpenSource(from, noFollow, st, error);
    if (in < 0) return false;
    if (::unlink(to.c_str()) != 0 && errno != ENOENT)
        (void)RemoveTree(to);  // whatever is left makes the exclusive create below fail with its reason
    return CopyIntoNewFile(in, st.st_size, to, error);
}

bool WriteFileAtomic(const std::string& to, std::string_view bytes, std::string* error) {
    // rename replaces whatever entry holds the name (a planted link included) without following it; a
    // folder planted under the name has to go first. Whatever is left makes the rename fail with its reason.
    if (!IsRegularFile(to)) (void)RemoveTree(to);
    return ReplaceFile(
        to, {TempPathBeside(to, kCopyTempPrefix)},
        [bytes](int fd, std::string* why) { return WriteAll(fd, bytes) || Fail(why, "write"); }, error);
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_DP) return ::rmdir(path) == 0 ? 0 : 0;
    ::unlink(path);
    return 0;
}
}  // namespace

bool RemoveTree(const std::string& path, std::string* error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || Fail(error, "lstat");
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || Fail(error, "delete");
    ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (error) *error = "the folder could not be emptied";
    return false;
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    while (ok) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(in);
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    return ok;
}

bool MoveFile(const std::string& from, const std::string& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    int renameErrno = errno;
    if (renameErrno != EXDEV) {
        if (error) *error = std::strerror(renameErrno);
        return false;
    }
    // Another file system: copy, and only delete the source once the copy is safely on disk.
    if (!CopyFile(from, to)) {
        if (error) *error = std::string("copy failed: ") + std::strerror(errno);
        ::unlink(to.c_str());
        return false;
    }
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
        if (error) *error = std::string("source not deleted: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to, std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int renameErrno = errno;
    // File systems without the flag: a hard link is refused on an existing name, too.
    if (renameErrno == EINVAL || renameErrno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) != 0) {
            renameErrno = errno;
        } else {
            if (::unlink(from.c_str()) == 0) return true;
            int unlinkErrno = errno;
            ::unlink(to.c_str());
            errno = unlinkErrno;
            return Fail(error, "source not deleted");
        }
    }
    if (renameErrno == EEXIST) {
        if (error) *error = "exists";
        errno = EEXIST;
        return false;
    }
    if (renameErrno != EXDEV) {
        if (error) *error = std::strerror(renameErrno);
        errno = renameErrno;
        return false;
    }
    struct stat st;
    int in = OpenSource(from, true, st, error);
    if (in < 0) return false;
    if (!CopyIntoNewFile(in, st.st_size, to, error)) return false;
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return Fail(error, "source not deleted");
    return true;
}

bool WriteTextFile(const std::string& path, std::string_view text, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(error, "create");
    if (!WriteAll(fd, text)) {
        Fail(error, "write");
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) return Fail(error, "close");
    return true;
}

bool RemoveFile(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    return Fail(error, "delete");
}

std::vector<std::string> ListDirectory(const std::string& dir, std::string* error) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        Fail(error, "open");
        return names;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sandock
