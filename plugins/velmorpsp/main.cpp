// velmorpsp: post-processing plug-in that reports risky behaviour found in Process Monitor CSV exports
// ("procmon.csv") and tcpdump listings ("windump.txt", "hostcapture.txt"). Output only on standard output,
// status 0 always.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "sandock/fs.h"
#include "sandock/velmor/indicators.h"
#include "sandock/velmor/velmor.h"
#include "sandock/version.h"

namespace {

void Print(std::string_view text) {
    (void)sandock::WriteAll(STDOUT_FILENO, text);  // nobody is reading any more; nothing else to do
}

constexpr std::string_view kBanner =
    "\n"
    "velmorpsp\n"
    "=========\n"
    "\n"
    "Version: " SANDOCK_PLUGIN_VERSION " (Build " SANDOCK_PLUGIN_BUILD
    ")\n"
    "\n"
    "Usage: velmorpsp _resultfile_ [\"_badtlds_\"]\n"
    "\n"
    "       _resultfile_ ... A specific resultfile.\n"
    "       _badtlds_ ...... A comma-separated list of potentially bad TLDs.\n"
    "\n";

int Run(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "";
    std::string badTlds = argc > 2 ? argv[2] : "";
    if (path.empty()) {
        Print(kBanner);
        return 0;
    }
    // Lines are gathered into writes of about 64 KB.
    std::string out;
    auto emit = [&](std::string_view line) {
        out += line;
        out += '\n';
        if (out.size() >= (1 << 16)) {
            Print(out);
            out.clear();
        }
    };
    if (path == "--indicators") {
        const std::string file = argc > 2 ? argv[2] : "";
        if (!file.empty()) sandock::velmor::IndicatorsOfFile(file, emit);
    } else {
        sandock::velmor::AnalyzeFile(path, badTlds, emit);
    }
    Print(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away early must not turn into a signal death: the status is 0 in every case.
    signal(SIGPIPE, SIG_IGN);
    return Run(argc, argv);
}
