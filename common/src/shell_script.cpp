#include "sandock/shell_script.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandock/fs.h"
#include "sandock/runlog.h"

namespace sandock {
namespace {

// "Script (first line ...) " + what happened, into the profile's run log or onto standard error.
void ReportScript(std::string_view text, const std::string& runLogProfile, const std::string& what) {
    std::string_view first = text.substr(0, text.find_first_of("\r\n"));
    std::string line = "Script \"";
    line += first.substr(0, 120);
    if (first.size() > 120) line += "...";
    line += "\"";
    if (first.size() != text.size()) line += " (and further lines)";
    line += " " + what;
    if (!runLogProfile.empty() && WriteRunLog(runLogProfile, line)) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

bool ShellCommand(std::string_view text, const std::string& runLogProfile,
                  const std::function<void(Child&)>& wait) {
    auto report = [&](const std::string& what) { ReportScript(text, runLogProfile, what); };
    // A private script per call: a fixed name in /tmp/ could be a planted symlink, and two programs
    // running scripts at once would overwrite each other's.
    char name[] = "/tmp/ConsoleCommand.XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        report(std::string("could not be started: cannot create ") + name + ": " + std::strerror(errno));
        return false;
    }
    std::string script = "#!/bin/sh\n";
    script += text;
    script += "\n";
    bool ok = WriteAll(fd, script);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        report(std::string("could not be started: cannot write ") + name + ": " + std::strerror(errno));
        unlink(name);
        return false;
    }
    // Read by the shell rather than executed: a script directory mounted noexec changes nothing.
    auto child = Spawn({"/bin/sh", name}, SpawnOptions{.nullStdin = false});
    if (!child) {
        report("could not be started: " + child.cause());
        unlink(name);
        return false;
    }
    if (wait)
        wait(*child);
    else
        child->Wait();
    if (auto status = child->ReapedStatus()) {
        if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
            report("ended with exit status " + std::to_string(WEXITSTATUS(*status)));
        else if (WIFSIGNALED(*status))
            report("was ended by signal " + std::to_string(WTERMSIG(*status)) + " (" +
                   strsignal(WTERMSIG(*status)) + ")");
    }
    unlink(name);
    return true;
}

}  // namespace sandock
