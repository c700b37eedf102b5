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
    "       yarapsp --files _resultfile_ ...\n"
    "       yarapsp --indicators _resultfile_\n"
    "\n"
    "       _resultfile_ ... A specific resultfile (a sample's log file: the sample copy in its archive).\n"
    "       --files ........ Several resultfiles, the rules loaded once; each file's findings end with\n"
    "                        an empty line.\n"
    "       --indicators ... The matching rules as indicators: \"yara<TAB>rule\" lines.\n"
    "\n"
    "       Rules: the *.yar and *.yara files of $SANDOCK_YARA_RULES, else of ~/.sandock/yara/.\n"
    "\n";

// The answer to the runner's question which extensions of the plug-in contract this plug-in takes.
constexpr std::string_view kCapabilities = "several-files\n";

}  // namespace

int main(int argc, char** argv) {
    using sandock::yarapsp::Finding;
    // A reader that goes away early must not turn into a signal death: the status is 0 in every case.
    signal(SIGPIPE, SIG_IGN);
    const std::string first = argc > 1 ? argv[1] : "";
    if (first.empty()) {
        Emit(STDOUT_FILENO, kBanner);
        return 0;
    }
    sandock::yarapsp::Scanner scanner(sandock::yarapsp::SettingsFromEnvironment(), [](std::string_view line) {
        Emit(STDERR_FILENO, std::string(line) + "\n");
    });
    auto printLine = [](const Finding& f) { Emit(STDOUT_FILENO, f.line + "\n"); };
    if (first == "--capabilities") {
        Emit(STDOUT_FILENO, kCapabilities);
    } else if (first == "--files") {
        for (int i = 2; i < argc; ++i) {
            scanner.Scan(argv[i], printLine);
            Emit(STDOUT_FILENO, "\n");  // the end of this file's findings
        }
    } else if (first == "--indicators") {
        if (argc > 2)
            scanner.Scan(argv[2], [](const Finding& f) {
                if (!f.rule.empty()) Emit(STDOUT_FILENO, "yara\t" + f.rule + "\n");
            });
    } else {
        scanner.Scan(first, printLine);
    }
    return 0;
}
