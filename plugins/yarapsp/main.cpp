// yarapsp: post-processing plug-in that scans result files, and the sample copy in a sample's archive,
// with the operator's YARA rules. Findings only on standard output, warnings on standard error, status 0
// always.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "sandock/fs.h"
#include "sandock/version.h"
#include "sandock/yarapsp/yarapsp.h"

namespace {

void Emit(int fd, std::string_view text) {
    (void)sandock::WriteAll(fd, text);  // nobody is reading any more; nothing else to do
}

constexpr std::string_view kBanner =
    "\n"
    "yarapsp\n"
    "=======\n"
    "\n"
    "Version: " SANDOCK_PLUGIN_VERSION " (Build " SANDOCK_PLUGIN_BUILD
    ")\n"
    "\n"
    "Usage: yarapsp _resultfile_\n"
    "\n"
    "       _resultfile_ ... A specific resultfile (a sample's log file: the sample copy in its archive).\n"
    "\n"
    "       Rules: the *.yar and *.yara files of $SANDOCK_YARA_RULES, else of ~/.sandock/yara/.\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away early must not turn into a signal death: the status is 0 in every case.
    signal(SIGPIPE, SIG_IGN);
    std::string path = argc > 1 ? argv[1] : "";
    if (path.empty()) {
        Emit(STDOUT_FILENO, kBanner);
        return 0;
    }
    sandock::yarapsp::ScanResultFile(
        path, sandock::yarapsp::SettingsFromEnvironment(),
        [](std::string_view line) { Emit(STDOUT_FILENO, std::string(line) + "\n"); },
        [](std::string_view line) { Emit(STDERR_FILENO, std::string(line) + "\n"); });
    return 0;
}
