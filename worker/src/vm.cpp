#include "sandock/worker/vm.h"

#include <signal.h>

#include "sandock/profile.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {
bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
}  // namespace

std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos) close = text.size();
            args.push_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        args.push_back(text.substr(i, end - i));
        i = end;
    }
    return args;
}

VmCommand PrepareVmCommand(const std::string& stored, const std::string& vmid) {
    VmCommand c;
    c.line = ReplaceAll(DecodeEqu(stored), "%vmid%", vmid);
    size_t blank = c.line.find(' ');
    c.program = c.line.substr(0, blank);
    if (blank != std::string::npos) c.args = SplitArguments(c.line.substr(blank));
    return c;
}

std::optional<Child> StartCommand(const std::string& program, const std::vector<std::string>& args,
                                  bool ownGroup, bool quiet, std::string* error) {
    if (program.empty()) {
        if (error) *error = "no program";
        return std::nullopt;
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.newProcessGroup = ownGroup;
    options.nullStdout = quiet;
    return Spawn(argv, options, error);
}

bool RunToEnd(InstancePort& port, const std::string& program, const std::vector<std::string>& args,
              bool quiet) {
    auto child = StartCommand(program, args, false, quiet);
    if (!child) return false;
    port.WaitChild(*child);
    return true;
}

WatchResult RunWatched(InstancePort& port, const VmCommand& command, long limit, LimitRule rule) {
    auto child = StartCommand(command.program, command.args, true, false);
    if (!child) return WatchResult::NotStarted;
    long count = 0;
    while (true) {
        port.Sleep(1000);
        ++count;
        if (!child->running()) return WatchResult::Ended;
        if (rule == LimitRule::Exceeded ? count > limit : count >= limit) break;
    }
    child->Kill(SIGKILL);
    child->Wait();
    return WatchResult::Killed;
}

}  // namespace sandock::worker
