#include "sandock/postproc/sample_address.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_pipe.h"
#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/postproc/report_text.h"
#include "sandock/process.h"
#include "sandock/text.h"

namespace sandock::postproc {
namespace {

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

// unzip writing the first "*++sample.*" entry of the archive to a pipe, or nothing when it cannot start.
std::optional<Child> StartUnzipOfCopy(const std::string& archive) {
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
        if (auto started =
                Spawn({"unzip", "-p", "-qq", "-P", "", "/proc/self/fd/" + std::to_string(fd), "*++sample.*"},
                      options))
            child.emplace(*std::move(started));  // one that cannot start leaves the copy unread
    }
    // Other threads may start children meanwhile: the descriptor must not stay inheritable.
    close(fd);
    return child;
}

}  // namespace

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
    std::optional<Child> child = StartUnzipOfCopy(archive);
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

bool ReadSampleCopy(const std::string& resultsDir, const Listing& results, const std::string& logName,
                    std::chrono::milliseconds deadline, const std::function<void(std::string_view)>& sink,
                    bool* overdue) {
    if (overdue) *overdue = false;
    char buf[65536];
    const std::string logSuffix = exchange::AgentLogName("");
    if (logName.ends_with(logSuffix)) {
        std::string archive =
            resultsDir + exchange::ArchiveName(logName.substr(0, logName.size() - logSuffix.size()));
        if (std::optional<Child> child = StartUnzipOfCopy(archive)) {
            auto end = std::chrono::steady_clock::now() + deadline;
            bool any = false, late = false;
            for (;;) {
                pollfd p{child->stdoutFd(), POLLIN, 0};
                int n = poll(&p, 1, MillisLeft(end));
                if (n < 0 && errno == EINTR) continue;
                if (n == 0) late = true;
                if (n <= 0) break;
                ssize_t got = ReadRetry(child->stdoutFd(), buf, sizeof buf);
                if (got <= 0) break;
                any = true;
                sink(std::string_view(buf, static_cast<std::size_t>(got)));
            }
            if (late) child->Kill(SIGKILL);
            child->CloseStdout();
            int status = child->Wait();
            if (overdue) *overdue = late;
            // A damaged or encrypted entry ends unzip with a failure; no entry at all (no output and a
            // failure) leaves the copy filed unpacked, when there is one.
            const bool whole = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (whole || any || late) return whole;
        }
    }
    for (const auto& name : results.Matching(SamplePattern(logName, "sample.*"))) {
        if (HasControlCharacters(name)) continue;
        int fd = OpenRegular(resultsDir + name);
        if (fd < 0) continue;
        ssize_t got;
        while ((got = ReadRetry(fd, buf, sizeof buf)) > 0)
            sink(std::string_view(buf, static_cast<std::size_t>(got)));
        close(fd);
        return got == 0;
    }
    return false;
}

}  // namespace sandock::postproc
