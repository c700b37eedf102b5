// The file primitives every program shares, the agent included: reading a file whole and replacing one
// without ever leaving it truncated. The rest of sandock/fs.h is Linux only (fs.cpp).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandock/fs.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace sandock {

#ifndef _WIN32
// Partial writes advance through the bytes until all are written; an EINTR retries. On false,
// errno still holds the failed write's cause for the caller's IoStatus::Errno.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends to bytes without clearing it, reading 64 KiB at a time until end of file.
IoStatus ReadAll(int fd, std::string& bytes) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoStatus::Errno("read");
        if (n == 0) return {};
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// Stops quietly at end of file or on an error, so the result may be shorter than size; the caller
// cannot tell the two apart.
std::string ReadUpTo(int fd, size_t size) {
    std::string head(size, '\0');
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::read(fd, head.data() + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    head.resize(have);
    return head;
}

// Only the last path component is searched. "dir.x/file" gives "", "a.tar.gz" gives "gz", and
// ".bashrc" gives "bashrc".
std::string Extension(std::string_view path) {
    size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "";
    return std::string(name.substr(dot + 1));
}

// mkostemp needs the trailing "XXXXXX". "/d/f" with prefix ".f." gives "/d/.f.XXXXXX", so the
// temporary shares the target's filesystem and rename can move it into place.
std::string TempPathBeside(const std::string& path, std::string_view prefix) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return dir + std::string(prefix) + "XXXXXX";
}

// The lambda captures the view, not a copy: the bytes must stay alive until the filler has run.
FileFiller FillWith(std::string_view bytes) {
    return [bytes](int fd) { return WriteAll(fd, bytes) ? IoStatus() : IoStatus::Errno("write"); };
}

// The target is untouched until the final rename, so readers see the old file or the complete new
// one. Every failure after creation removes the temporary.
IoStatus ReplaceFile(const std::string& to, const ReplaceOptions& options, const FileFiller& fill) {
    std::string temp = options.tempTemplate;
    // mkostemp creates exclusively: a link planted under a guessed name is never written through.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return IoStatus::Errno("create");
    if (options.mode) {
        (void)::fchmod(fd, *options.mode);  // mkostemp's 0600 is safe where this fails
    } else {
        // Keep the permissions of the file being replaced; a new file gets what the umask allows.
        struct stat st {};
        if (::stat(to.c_str(), &st) == 0) {
            (void)::fchmod(fd, st.st_mode & 07777);
        } else {
            // umask can only be read by setting it, so the old mask is put straight back.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            (void)::fchmod(fd, 0666 & ~mask);
        }
    }
    IoStatus status = fill(fd);
    // fsync is only attempted after a successful fill, and close runs on every path so the
    // descriptor never leaks.
    if (status && options.flush && ::fsync(fd) != 0) status = IoStatus::Errno("fsync");
    if (::close(fd) != 0 && status) status = IoStatus::Errno("close");
    if (status && ::rename(temp.c_str(), to.c_str()) != 0) status = IoStatus::Errno("rename");
    if (!status) ::unlink(temp.c_str());
    return status;
}

// Descriptors are close-on-exec: a child started meanwhile by another thread never inherits them.
IoResult<std::string> ReadWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoStatus::Errno("open");
    std::string bytes;
    IoStatus read = ReadAll(fd, bytes);
    close(fd);
    if (!read) return read;
    return bytes;
}

IoStatus WriteFileReplacing(const std::string& path, std::string_view bytes) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    ReplaceOptions options;
    // A bare name gets "./" so the temporary lands in the current directory: "f" gives
    // "./.f.XXXXXX".
    options.tempTemplate = TempPathBeside(slash == std::string::npos ? "./" + path : path, "." + base + ".");
    options.mode = std::nullopt;
    return ReplaceFile(path, options, FillWith(bytes));
}

// A relative link target is taken against the link's own directory: "/a/b" pointing to "c" becomes
// "/a/c". A zero st_size gets a 255-byte buffer, and a truncated or failed readlink returns the
// path reached so far.
std::string ResolveFileLinks(const std::string& path) {
    std::string current = path;
    // A loop of links ends after as many steps as the kernel allows.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(current.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return current;
        std::string target(buf.data(), static_cast<size_t>(n));
        if (target[0] != '/') {
            size_t slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = target;
    }
    return current;
}

IoStatus WriteProfileFile(const std::string& path, std::string_view bytes) {
    // Resolving first makes the rename replace the link's final target, so the link itself
    // survives.
    return WriteFileReplacing(ResolveFileLinks(path), bytes);
}
#else
IoResult<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return IoStatus::Errno("open");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return IoStatus::Errno("read");
    return ss.str();
}

std::string ResolveFileLinks(const std::string& path) {
    return path;
}

IoStatus WriteProfileFile(const std::string& path, std::string_view bytes) {
    return WriteFileReplacing(path, bytes);
}

IoStatus WriteFileReplacing(const std::string& path, std::string_view bytes) {
    // The fixed ".new" name beside the target is truncated if it already exists.
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return IoStatus::Failure("create: " + tmp, errno);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) return IoStatus::Failure("write: " + tmp, errno);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // The error number comes from the portable condition of the rename's error code; the
        // temporary is then removed and the target keeps its old contents.
        IoStatus failure = IoStatus::Failure("rename: " + ec.message(), ec.default_error_condition().value());
        std::filesystem::remove(tmp, ec);
        return failure;
    }
    return {};
}
#endif

}  // namespace sandock
