/*
 * Removes leftovers of this user's programs: temporary rewrite files and lock scratch directories
 * in the profile directory, and per-call script files in the script directory. Sweep lists one
 * directory and skips every entry not owned by the effective user or modified less than
 * kStaleTempSeconds ago. Of the rest it removes lock scratch directories with their files, and
 * regular files that the caller's matcher accepts. SweepTempFilesAtStart also sweeps the directory
 * that the profile path resolves to through links, when it differs.
 */
#include "sandock/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sandock/fs.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"

namespace sandock {
namespace {

// Accepts exactly six ASCII letters or digits.
bool IsRandomSuffix(std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// ".NAME.XXXXXX", the temporary name of a file rewrite (NAME not empty).
bool IsRewriteName(std::string_view name) {
    // At least nine bytes: a leading dot, one name byte, a dot, six suffix bytes; ".p.Ab12Cd" has
    // nine, with its second dot at index 2, which is size minus 7.
    return name.size() >= 9 && name[0] == '.' && name[name.size() - 7] == '.' &&
           IsRandomSuffix(name.substr(name.size() - 6));
}

bool IsScriptName(std::string_view name) {
    static constexpr std::string_view kPrefix = "ConsoleCommand.";
    return name.starts_with(kPrefix) && IsRandomSuffix(name.substr(kPrefix.size()));
}

// Lock scratch directories hold the ".ttl" file and claim files, nothing deeper.
void RemoveScratchDir(int parentFd, const char* name) {
    int dfd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    if (DIR* d = fdopendir(dfd)) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlinkat(dfd, e->d_name, 0);
        }
        closedir(d);
    } else {
        close(dfd);
    }
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

template <typename Matches>
int Sweep(const std::string& dir, Matches matches) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    const time_t now = time(nullptr);
    int removed = 0;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // fstatat does not follow links, so a symlink is judged by its own owner and time, and
        // being neither a directory nor a regular file it is never removed.
        if (st.st_uid != geteuid() || now - st.st_mtime < kStaleTempSeconds) continue;
        std::string_view name = e->d_name;
        // A scratch directory counts as removed even when the final rmdir fails.
        if (S_ISDIR(st.st_mode) && IsLockScratchName(std::string(name))) {
            RemoveScratchDir(dfd, e->d_name);
            ++removed;
        } else if (S_ISREG(st.st_mode) && matches(name) && unlinkat(dfd, e->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(d);
    return removed;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

int RemoveStaleTempFiles(const std::string& profileDir, const std::string& scriptDir) {
    int removed = Sweep(profileDir, [](std::string_view n) { return IsRewriteName(n) && !IsScriptName(n); });
    removed += Sweep(scriptDir, [](std::string_view n) { return IsScriptName(n); });
    return removed;
}

void SweepTempFilesAtStart(const std::string& profilePath) {
    const std::string dir = DirectoryOf(profilePath);
    RemoveStaleTempFiles(dir);
    const std::string targetDir = DirectoryOf(ResolveFileLinks(profilePath));
    // The empty script directory makes open fail in Sweep, so only rewrite files and scratch
    // directories are swept in the link target's directory.
    if (targetDir != dir) RemoveStaleTempFiles(targetDir, "");
}

}  // namespace sandock
