#include "sandock/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

std::mutex gScriptLogMutex;
std::string gScriptLogProfile;

// "Script (first line ...) " + what happened, into the named run log or onto standard error.
void ReportScript(std::string_view text, const std::string& what) {
    std::string_view first = text.substr(0, text.find_first_of("\r\n"));
    std::string line = "Script \"";
    line += first.substr(0, 120);
    if (first.size() > 120) line += "...";
    line += "\"";
    if (first.size() != text.size()) line += " (and further lines)";
    line += " " + what;
    std::string profile;
    {
        std::lock_guard<std::mutex> guard(gScriptLogMutex);
        profile = gScriptLogProfile;
    }
    if (!profile.empty() && WriteRunLog(profile, line)) return;
    std::fprintf(stderr, "%s\n", line.c_str());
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
    return AppendRunLogLineUnlocked(RunLogPath(profilePath), message);
}

bool AppendRunLogLineUnlocked(const std::string& runLogPath, std::string_view message) {
    std::string line = FormatRunLogLine(LocalNowSeconds(), message) + "\n";
    int fd = open(runLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, line);
    return close(fd) == 0 && ok;
}

void SetScriptLogProfile(const std::string& profilePath) {
    std::lock_guard<std::mutex> guard(gScriptLogMutex);
    gScriptLogProfile = profilePath;
}

bool ShellCommand(std::string_view text) {
    return ShellCommand(text, [](Child& c) { c.Wait(); });
}

bool ShellCommand(std::string_view text, const std::function<void(Child&)>& wait) {
    // A private script per call: a fixed name in /tmp/ could be a planted symlink, and two programs
    // running scripts at once would overwrite each other's.
    char name[] = "/tmp/ConsoleCommand.XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        ReportScript(
            text, std::string("could not be started: cannot create ") + name + ": " + std::strerror(errno));
        return false;
    }
    std::string script = "#!/bin/sh\n";
    script += text;
    script += "\n";
    bool ok = WriteAll(fd, script);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        ReportScript(text,
                     std::string("could not be started: cannot write ") + name + ": " + std::strerror(errno));
        unlink(name);
        return false;
    }
    // Read by the shell rather than executed: a script directory mounted noexec changes nothing.
    std::string error;
    auto child = Spawn({"/bin/sh", name}, SpawnOptions{.nullStdin = false}, &error);
    if (!child) {
        ReportScript(text, "could not be started: " + error);
        unlink(name);
        return false;
    }
    wait(*child);
    if (auto status = child->ReapedStatus()) {
        if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
            ReportScript(text, "ended with exit status " + std::to_string(WEXITSTATUS(*status)));
        else if (WIFSIGNALED(*status))
            ReportScript(text, "was ended by signal " + std::to_string(WTERMSIG(*status)) + " (" +
                                   strsignal(WTERMSIG(*status)) + ")");
    }
    unlink(name);
    return true;
}

}  // namespace sandock
