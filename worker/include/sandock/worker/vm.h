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

// Starts a command without a shell. A failure that says why when it cannot be started.
IoResult<Child> StartCommand(const std::string& program, const std::vector<std::string>& args, bool ownGroup,
                             bool quiet);

// Runs and waits without limit. False when it could not be started.
[[nodiscard]] bool RunToEnd(InstancePort& port, const std::string& program,
                            const std::vector<std::string>& args, bool quiet = false);

// Runs a VM command without limit. False when it could not be started; when it ran but failed (non-zero
// exit status, or ended by a signal), *failure holds one log line naming the command, its status and the
// first line of its error output, otherwise it is cleared.
[[nodiscard]] bool RunVmCommand(InstancePort& port, const VmCommand& command, std::string* failure);

// The log line for a VM command that ended with the raw wait status; empty when it succeeded.
std::string DescribeVmFailure(const VmCommand& command, int waitStatus, const std::string& errorOutput);

enum class LimitRule {
    Exceeded,  // the restart sequence: watching stops when the count exceeds the limit
    Reached,   // regular stop, revert and emergency stop: when the count reaches it
};

enum class WatchResult { NotStarted, Ended, Killed };

// The watched run: the command runs in its own process group; once per second the worker looks
// whether it has ended. Past the limit the whole group is killed with signal 9, so helpers a hung
// command started do not linger.
// A command that ended by itself but failed leaves its log line in *failure (cleared otherwise).
WatchResult RunWatched(InstancePort& port, const VmCommand& command, long limit, LimitRule rule,
                       std::string* failure = nullptr);

}  // namespace sandock::worker
