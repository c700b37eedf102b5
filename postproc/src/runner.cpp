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
#include <cstdio>
#include <cstring>
#include <set>

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/postproc/sample_loop.h"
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

// The first line of text (up to LF or CR), cut at kAddressLimit.
std::string FirstLineOf(std::string_view text) {
    std::string line(text.substr(0, text.find_first_of("\r\n")));
    if (line.size() > kAddressLimit) {
        line.resize(kAddressLimit);
        line += kCutMark;
    }
    return line;
}

constexpr std::size_t kAddressProbe = 20;  // bytes of a sample copy that must hold "://"

}  // namespace

int OpenRegular(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

void Hex(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

bool IsControl(unsigned char b) {
    return b < 0x20 || b == 0x7f;
}

}  // namespace

std::string SecondsText(std::chrono::milliseconds ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

namespace {
// C0 controls and DEL as \xNN, and so every byte of `also`; with `c1` also U+0080 to U+009F in their
// UTF-8 form, which a terminal may take as escape sequences (U+009B opens one).
std::string Escaped(std::string_view text, std::string_view also, bool c1) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (IsControl(b) || also.find(text[i]) != std::string_view::npos) {
            Hex(out, b);
        } else if (c1 && b == 0xc2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            Hex(out, b);
            Hex(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

std::string EscapedForMessage(std::string_view name) {
    return Escaped(name, "\\", false);
}

std::string ReportField(std::string_view text) {
    return Escaped(text, ";\\", true);
}

std::string TerminalSafe(std::string_view text) {
    // Most lines hold nothing to write differently: they are copied as they are.
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (IsControl(b) || b == 0xc2) return Escaped(text, "", true);
    }
    return std::string(text);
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

namespace {

Listing List(const std::string& dir, bool resultFiles) {
    Listing listing;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return listing;
    listing.opened = true;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!resultFiles) {
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st {};
                isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (!isDir) listing.names.emplace_back(name);
            continue;
        }
        if (e->d_type == DT_DIR) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            listing.skipped.emplace_back(name, std::string("cannot be read: ") + std::strerror(errno));
        } else if (S_ISDIR(st.st_mode)) {
            continue;
        } else if (S_ISLNK(st.st_mode)) {
            listing.skipped.emplace_back(name, "a symbolic link");
        } else if (!S_ISREG(st.st_mode)) {
            listing.skipped.emplace_back(name, "not a plain file");
        } else if (st.st_nlink != 1) {
            listing.skipped.emplace_back(name, "a file with more than one link");
        } else {
            listing.names.emplace_back(name);
        }
    }
    closedir(d);
    return listing;
}

}  // namespace

Listing ListPluginFolder(const std::string& dir) {
    return List(dir, false);
}

Listing ListResults(const std::string& dir) {
    return List(dir, true);
}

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

// Milliseconds left until the deadline (0 when it has passed), for poll.
int MillisLeft(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Up to size bytes from fd before the deadline (fewer at its end or when the deadline passed, which
// sets *overdue).
std::string ReadHeadUntil(int fd, std::size_t size, std::chrono::steady_clock::time_point end,
                          bool* overdue) {
    std::string head(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, MillisLeft(end));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            *overdue = true;
            break;
        }
        if (n < 0) break;
        ssize_t got = ReadRetry(fd, head.data() + have, size - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    head.resize(have);
    return head;
}

}  // namespace

PluginRun RunPlugin(const std::string& plugin, const std::string& resultFile, const LineSink& onLine,
                    std::chrono::milliseconds deadline) {
    PluginRun result;
    SpawnOptions options;
    options.captureStdout = true;  // standard input is /dev/null; standard error stays the runner's
    options.newSession = true;     // no terminal to read a password from; ended with all it started
    auto child = Spawn({plugin, resultFile}, options, &result.error);
    if (!child) return result;
    result.started = true;
    auto end = std::chrono::steady_clock::now() + deadline;
    LineCollector collector(onLine);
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

std::optional<std::string> AddressInFile(const std::string& path) {
    int fd = OpenRegular(path);
    if (fd < 0) return std::nullopt;
    std::string head = ReadUpTo(fd, kAddressProbe);
    std::optional<std::string> address;
    // The first line, read from the start.
    if (head.find("://") != std::string::npos) address = FirstLine(fd, std::move(head));
    close(fd);
    return address;
}

std::optional<std::string> AddressInArchive(const std::string& archive, std::chrono::milliseconds deadline,
                                            bool* overdue) {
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
        // An encrypted entry would have unzip ask for a password on /dev/tty: an empty one is given,
        // and in a session of its own it has no terminal to ask on.
        options.newSession = true;
        child = Spawn({"unzip", "-p", "-qq", "-P", "", "/proc/self/fd/" + std::to_string(fd), "*++sample.*"},
                      options);
    }
    // Other threads may start children meanwhile: the descriptor must not stay inheritable.
    close(fd);
    if (!child) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + deadline;
    bool late = false;
    std::optional<std::string> address;
    std::string head = ReadHeadUntil(child->stdoutFd(), kAddressProbe, end, &late);
    if (!late && head.find("://") != std::string::npos) {
        // The rest of the first line is bounded (kAddressLimit), and must come before the deadline too.
        std::string line = std::move(head);
        for (;;) {
            std::size_t have = line.size();
            std::string more = ReadHeadUntil(child->stdoutFd(), 4096, end, &late);
            line += more;
            if (late || more.empty() || line.find_first_of("\r\n", have) != std::string::npos ||
                line.size() > kAddressLimit)
                break;
        }
        if (!late) address = FirstLineOf(line);
    }
    if (overdue) *overdue = late;
    // Whatever else unzip would inflate is not wanted.
    child->Kill(SIGKILL);
    child->CloseStdout();
    child->Wait();
    return address;
}

std::string SampleAddress(const std::string& resultsDir, const Listing& results, const std::string& logName,
                          std::chrono::milliseconds unzipDeadline, const LineSink& warn) {
    std::string address;
    for (const auto& name : results.Matching(SamplePattern(logName, "sample.*"))) {
        if (HasControlCharacters(name)) continue;
        if (auto a = AddressInFile(resultsDir + name)) address = *a;
    }
    const std::string logSuffix = exchange::AgentLogName("");
    if (!logName.ends_with(logSuffix)) return address;
    std::string archive =
        resultsDir + exchange::ArchiveName(logName.substr(0, logName.size() - logSuffix.size()));
    bool overdue = false;
    if (auto a = AddressInArchive(archive, unzipDeadline, &overdue)) address = *a;
    if (overdue && warn)
        warn("unzip on \"" + EscapedForMessage(archive) + "\" did not end within " +
             SecondsText(unzipDeadline) + " and was ended: no address taken from it");
    return address;
}

std::string ReportPrefix(std::string_view md5, int64_t logTime, std::string_view address) {
    std::string out = ReportField(md5);
    out += ';';
    out += FormatUtc(kDateMask, logTime);
    out += ';';
    out += ReportField(address);
    out += ';';
    return out;
}

void Run(const std::string& ownDir, const std::vector<std::string>& args, const LineSink& emit,
         const LineSink& warn, const RunOptions& runOptions) {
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

    emit("# RESULTSPATH = " + TerminalSafe(resultsDir));
    emit("# RESULTFILE = " + TerminalSafe(beginning));

    // The directory is read once: nothing here writes into it, so one listing serves every step.
    Listing results = ListResults(resultsDir);
    if (!results.opened) {
        emit("");
        emit("No results available!");
        emit("");
        return;
    }

    LoopOptions options;
    options.resultsDir = resultsDir;
    options.logPattern = beginning + "*" + std::string(exchange::kAgentLog);
    options.plugins = std::move(plugins);
    options.program = "postsandock";
    options.jobs = runOptions.jobs;
    options.deadlines = runOptions.deadlines;
    std::string prefix;
    LoopCallbacks callbacks;
    callbacks.onSample = [&](const SampleEntry& sample, const SampleFacts& facts) {
        if (facts.hasFindings)
            prefix = ReportPrefix(exchange::Md5OfResultName(sample.log), facts.logTime, facts.address);
    };
    callbacks.onFinding = [&](std::size_t, std::string_view line) {
        std::string out = prefix;
        out += TerminalSafe(line);
        emit(out);
    };
    callbacks.warn = warn;
    // Pointed at results_directory instead of a run's folder: say where the results are.
    if (results.Matching(options.logPattern).empty())
        for (const auto& line : WhereResultsLie(resultsDir, RunFoldersBelow(resultsDir)))
            warn("postsandock: " + line);
    RunSampleLoop(options, results, callbacks);
}

}  // namespace sandock::postproc
