// postsandock: runs the post-processing plug-ins lying next to it over a results directory and prints
// their findings as a semicolon-separated report. Exit status 0 in every case.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sandock/fs.h"
#include "sandock/postproc/postsandock.h"
#include "sandock/process.h"

namespace {

void WriteLine(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)sandock::WriteAll(fd, text);  // a reader that went away takes nothing more
}

// Every report line goes out at once, so a report piped elsewhere shows progress as it happens.
void EmitLine(std::string_view line) {
    WriteLine(STDOUT_FILENO, line);
}

void WarnLine(std::string_view line) {
    WriteLine(STDERR_FILENO, line);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed report pipe must not end the run with a signal (the status is 0 in every case); the
    // plug-ins get the default disposition back when they are started.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string own = sandock::ProgramDirectory();
    // An unknown own directory lists as nothing: "No plugins available!".
    sandock::postproc::Run(own.empty() ? "/proc/self/exe/" : own, args, EmitLine, WarnLine);
    return 0;
}
