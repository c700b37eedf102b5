// The VM commands of a profile: preparation (decoding, %vmid%, splitting into program and arguments)
// and the ways the worker runs them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandock/process.h"
#include "sandock/worker/instance.h"

namespace sandock::worker {

struct VmCommand {
    std::string line;               // decoded, %vmid% replaced
    std::string program;            // text before the first blank
    std::vector<std::string> args;  // the rest, split at blanks, tabs and LF; "..." groups
};

VmCommand PrepareVmCommand(const std::string& stored, const std::string& vmid);
// Splits an argument text: blanks, tabs and line feeds separate; an argument that begins with a double
// quote runs to the next double quote (quotes dropped) and may hold blanks.
std::vector<std::string> SplitArguments(const std::string& text);

// Starts a command without a shell. Empty when it cannot be started.
[[nodiscard]] std::optional<Child> StartCommand(const std::string& program,
                                                const std::vector<std::string>& args, bool ownGroup,
                                                bool quiet, std::string* error = nullptr);

// Runs and waits without limit. False when it could not be started.
[[nodiscard]] bool RunToEnd(InstancePort& port, const std::string& program,
                            const std::vector<std::string>& args, bool quiet = false);

enum class LimitRule {
    Exceeded,  // the restart sequence: watching stops when the count exceeds the limit
    Reached,   // regular stop, revert and emergency stop: when the count reaches it
};

enum class WatchResult { NotStarted, Ended, Killed };

// The watched run: the command runs in its own process group; once per second the worker looks
// whether it has ended. Past the limit the whole group is killed with signal 9, so helpers a hung
// command started do not linger.
WatchResult RunWatched(InstancePort& port, const VmCommand& command, long limit, LimitRule rule);

}  // namespace sandock::worker
