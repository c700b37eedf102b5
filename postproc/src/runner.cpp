#include "sandock/postproc/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "sandock/exchange.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/process.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"
#include "sandock/version.h"

namespace sandock::postproc {
namespace {

ssize_t ReadRetry(int fd, char* buf, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The first line of what fd delivers from its current position: up to LF or CR (a CR LF line end
// leaves no CR behind), cut at kAddressLimit. start holds bytes already read from it.
std::string FirstLine(int fd, std::string start) {
    std::string line;
    char buf[4096];
    std::string_view chunk = start;
    for (;;) {
        std::size_t end = chunk.find_first_of("\r\n");
        line.append(chunk.substr(0, std::min(end, kAddressLimit + 1 - line.size())));
        if (end != std::string_view::npos || line.size() > kAddressLimit) break;
        ssize_t n = ReadRetry(fd, buf, sizeof buf);
        if (n <= 0) break;
        chunk = std::string_view(buf, static_cast<std::size_t>(n));
    }
    if (line.size() > kAddressLimit) {
        line.resize(kAddressLimit);
        line += kCutMark;
    }
    return line;
}

// Up to size bytes from fd (fewer only at its end).
std::string ReadHead(int fd, std::size_t size) {
    std::string head(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = ReadRetry(fd, head.data() + have, size - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    return head;
}

constexpr std::size_t kAddressProbe = 20;  // bytes of a sample copy that must hold "://"

}  // namespace

int OpenRegular(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Printable(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : name) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string ResultsDirText(std::string_view arg) {
    std::string dir = TrimBlanks(arg);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string LiteralPattern(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            // A one-character bracket expression is the only literal form fnmatch has without escapes.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string SamplePattern(std::string_view logName, std::string_view wildcard) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = logName.find(exchange::kAgentLog, pos);
        if (at == std::string_view::npos) break;
        out += LiteralPattern(logName.substr(pos, at - pos));
        out += wildcard;
        pos = at + exchange::kAgentLog.size();
    }
    out += LiteralPattern(logName.substr(pos));
    return out;
}

std::vector<std::string> Listing::Matching(const std::string& pattern) const {
    std::vector<std::string> out;
    // Every match begins with the text before the pattern's first wildcard.
    std::string_view literal = std::string_view(pattern).substr(0, pattern.find_first_of("*?["));
    if (literal.empty()) {
        for (const auto& name : names) {
            if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) out.push_back(name);
        }
        return out;
    }
    if (sorted_.size() != names.size()) {
        sorted_.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) sorted_[i] = i;
        std::sort(sorted_.begin(), sorted_.end(),
                  [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), literal,
                               [&](std::size_t i, std::string_view lit) { return names[i] < lit; });
    std::vector<std::size_t> hits;
    for (; it != sorted_.end() && std::string_view(names[*it]).starts_with(literal); ++it) {
        if (fnmatch(pattern.c_str(), names[*it].c_str(), FNM_NOESCAPE) == 0) hits.push_back(*it);
    }
    std::sort(hits.begin(), hits.end());  // back into listing order
    for (std::size_t i : hits) out.push_back(names[i]);
    return out;
}

Listing ListDirectory(const std::string& dir) {
    Listing listing;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return listing;
    listing.opened = true;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) listing.names.emplace_back(name);
    }
    closedir(d);
    return listing;
}

std::vector<std::string> FindPlugins(const std::string& dir, bool* opened) {
    std::vector<std::string> plugins;
    Listing listing = ListDirectory(dir);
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
    if (cut || line.size() > kLineLimit) {
        std::string kept(line.substr(0, kLineLimit));
        kept += kCutMark;
        onLine_(kept);
        return;
    }
    if (TrimBlanks(line).empty()) return;
    onLine_(line);
}

bool RunPlugin(const std::string& plugin, const std::string& resultFile, std::vector<std::string>* lines,
               std::string* error) {
    return RunPlugin(
        plugin, resultFile, [lines](std::string_view line) { lines->emplace_back(line); }, error);
}

bool RunPlugin(const std::string& plugin, const std::string& resultFile, const LineSink& onLine,
               std::string* error) {
    SpawnOptions options;
    options.captureStdout = true;  // standard input is /dev/null; standard error stays the runner's
    auto child = Spawn({plugin, resultFile}, options, error);
    if (!child) return false;
    LineCollector collector(onLine);
    int out = child->stdoutFd();
    // The plug-in's end is watched through a pidfd, so the output is read with blocking waits and a
    // background process that inherited the pipe cannot keep the runner waiting after the plug-in ended.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid(), 0));
    char buf[65536];
    bool ended = false;
    while (!ended) {
        pollfd fds[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = poll(fds, pidfd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            ssize_t got = ReadRetry(out, buf, sizeof buf);
            if (got <= 0) break;  // end of output: every writer has closed the pipe
            collector.Feed(std::string_view(buf, static_cast<std::size_t>(got)));
            continue;
        }
        if (pidfd >= 0 && fds[1].revents != 0) ended = true;
    }
    if (ended) {
        // The plug-in has ended: take what it left in the pipe, and no more (something it left running
        // may go on writing).
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
        int left = 0;
        if (ioctl(out, FIONREAD, &left) != 0) left = 0;
        while (left > 0) {
            ssize_t got = ReadRetry(out, buf, std::min(sizeof buf, static_cast<std::size_t>(left)));
            if (got <= 0) break;
            collector.Feed(std::string_view(buf, static_cast<std::size_t>(got)));
            left -= static_cast<int>(got);
        }
    }
    collector.Finish();
    if (pidfd >= 0) close(pidfd);
    child->CloseStdout();
    child->Wait();
    return true;
}

std::optional<std::string> AddressInFile(const std::string& path) {
    int fd = OpenRegular(path);
    if (fd < 0) return std::nullopt;
    std::string head = ReadHead(fd, kAddressProbe);
    std::optional<std::string> address;
    // The first line, read from the start.
    if (head.find("://") != std::string::npos) address = FirstLine(fd, std::move(head));
    close(fd);
    return address;
}

std::optional<std::string> AddressInArchive(const std::string& archive) {
    // unzip expands wildcards in the archive's name and reads a leading "-" as an option: it gets the
    // archive as a descriptor name of its own instead of the guest-made one.
    int fd = OpenRegular(archive);
    if (fd < 0) return std::nullopt;
    int flags = fcntl(fd, F_GETFD);
    bool inheritable = flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    std::optional<Child> child;
    if (inheritable) {
        SpawnOptions options;
        options.captureStdout = true;
        options.nullStderr = true;  // "filename not matched" and the like are of no use in the report
        child = Spawn({"unzip", "-p", "-qq", "/proc/self/fd/" + std::to_string(fd), "*++sample.*"}, options);
    }
    close(fd);
    if (!child) return std::nullopt;
    std::optional<std::string> address;
    std::string head = ReadHead(child->stdoutFd(), kAddressProbe);
    if (head.find("://") != std::string::npos) address = FirstLine(child->stdoutFd(), std::move(head));
    // Whatever else unzip would inflate is not wanted.
    child->Kill(SIGKILL);
    child->CloseStdout();
    child->Wait();
    return address;
}

std::string SampleAddress(const std::string& resultsDir, const Listing& results, const std::string& logName) {
    std::string address;
    for (const auto& name : results.Matching(SamplePattern(logName, "sample.*"))) {
        if (HasControlCharacters(name)) continue;
        if (auto a = AddressInFile(resultsDir + name)) address = *a;
    }
    if (auto a = AddressInArchive(resultsDir + ReplaceAll(logName, exchange::AgentLogName(""), ".zip")))
        address = *a;
    return address;
}

std::string ReportPrefix(const std::string& resultsDir, const std::string& logName, const Listing& results) {
    std::string address = SampleAddress(resultsDir, results, logName);
    struct stat logStat {};
    int64_t mtime = stat((resultsDir + logName).c_str(), &logStat) == 0 ? logStat.st_mtime : 0;
    return exchange::Md5OfResultName(logName) + ";" + FormatUtc(kDateMask, mtime) + ";" + address + ";";
}

void Run(const std::string& ownDir, const std::vector<std::string>& args, const LineSink& emit,
         const LineSink& warn) {
    std::string resultsDir = ResultsDirText(args.size() > 0 ? args[0] : "");
    std::string beginning = TrimBlanks(args.size() > 1 ? args[1] : "");
    if (resultsDir.empty()) {
        for (auto line : {"", "postsandock", "===========", "",
                          "Version: " SANDOCK_POSTPROC_VERSION " (Build " SANDOCK_POSTPROC_BUILD ")", "",
                          "Usage: postsandock _resultspath_ [_resultfilenamebeginning_]", ""}) {
            emit(line);
        }
        return;
    }

    bool opened = false;
    std::vector<std::string> plugins = FindPlugins(ownDir, &opened);
    if (!opened) {
        emit("No plugins available!");
        return;
    }
    if (plugins.empty()) {
        emit("");
        emit("No plugins available!");
        emit("");
        return;
    }

    emit("# RESULTSPATH = " + resultsDir);
    emit("# RESULTFILE = " + beginning);

    // The directory is read once: nothing here writes into it, so one listing serves every step.
    Listing results = ListDirectory(resultsDir);
    if (!results.opened) {
        emit("");
        emit("No results available!");
        emit("");
        return;
    }

    // A line feed in a guest-made name would start a report line of its own, credited to whatever
    // the name says: such names are not reported at all.
    auto acceptable = [&](const std::string& name) {
        if (!HasControlCharacters(name)) return true;
        warn("postsandock: skipped \"" + Printable(resultsDir + name) +
             "\": the name holds control characters");
        return false;
    };

    std::set<std::string> failedPlugins;
    const std::vector<std::string> logs =
        results.Matching(beginning + "*" + std::string(exchange::kAgentLog));
    // Pointed at results_directory instead of a run's folder: say where the results are.
    if (logs.empty())
        for (const auto& line : WhereResultsLie(resultsDir, RunFoldersBelow(resultsDir)))
            warn("postsandock: " + line);
    for (const auto& log : logs) {
        if (!acceptable(log)) continue;
        std::vector<std::string> files;
        for (auto& file : results.Matching(SamplePattern(log, "*.*"))) {
            if (acceptable(file)) files.push_back(std::move(file));
        }
        // The sample's report fields are found when its first finding comes (a sample without
        // findings has its archive left unopened); from then on every line goes out as it comes.
        std::string prefix;
        bool prefixKnown = false;
        auto report = [&](std::string_view finding) {
            if (!prefixKnown) {
                prefix = ReportPrefix(resultsDir, log, results);
                prefixKnown = true;
            }
            std::string line = prefix;
            line += finding;
            emit(line);
        };
        for (const auto& plugin : plugins) {
            for (const auto& file : files) {
                std::string error;
                // Told once per plug-in: one that cannot start fails the same way for every file.
                if (!RunPlugin(plugin, resultsDir + file, report, &error) &&
                    failedPlugins.insert(plugin).second)
                    warn("postsandock: plug-in \"" + Printable(plugin) + "\" could not be started (" + error +
                         "): its findings are missing");
            }
        }
    }
}

}  // namespace sandock::postproc
