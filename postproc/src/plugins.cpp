#include "sandock/postproc/plugins.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_pipe.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/result_listing.h"
#include "sandock/process.h"
#include "sandock/text.h"

namespace sandock::postproc {

std::vector<std::string> FindPlugins(const std::string& dir, bool* opened) {
    std::vector<std::string> plugins;
    Listing listing = ListPluginFolder(dir);
    *opened = listing.opened;
    if (!listing.opened) return plugins;
    std::string_view patterns = kPluginPatterns;
    while (!patterns.empty()) {
        std::size_t semi = patterns.find(';');
        std::string pattern(patterns.substr(0, semi));
        patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
        for (const auto& name : listing.Matching(pattern)) plugins.push_back(dir + name);
    }
    return plugins;
}

LineCollector::LineCollector(std::vector<std::string>* lines)
    : onLine_([lines](std::string_view line) { lines->emplace_back(line); }) {}

void LineCollector::Feed(std::string_view data) {
    for (;;) {
        std::size_t lf = data.find('\n');
        std::string_view piece = data.substr(0, lf);
        if (lf != std::string_view::npos && partial_.empty() && !cut_) {
            Emit(piece, false);  // a whole line in one read: no copy
        } else {
            // One byte beyond the limit is kept: it may be the CR of a CR LF line end.
            std::size_t room = kLineLimit + 1 - std::min(partial_.size(), kLineLimit + 1);
            if (piece.size() > room) cut_ = true;
            partial_.append(piece.substr(0, room));
            if (lf == std::string_view::npos) return;
            Emit(partial_, cut_);
            partial_.clear();
            cut_ = false;
        }
        data.remove_prefix(lf + 1);
    }
}

void LineCollector::Finish() {
    if (!partial_.empty() || cut_) Emit(partial_, cut_);
    partial_.clear();
    cut_ = false;
}

void LineCollector::Emit(std::string_view line, bool cut) {
    if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!cut && line.empty() && onEmptyLine_) {
        onEmptyLine_();
        return;
    }
    if (cut || line.size() > kLineLimit) {
        std::string kept(line.substr(0, kLineLimit));
        kept += kCutMark;
        onLine_(kept);
        return;
    }
    if (TrimBlanks(line).empty()) return;
    onLine_(line);
}

namespace {

// Runs one plug-in call, its output into the collector. When `progress` changes while the output is
// read, the deadline starts again.
PluginRun RunCollecting(const std::vector<std::string>& argv, LineCollector& collector,
                        std::chrono::milliseconds deadline, const std::size_t* progress) {
    PluginRun result;
    SpawnOptions options;
    options.captureStdout = true;  // standard input is /dev/null; standard error stays the runner's
    options.newSession = true;     // no terminal to read a password from; ended with all it started
    auto child = Spawn(argv, options);
    if (!child) {
        result.error = child.cause();
        return result;
    }
    result.started = true;
    auto end = std::chrono::steady_clock::now() + deadline;
    std::size_t seen = progress ? *progress : 0;
    int out = child->stdoutFd();
    // The plug-in's end is watched through a pidfd, so the output is read with blocking waits and a
    // background process that inherited the pipe cannot keep the runner waiting after the plug-in ended.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid(), 0));
    char buf[65536];
    bool ended = false;
    while (!ended) {
        pollfd fds[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = poll(fds, pidfd >= 0 ? 2 : 1, MillisLeft(end));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            result.overdue = true;
            break;
        }
        if (fds[0].revents != 0) {
            ssize_t got = ReadRetry(out, buf, sizeof buf);
            if (got <= 0) break;  // end of output: every writer has closed the pipe
            collector.Feed(std::string_view(buf, static_cast<std::size_t>(got)));
            if (progress && *progress != seen) {
                seen = *progress;
                end = std::chrono::steady_clock::now() + deadline;
            }
            continue;
        }
        if (pidfd >= 0 && fds[1].revents != 0) ended = true;
    }
    if (ended) {
        // The plug-in has ended: take what it left in the pipe, and no more (something it left running
        // may go on writing).
        if (fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK) == 0) {
            int left = 0;
            if (ioctl(out, FIONREAD, &left) != 0) left = 0;
            while (left > 0) {
                ssize_t got = ReadRetry(out, buf, std::min(sizeof buf, static_cast<std::size_t>(left)));
                if (got <= 0) break;
                collector.Feed(std::string_view(buf, static_cast<std::size_t>(got)));
                left -= static_cast<int>(got);
            }
        }
    }
    collector.Finish();
    if (pidfd >= 0) close(pidfd);
    // Whatever the plug-in left running in its session ends with it (and an overdue plug-in now).
    child->Kill(SIGKILL);
    child->CloseStdout();
    child->Wait();
    return result;
}

}  // namespace

PluginRun RunPlugin(const std::string& plugin, const std::string& resultFile, const LineSink& onLine,
                    std::chrono::milliseconds deadline, const std::vector<std::string>& mode) {
    LineCollector collector(onLine);
    std::vector<std::string> argv{plugin};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.push_back(resultFile);
    return RunCollecting(argv, collector, deadline, nullptr);
}

bool TakesSeveralFiles(const std::string& plugin, std::chrono::milliseconds deadline, PluginRun* asked) {
    bool declared = false;
    *asked = RunPlugin(
        plugin, std::string(kCapabilitiesArgument),
        [&](std::string_view line) { declared = declared || line == kSeveralFilesCapability; }, deadline);
    return declared && !asked->overdue;
}

FilesRun RunPluginOnFiles(const std::string& plugin, const std::vector<std::string>& resultFiles,
                          const std::function<void(std::size_t file, std::string_view line)>& onLine,
                          std::chrono::milliseconds deadline) {
    FilesRun result;
    std::vector<std::string> argv = {plugin, std::string(kFilesArgument)};
    argv.insert(argv.end(), resultFiles.begin(), resultFiles.end());
    LineCollector collector(
        [&](std::string_view line) {
            if (result.finished < resultFiles.size()) onLine(result.finished, line);
        },
        [&] { result.finished = std::min(result.finished + 1, resultFiles.size()); });
    result.run = RunCollecting(argv, collector, deadline, &result.finished);
    return result;
}

}  // namespace sandock::postproc
