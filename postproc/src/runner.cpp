#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "sandock/process.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"
#include "sandock/version.h"

namespace postproc {
namespace {

using sandock::ReplaceAll;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Opens a file for reading only when it is a regular file (a FIFO would block the open or the read).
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

ssize_t ReadRetry(int fd, char* buf, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A private directory for extracted sample copies, created exclusively (mode 0700).
std::optional<std::string> MakePrivateDir() {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    if (base.back() != '/') base += '/';
    std::string tmpl = base + "postsandock.XXXXXX";
    if (!mkdtemp(tmpl.data())) return std::nullopt;
    return tmpl;
}

void RemoveTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

std::string TrimBlanks(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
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
    constexpr std::string_view kLog = "sandock.log2";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = logName.find(kLog, pos);
        if (at == std::string_view::npos) break;
        out += LiteralPattern(logName.substr(pos, at - pos));
        out += wildcard;
        pos = at + kLog.size();
    }
    out += LiteralPattern(logName.substr(pos));
    return out;
}

std::vector<std::string> Listing::Matching(const std::string& pattern) const {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) out.push_back(name);
    }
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

void LineCollector::Feed(std::string_view data) {
    for (;;) {
        std::size_t lf = data.find('\n');
        if (lf == std::string_view::npos) break;
        if (partial_.empty()) {
            Emit(data.substr(0, lf));
        } else {
            partial_.append(data.substr(0, lf));
            Emit(partial_);
            partial_.clear();
        }
        data.remove_prefix(lf + 1);
    }
    partial_.append(data);
}

void LineCollector::Finish() {
    if (!partial_.empty()) Emit(partial_);
    partial_.clear();
}

void LineCollector::Emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimBlanks(line).empty()) return;
    lines_->emplace_back(line);
}

bool RunPlugin(const std::string& plugin, const std::string& resultFile, std::vector<std::string>* lines) {
    sandock::SpawnOptions options;
    options.captureStdout = true;  // standard input is /dev/null; standard error stays the runner's
    auto child = sandock::Spawn({plugin, resultFile}, options);
    if (!child) return false;
    LineCollector collector(lines);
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
    char head[20];
    std::size_t have = 0;
    while (have < sizeof head) {
        ssize_t n = ReadRetry(fd, head + have, sizeof head - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (std::string_view(head, have).find("://") == std::string_view::npos) {
        close(fd);
        return std::nullopt;
    }
    // The first line, read from the start: up to LF or CR (a CR LF line end leaves no CR behind).
    std::string line;
    bool done = false;
    off_t offset = 0;
    char buf[4096];
    while (!done) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += n;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        std::size_t end = chunk.find_first_of("\r\n");
        if (end != std::string_view::npos) {
            chunk = chunk.substr(0, end);
            done = true;
        }
        line.append(chunk);
    }
    close(fd);
    return line;
}

bool ExtractSampleCopies(const std::string& archive, const std::string& dir) {
    // unzip expands wildcards in the archive's name and reads a leading "-" as an option; a link with a
    // plain name in the private directory keeps the guest-made name away from it.
    std::string link = dir + "/archive.zip";
    std::string target = archive;
    if (!target.empty() && target[0] != '/') {
        std::error_code ec;
        target = std::filesystem::absolute(target, ec).string();
    }
    if (symlink(target.c_str(), link.c_str()) != 0) return false;
    std::string outDir = dir + "/copies";
    sandock::SpawnOptions options;
    options.nullStdout = true;  // unzip's messages are of no use in the report
    bool started = sandock::RunAndWait({"unzip", "-o", "-qq", link, "*++sample*", "-d", outDir}, options);
    unlink(link.c_str());
    return started;
}

std::string Md5Of(std::string_view logName) {
    return std::string(logName.substr(0, logName.find("++")));
}

void Run(const std::string& ownDir, const std::vector<std::string>& args,
         const std::function<void(std::string_view)>& emit) {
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

    std::vector<std::string> findings;
    for (const auto& log : results.Matching(beginning + "*sandock.log2")) {
        findings.clear();
        std::vector<std::string> files = results.Matching(SamplePattern(log, "*.*"));
        for (const auto& plugin : plugins) {
            for (const auto& file : files) RunPlugin(plugin, resultsDir + file, &findings);
        }
        if (findings.empty()) continue;

        // The address of a web-address sample, from its copy: one filed unpacked in the results
        // directory, or (taking precedence, as the later one) the copy packed into the archive.
        std::string address;
        std::string samplePattern = SamplePattern(log, "sample.*");
        for (const auto& name : results.Matching(samplePattern)) {
            if (auto a = AddressInFile(resultsDir + name)) address = *a;
        }
        std::string archive = resultsDir + ReplaceAll(log, "++sandock.log2", ".zip");
        struct stat st {};
        if (stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto dir = MakePrivateDir()) {
                if (ExtractSampleCopies(archive, *dir)) {
                    std::string copies = *dir + "/copies/";
                    Listing extracted = ListDirectory(copies);
                    for (const auto& name : extracted.Matching(samplePattern)) {
                        if (auto a = AddressInFile(copies + name)) address = *a;
                    }
                }
                RemoveTree(*dir);
            }
        }

        struct stat logStat {};
        int64_t mtime = stat((resultsDir + log).c_str(), &logStat) == 0 ? logStat.st_mtime : 0;
        std::string prefix = Md5Of(log) + ";" + sandock::FormatUtc(kDateMask, mtime) + ";" + address + ";";
        for (const auto& finding : findings) emit(prefix + finding);
    }
}

}  // namespace postproc
