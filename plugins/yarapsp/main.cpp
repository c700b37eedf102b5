// yarapsp: post-processing plug-in that scans result files, and the sample copy in a sample's archive,
// with the operator's YARA rules. Findings only on standard output, warnings on standard error, status 0
// always.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "sandock/version.h"
#include "sandock/yarapsp/yarapsp.h"

namespace {

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody is reading any more; nothing else to do
        text.remove_prefix(static_cast<std::size_t>(n));
    }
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
        WriteAll(STDOUT_FILENO, kBanner);
        return 0;
    }
    sandock::yarapsp::ScanResultFile(
        path, sandock::yarapsp::SettingsFromEnvironment(),
        [](std::string_view line) { WriteAll(STDOUT_FILENO, std::string(line) + "\n"); },
        [](std::string_view line) { WriteAll(STDERR_FILENO, std::string(line) + "\n"); });
    return 0;
}
