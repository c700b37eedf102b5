#include "sandock/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace sandock {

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

// Copies an open source into an open target and flushes it to disk; with `expected`, checks that the
// whole source arrived.
IoStatus CopyOpen(int in, std::optional<off_t> expected, int out) {
    std::vector<char> buffer(1 << 16);
    off_t copied = 0;
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoStatus::Errno("read");
        if (n == 0) break;
        if (!WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n))))
            return IoStatus::Errno("write");
        copied += n;
    }
    if (expected && copied != *expected)
        return IoStatus::Failure("short copy: " + std::to_string(copied) + " of " +
                                 std::to_string(*expected) + " bytes");
    if (::fsync(out) != 0) return IoStatus::Errno("fsync");
    return {};
}

// The open regular file `from` (a link refused with noFollow); -1 with the cause otherwise. The cause of a
// failed open is errno's text alone.
int OpenSource(const std::string& from, bool noFollow, struct stat& st, IoStatus& failure) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (in < 0) {
        failure = IoStatus::Failure(std::strerror(errno), errno);
        return -1;
    }
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = IoStatus::Failure("not a regular file");
        ::close(in);
        return -1;
    }
    return in;
}

// Copies the open regular file `in` (closed here) into the new file `to`, never over an entry there
// (cause "exists", errno EEXIST); a half-written copy is removed.
IoStatus CopyIntoNewFile(int in, off_t size, const std::string& to) {
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int createErrno = errno;
        ::close(in);
        return createErrno == EEXIST ? IoStatus::Failure("exists", EEXIST)
                                     : IoStatus::Errno("create", createErrno);
    }
    IoStatus status = CopyOpen(in, size, out);
    ::close(in);
    if (::close(out) != 0 && status) status = IoStatus::Errno("close");
    if (!status) ::unlink(to.c_str());
    return status;
}

}  // namespace

IoResult<int> OpenSingleLinkFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int openErrno = errno;
        struct stat st {};
        if (openErrno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return IoStatus::Failure("a symbolic link", ELOOP);
        return IoStatus::Failure(std::strerror(openErrno), openErrno);
    }
    struct stat st {};
    IoStatus usable;
    if (::fstat(fd, &st) != 0)
        usable = IoStatus::Errno("fstat");
    else if (!S_ISREG(st.st_mode))
        usable = IoStatus::Failure("not a regular file", EINVAL);
    else if (st.st_nlink != 1)
        // A second name may lie outside the folder it was found in: its contents are not the folder's.
        usable = IoStatus::Failure("a file with more than one link", EMLINK);
    if (usable) return fd;
    ::close(fd);
    return usable;
}

IoStatus CopyFileExclusive(const std::string& from, const std::string& to, bool noFollow) {
    struct stat st;
    IoStatus failure;
    int in = OpenSource(from, noFollow, st, failure);
    if (in < 0) return failure;
    if (::unlink(to.c_str()) != 0 && errno != ENOENT)
        (void)RemoveTree(to);  // whatever is left makes the exclusive create below fail with its reason
    return CopyIntoNewFile(in, st.st_size, to);
}

IoStatus WriteFileAtomic(const std::string& to, std::string_view bytes) {
    // rename replaces whatever entry holds the name (a planted link included) without following it; a
    // folder planted under the name has to go first. Whatever is left makes the rename fail with its reason.
    if (!IsRegularFile(to)) (void)RemoveTree(to);
    return ReplaceFile(to, {TempPathBeside(to, kCopyTempPrefix)}, FillWith(bytes));
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_DP) return ::rmdir(path) == 0 ? 0 : 0;
    ::unlink(path);
    return 0;
}
}  // namespace

IoStatus RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? IoStatus() : IoStatus::Errno("lstat");
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? IoStatus() : IoStatus::Errno("delete");
    ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (::lstat(path.c_str(), &st) != 0) return {};
    return IoStatus::Failure("the folder could not be emptied");
}

IoStatus CopyFile(const std::string& from, const std::string& to) {
    struct stat st;
    IoStatus failure;
    int in = OpenSource(from, false, st, failure);
    if (in < 0) return failure.errorNumber() ? IoStatus::Errno("open", failure.errorNumber()) : failure;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        IoStatus created = IoStatus::Errno("create");
        ::close(in);
        return created;
    }
    IoStatus status = CopyOpen(in, std::nullopt, out);
    ::close(in);
    if (::close(out) != 0 && status) status = IoStatus::Errno("close");
    return status;
}

IoStatus MoveFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    int renameErrno = errno;
    if (renameErrno != EXDEV) return IoStatus::Failure(std::strerror(renameErrno), renameErrno);
    // Another file system: copy, and only delete the source once the copy is safely on disk.
    if (IoStatus copied = CopyFile(from, to); !copied) {
        ::unlink(to.c_str());
        const int copyErrno = copied.errorNumber() ? copied.errorNumber() : renameErrno;
        return IoStatus::Failure(std::string("copy failed: ") + std::strerror(copyErrno), copyErrno);
    }
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return IoStatus::Errno("source not deleted");
    return {};
}

IoStatus MoveFileNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int renameErrno = errno;
    // File systems without the flag: a hard link is refused on an existing name, too.
    if (renameErrno == EINVAL || renameErrno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) != 0) {
            renameErrno = errno;
        } else {
            if (::unlink(from.c_str()) == 0) return {};
            IoStatus failure = IoStatus::Errno("source not deleted");
            ::unlink(to.c_str());
            return failure;
        }
    }
    if (renameErrno == EEXIST) return IoStatus::Failure("exists", EEXIST);
    if (renameErrno != EXDEV) return IoStatus::Failure(std::strerror(renameErrno), renameErrno);
    struct stat st;
    IoStatus failure;
    int in = OpenSource(from, true, st, failure);
    if (in < 0) return failure;
    if (IoStatus copied = CopyIntoNewFile(in, st.st_size, to); !copied) return copied;
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return IoStatus::Errno("source not deleted");
    return {};
}

IoStatus WriteTextFile(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return IoStatus::Errno("create");
    if (!WriteAll(fd, text)) {
        IoStatus failure = IoStatus::Errno("write");
        ::close(fd);
        return failure;
    }
    if (::close(fd) != 0) return IoStatus::Errno("close");
    return {};
}

IoStatus RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return IoStatus::Errno("delete");
}

IoResult<std::vector<std::string>> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return IoStatus::Errno("open");
    for (;;) {
        errno = 0;  // readdir's end and its failure differ only in errno
        const struct dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    if (errno != 0) {
        IoStatus failure = IoStatus::Errno("read");
        ::closedir(d);
        return failure;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sandock
