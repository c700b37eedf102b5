#include "sandock/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sandock/lockfile.h"
#include "sandock/process.h"
#include "sandock/timefmt.h"

namespace sandock {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string FormatRunLogLine(int64_t localSeconds, std::string_view message) {
    std::string line = FormatTime("%yyyy/%mm/%dd - %hh:%ii:%ss", localSeconds);
    line += " | ";
    line += message;
    return line;
}

bool WriteRunLog(const std::string& profilePath, std::string_view message) {
    // Even when the lock cannot be had (an unwritable profile directory), the line is still tried:
    // an append of one write is never torn, and a lost message helps nobody.
    ScopedLock lock(RunLogLockName(profilePath), kRunLogLockTtl);
    std::string line = FormatRunLogLine(LocalNowSeconds(), message) + "\n";
    int fd = open(RunLogPath(profilePath).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, line);
    return close(fd) == 0 && ok;
}

bool ShellCommand(std::string_view text) {
    return ShellCommand(text, [](Child& c) { c.Wait(); });
}

bool ShellCommand(std::string_view text, const std::function<void(Child&)>& wait) {
    // A private script per call: a fixed name in /tmp/ could be a planted symlink, and two programs
    // running scripts at once would overwrite each other's.
    char name[] = "/tmp/ConsoleCommand.XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) return false;
    std::string script = "#!/bin/sh\n";
    script += text;
    script += "\n";
    bool ok = fchmod(fd, 0700) == 0 && WriteAll(fd, script);
    ok = close(fd) == 0 && ok;
    if (ok) {
        auto child = Spawn({name}, SpawnOptions{.nullStdin = false});
        ok = child.has_value();
        if (ok) wait(*child);
    }
    unlink(name);
    return ok;
}

}  // namespace sandock
