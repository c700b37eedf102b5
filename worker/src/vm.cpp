/*
 * Starts external programs as child processes and waits for them. A stored VM command is decoded,
 * gets the VM id put in for "%vmid%", and is split into a program and arguments. It is spawned
 * with its standard error going to an unnamed temporary file. RunVmCommand waits until the command
 * ends. RunWatched polls once a second and kills the command once a limit is hit.
 * DescribeVmFailure turns the wait status and the first non-blank error line into one log line, or
 * an empty string when the exit status is 0.
 */
#include "sandock/worker/vm.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "sandock/profile.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {
bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The standard error of one VM command, in an unnamed temporary file: a pipe would need reading while the
// command runs, and a tool that writes much must never stall on it.
class ErrorCapture {
  public:
    ErrorCapture() {
        // If the kernel or file system refuses O_TMPFILE, a named file is created and unlinked at
        // once. Either way, only the descriptor remains.
        fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            char name[] = "/tmp/sandock-vmerr-XXXXXX";
            fd_ = ::mkostemp(name, O_CLOEXEC);
            if (fd_ >= 0) (void)::unlink(name);  // only the descriptor is needed
        }
    }
    ~ErrorCapture() {
        if (fd_ >= 0) ::close(fd_);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    int fd() const { return fd_; }
    // The first line that holds more than blanks (at most 300 bytes of it), control characters shown as
    // "?" so that it stays one log line.
    std::string FirstLine() const {
        if (fd_ < 0) return "";
        char buffer[4096];
        // pread reads from offset 0 whatever position the child left the descriptor at. Only the
        // first 4096 bytes are searched, so a first non-blank line beyond them is not found.
        ssize_t n = ::pread(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        std::string text(buffer, static_cast<size_t>(n));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") != std::string::npos) {
                if (line.size() > 300) line.resize(300);
                for (char& c : line)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
                return line;
            }
            // When the last line has no newline, end equals the size, start then passes it, and
            // the loop ends.
            start = end + 1;
        }
        return "";
    }

  private:
    int fd_ = -1;
};

IoResult<Child> StartVmCommand(const VmCommand& command, const ErrorCapture& capture, bool ownGroup) {
    if (command.program.empty()) return IoStatus::Failure("no program");
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.program);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    SpawnOptions options;
    options.newProcessGroup = ownGroup;
    options.stderrFd = capture.fd();
    return Spawn(argv, options);
}
}  // namespace

std::string DescribeVmFailure(const VmCommand& command, int waitStatus, const std::string& errorOutput) {
    std::string how;
    // A negative status stands for a failed wait; RunWatched passes -1 when the child has no
    // reaped status.
    if (waitStatus < 0) {
        how = "could not be waited for";
    } else if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == 0) return "";
        how = "failed with exit status " + std::to_string(WEXITSTATUS(waitStatus));
    } else if (WIFSIGNALED(waitStatus)) {
        how = "was ended by signal " + std::to_string(WTERMSIG(waitStatus));
    } else {
        // A status that is neither an exit nor a signal yields no message, as a zero exit status
        // does.
        return "";
    }
    std::string line = command.line;
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "    VM command " + how + ": " + line + " -- " +
           (errorOutput.empty() ? std::string("(no error output)") : errorOutput);
}

bool RunVmCommand(InstancePort& port, const VmCommand& command, std::string* failure) {
    if (failure) failure->clear();
    ErrorCapture capture;
    auto child = StartVmCommand(command, capture, false);
    // False means only that the command could not be started. A non-zero exit still returns true
    // and shows only in *failure.
    if (!child) return false;
    int status = port.WaitChild(*child);
    if (failure) *failure = DescribeVmFailure(command, status, capture.FirstLine());
    return true;
}

// Splits on blanks, tabs and newlines; a word that starts with a quote runs to the next quote and
// may hold blanks. Example: ` a "b c" d` gives {"a", "b c", "d"}. A quote inside a word stays part
// of it, there are no escapes, and an unclosed quote runs to the end of the text.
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
            // For an unclosed quote, close is the text size, so i passes the end and the loop
            // stops.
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

// Only a blank ends the program name, not a tab. Example: "vm start %vmid%" with vmid "x7" gives
// program "vm" and args {"start", "x7"}. A leading blank leaves the program empty, which
// StartVmCommand refuses.
VmCommand PrepareVmCommand(const std::string& stored, const std::string& vmid) {
    VmCommand c;
    c.line = ReplaceAll(DecodeEqu(stored), "%vmid%", vmid);
    size_t blank = c.line.find(' ');
    c.program = c.line.substr(0, blank);
    if (blank != std::string::npos) c.args = SplitArguments(c.line.substr(blank));
    return c;
}

IoResult<Child> StartCommand(const std::string& program, const std::vector<std::string>& args, bool ownGroup,
                             bool quiet) {
    if (program.empty()) return IoStatus::Failure("no program");
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.newProcessGroup = ownGroup;
    options.nullStdout = quiet;
    return Spawn(argv, options);
}

bool RunToEnd(InstancePort& port, const std::string& program, const std::vector<std::string>& args,
              bool quiet) {
    auto child = StartCommand(program, args, false, quiet);
    if (!child) return false;
    // The exit status is not looked at; true only says the program ran.
    port.WaitChild(*child);
    return true;
}

WatchResult RunWatched(InstancePort& port, const VmCommand& command, long limit, LimitRule rule,
                       std::string* failure) {
    if (failure) failure->clear();
    ErrorCapture capture;
    // The watched command gets its own process group.
    auto child = StartVmCommand(command, capture, true);
    if (!child) return WatchResult::NotStarted;
    long count = 0;
    while (true) {
        // The sleep comes before the first check, so count is the number of whole seconds waited.
        port.Sleep(1000);
        ++count;
        if (!child->running()) {
            if (failure)
                *failure =
                    DescribeVmFailure(command, child->ReapedStatus().value_or(-1), capture.FirstLine());
            return WatchResult::Ended;
        }
        // With limit 3, Exceeded kills after the 4th poll and Reached after the 3rd. A command
        // that ends first is reported as Ended.
        if (rule == LimitRule::Exceeded ? count > limit : count >= limit) break;
    }
    // The child is killed and then waited for, so it does not stay behind unreaped.
    child->Kill(SIGKILL);
    child->Wait();
    return WatchResult::Killed;
}

}  // namespace sandock::worker
