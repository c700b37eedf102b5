/*
 * Provides the shared test helpers: a temporary folder that removes itself, whole-file read and
 * write, an existence check, a folder listing, file timestamps and a scoped environment variable.
 * TempDir builds a unique folder from $TMPDIR with mkdtemp. Its destructor first tries RemoveTree
 * and only when that fails restores owner permissions through MakeRemovable and tries once more.
 * ScopedEnv remembers the old value at construction and restores or unsets it in its destructor.
 */
#include "test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sandock/fs.h"

namespace fs = std::filesystem;

namespace sandock::test {

namespace {

// Gives the owner full rights on every folder below path (never through a symbolic link), so that a
// test that made a folder read-only or unreadable does not leave it behind.
void MakeRemovable(const fs::path& path) {
    std::error_code ec;
    // symlink_status keeps a link to a folder from being followed. An error also counts as "not a
    // folder" and simply returns.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    // The owner's rwx bits are added to those already present, never replaced, so the folder
    // becomes readable and listable before it is walked.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // A folder that still cannot be listed ends the loop quietly instead of throwing.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        MakeRemovable(it->path());
    }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty $TMPDIR is treated as unset, so pattern is never empty and back() below is valid.
    std::string pattern = (base && *base ? std::string(base) : std::string("/tmp"));
    if (pattern.back() != '/') pattern += '/';
    pattern += prefix + ".XXXXXX";
    // mkdtemp replaces the six X's in place in the string's own buffer, so pattern then holds the
    // real name.
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot create the temporary folder %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    // The permission repair runs only when the plain removal fails.
    if (!sandock::RemoveTree(path_)) {
        MakeRemovable(fsPath());
        (void)sandock::RemoveTree(path_);  // what a test locked for good stays; the run goes on
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // For a missing file the stream has no content, so the result is "".
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is checked after close, so a failure to flush buffered bytes also yields false.
    out.close();
    return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // lstat, not stat, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> SortedEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // std::string compares byte values, so "B" (0x42) sorts before "a" (0x61).
    std::sort(names.begin(), names.end());
    return names;
}

bool SetFileTime(const std::string& path, std::time_t when) {
    // The first entry is the access time and the second the modification time, both with zero
    // nanoseconds. Flag 0 follows a symbolic link.
    const timespec times[2] = {{when, 0}, {when, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool BackdateFile(const std::string& path, int secondsAgo) {
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Both times become now minus secondsAgo, keeping the current nanoseconds. For example, 3600
    // puts them one hour back.
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // saved_ stays empty when the variable was unset, and the destructor then unsets it again.
    if (const char* old = std::getenv(name.c_str())) saved_ = old;
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace sandock::test
