// sandock-collect QUEUE RESULTS_DIR [--follow]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/fs.h"
#include "sandock/queue/collector.h"
#include "sandock/runlog.h"
#include "sandock/timefmt.h"

namespace {

// Set only by OnStop; Collector::Run polls it between rounds and during its waits, so a stop is
// seen within about 0.2 s.
std::atomic<bool> stopRequested{false};

void OnStop(int) {
    stopRequested = true;
}

void Log(const std::string& line) {
    std::string text = sandock::FormatRunLogLine(sandock::LocalNowSeconds(), line) + "\n";
    // Nothing sensible is left to do when standard output is gone.
    (void)sandock::WriteAll(STDOUT_FILENO, text);
}

constexpr const char* kUsage =
    "Usage: sandock-collect QUEUE RESULTS_DIR [--follow]\n"
    "  QUEUE        the samplequeue address of the profiles, postgresql://USER@HOST/DB\n"
    "  RESULTS_DIR  the central results folder (must exist)\n"
    "  --follow     keep collecting as analyses finish, until stopped (SIGTERM, SIGINT)\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool follow = false;
    std::vector<std::string> positional;
    // Flags may appear anywhere among the arguments; --help answers at once, even beside arguments
    // that would be wrong.
    for (const auto& a : args) {
        if (a == "--follow")
            follow = true;
        else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else
            positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto target = sandock::queue::ParseQueueUri(positional[0], &error);
    if (!target) {
        Log("Collect: the queue address cannot be used: " + error);
        return 2;
    }
    std::string results = positional[1];
    // The Collector builds paths by appending names to this text, so it must end in a slash:
    // "/srv/res" becomes "/srv/res/".
    if (results.empty() || results.back() != '/') results += '/';
    if (!sandock::IsDirectory(results)) {
        Log("Collect: the results folder " + results + " does not exist");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a closed pipe or socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    sandock::queue::Collector collector(*target, results, Log);
    // Five minutes is how long the database may stay unreachable before Run gives up, and for a
    // single run also how long its rounds may keep failing; Run's result is the exit status.
    return collector.Run(follow, stopRequested, std::chrono::minutes(5));
}
