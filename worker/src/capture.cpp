#include "sandock/worker/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sandock/fs.h"
#include "sandock/process.h"
#include "sandock/worker_instance.h"

namespace sandock::worker {

std::string CaptureFolder(const std::string& resultsDirectory, int64_t instancePort) {
    if (instancePort == kDefaultInstancePort) return resultsDirectory + "capture/";
    return resultsDirectory + "capture-" + std::to_string(instancePort) + "/";
}

namespace {

constexpr int kStepMs = 100;
constexpr int kListenWaitMs = 10000;    // tcpdump says "listening on" within this on a loaded machine
constexpr int kStopWaitMs = 10000;      // tcpdump ends within this after SIGTERM
constexpr int kListingWaitMs = 600000;  // the listing of a capture at its size limit
constexpr int kGuardTermSteps = 50;     // the guard's grace for tcpdump after SIGTERM, in kStepMs
constexpr int kGuardExitLimitHit = 128 + SIGXFSZ;

std::string ErrnoText() {
    return std::strerror(errno);
}

// Up to max bytes of a file; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, size_t max, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text->assign(max, '\0');
    ssize_t n = ::read(fd, text->data(), max);
    ::close(fd);
    text->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
}

// What tcpdump said about its failure: its last "tcpdump: " line (the next one only repeats the cause
// in system terms), else its last line; on one line.
std::string Complaint(const std::string& path) {
    std::string text;
    if (!ReadSmallFile(path, 65536, &text)) return "";
    std::string chosen, last;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        last = line;
        if (line.rfind("tcpdump: ", 0) == 0) chosen = line.substr(9);
    }
    std::string out = chosen.empty() ? last : chosen;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

int EncodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) > 125 ? 125 : WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

void SetLimit(int resource, uint64_t value) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    (void)::setrlimit(resource, &limit);  // in the child before exec: nothing to report to
}

// Puts fds on 0, 1, 2 (and 3 when given) and closes everything else: the child must not hold the
// worker's instance port or exchange files.
void ArrangeDescriptors(int in, int out, int err, int extra) {
    int fds[4] = {in, out, err, extra};
    // Lift them above 3 first so that no dup2 overwrites one still needed.
    for (int& fd : fds) {
        if (fd >= 0) fd = ::fcntl(fd, F_DUPFD, 10);
    }
    for (int i = 0; i < 4; ++i) {
        if (fds[i] >= 0) ::dup2(fds[i], i);
    }
    ::close_range(extra >= 0 ? 4 : 3, ~0U, 0);
}

// The guard: a process of its own between the worker and tcpdump. It ends tcpdump as soon as the
// control pipe (fd 3) closes, whether the worker closed it or died; tcpdump started as root drops to its
// own user, and with it any parent-death signal, so only a watcher can be sure it ends. Exits with
// tcpdump's status (128 + signal for a signal).
[[noreturn]] void RunGuard(const std::vector<std::string>& argv, uint64_t limit) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    pid_t tcpdump = ::fork();
    if (tcpdump == 0) {
        ::close(3);
        SetLimit(RLIMIT_FSIZE, limit);  // past it the write fails and SIGXFSZ ends tcpdump
        SetLimit(RLIMIT_CORE, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::dprintf(2, "tcpdump could not be started: %s\n", std::strerror(errno));
        ::_exit(125);
    }
    if (tcpdump < 0) ::_exit(125);
    int status = 0;
    for (;;) {
        pollfd control{3, POLLIN, 0};
        int ready = ::poll(&control, 1, kStepMs);
        if (::waitpid(tcpdump, &status, WNOHANG) == tcpdump) ::_exit(EncodeStatus(status));
        if (ready > 0) break;  // closed: the worker is done with the capture, or gone
    }
    ::kill(tcpdump, SIGTERM);
    for (int i = 0; i < kGuardTermSteps; ++i) {
        if (::waitpid(tcpdump, &status, WNOHANG) == tcpdump) ::_exit(EncodeStatus(status));
        ::usleep(kStepMs * 1000);
    }
    ::kill(tcpdump, SIGKILL);
    ::waitpid(tcpdump, &status, 0);
    ::_exit(EncodeStatus(status));
}

}  // namespace

uint64_t CaptureMaxBytes() {
    const char* text = std::getenv("SANDOCK_CAPTURE_MAX_BYTES");
    if (!text || !*text) return kDefaultCaptureMaxBytes;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0 ? value : kDefaultCaptureMaxBytes;
}

HostCapture::HostCapture(LogFn log, SleepFn sleep) : log_(std::move(log)), sleep_(std::move(sleep)) {}

HostCapture::~HostCapture() {
    Discard();
}

void HostCapture::Start(const std::string& interface, const std::string& workDir) {
    Discard();
    interface_ = interface;
    workDir_ = workDir;
    raw_ = workDir_ + "capture.pcap";
    errors_ = workDir_ + "tcpdump.err";
    auto fail = [&](const std::string& cause) {
        log_("    Capture on " + interface_ + " could not be started (" + cause + "), analysing without it");
    };
    if (::mkdir(workDir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrnoText() + ": " + workDir_);
    // Left by a killed run: its capture was never filed and its analysis runs again.
    for (const std::string& name : ListDirectory(workDir_).value_or({})) {
        if (IoStatus removed = RemoveTree(workDir_ + name); !removed)
            return fail(removed.cause() + ": " + workDir_ + name);
    }
    const std::string program = FindInPath("tcpdump");
    if (program.empty()) return fail("tcpdump not found in PATH");

    // tcpdump writes to descriptors opened here: started as root it drops to its own user, which could
    // not open a file in this folder.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int raw = ::open(raw_.c_str(), flags, 0600);
    if (raw < 0) return fail(ErrnoText() + ": " + raw_);
    int err = ::open(errors_.c_str(), flags, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int control[2] = {-1, -1};
    if (err < 0 || null < 0 || ::pipe2(control, O_CLOEXEC) != 0) {
        std::string cause = ErrnoText();
        for (int fd : {raw, err, null}) {
            if (fd >= 0) ::close(fd);
        }
        return fail(cause);
    }
    const std::vector<std::string> argv = {program, "-n", "-i", interface_, "-U", "-w", "-"};
    const uint64_t limit = CaptureMaxBytes();
    pid_t guard = ::fork();
    if (guard == 0) {
        ::setpgid(0, 0);
        ArrangeDescriptors(null, raw, err, control[0]);
        RunGuard(argv, limit);
    }
    const int forkErrno = errno;
    for (int fd : {raw, err, null, control[0]}) ::close(fd);
    if (guard < 0) {
        ::close(control[1]);
        errno = forkErrno;
        return fail(ErrnoText());
    }
    ::setpgid(guard, guard);  // also done by the child; whichever comes first
    guard_ = guard;
    control_ = control[1];

    // The VM starts only once tcpdump listens (or has given up).
    for (int waited = 0; waited < kListenWaitMs; waited += kStepMs) {
        int status = 0;
        if (::waitpid(guard_, &status, WNOHANG) == guard_) {
            guard_ = -1;
            ::close(control_);
            control_ = -1;
            std::string cause = Complaint(errors_);
            (void)RemoveFile(raw_);  // empty, of no use
            return fail(cause.empty() ? "tcpdump ended at once" : cause);
        }
        std::string text;
        if (ReadSmallFile(errors_, 65536, &text) && text.find("listening on") != std::string::npos) break;
        sleep_(kStepMs);
    }
    captured_ = true;
}

void HostCapture::Stop() {
    if (guard_ <= 0) return;
    int status = 0;
    bool endedEarly = ::waitpid(guard_, &status, WNOHANG) == guard_;
    if (!endedEarly) {
        ::close(control_);
        control_ = -1;
        bool ended = false;
        for (int waited = 0; waited < kStopWaitMs && !ended; waited += kStepMs) {
            ended = ::waitpid(guard_, &status, WNOHANG) == guard_;
            if (!ended) sleep_(kStepMs);
        }
        if (!ended) {
            ::kill(-guard_, SIGKILL);
            (void)::waitpid(guard_, &status, 0);
            log_("    Capture on " + interface_ + " did not end in time and was killed");
        }
    }
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    guard_ = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    const uint64_t limit = CaptureMaxBytes();
    const int64_t size = FileSize(raw_);
    if (code == kGuardExitLimitHit || (size >= 0 && static_cast<uint64_t>(size) >= limit)) {
        log_("    Capture reached its size limit of " + std::to_string(limit) +
             " bytes, later packets are missing: " + interface_);
    } else if (endedEarly) {
        std::string cause = Complaint(errors_);
        log_("    Capture on " + interface_ + " ended early (" + (cause.empty() ? "no reason given" : cause) +
             ")");
    }
}

bool HostCapture::WriteListing(const std::string& listing) {
    int in = ::open(raw_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int out = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string program = FindInPath("tcpdump");
    auto fail = [&](const std::string& cause) {
        for (int fd : {in, out, null}) {
            if (fd >= 0) ::close(fd);
        }
        log_("    Capture listing could not be written (" + cause + "): " + listing);
        return false;
    };
    if (in < 0 || out < 0 || null < 0) return fail(ErrnoText());
    if (program.empty()) return fail("tcpdump not found in PATH");
    // The listing of a full capture is a few times its size at most; the limit keeps a runaway bounded.
    const uint64_t limit = CaptureMaxBytes() * 4 + (uint64_t{1} << 20);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ArrangeDescriptors(in, out, null, -1);
        SetLimit(RLIMIT_FSIZE, limit);
        SetLimit(RLIMIT_CORE, 0);
        const char* args[] = {program.c_str(), "-n", "-r", "-", nullptr};
        ::execv(args[0], const_cast<char* const*>(args));
        ::_exit(125);
    }
    const int forkErrno = errno;
    for (int fd : {in, out, null}) ::close(fd);
    in = out = null = -1;
    if (pid < 0) {
        errno = forkErrno;
        return fail(ErrnoText());
    }
    int status = 0;
    for (int waited = 0;; waited += kStepMs) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (waited >= kListingWaitMs) {
            ::kill(-pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            log_("    Capture listing took too long and was cut: " + listing);
            break;
        }
        sleep_(kStepMs);
    }
    // tcpdump complains (status 1) about a last packet cut at the size limit; what it printed stands.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return fail("tcpdump could not be started");
    return true;
}

bool HostCapture::Deliver(const std::string& dir, const std::string& prefix) {
    Stop();
    const std::string rawName = prefix + "++" + kHostCaptureEntry;
    const std::string listingName = prefix + "++" + kHostCaptureListing;
    // Only the Researcher writes these names: whatever the guest sent under them goes.
    for (const std::string& name : {rawName, listingName}) {
        if (IoStatus removed = RemoveTree(dir + name); !removed)
            log_("    Could not be deleted (" + removed.cause() + "): " + dir + name);
    }
    if (!captured_ || !IsRegularFile(raw_)) {
        Discard();
        return false;
    }
    const std::string listing = workDir_ + "capture.txt";
    const bool listed = WriteListing(listing);
    const IoStatus delivered = MoveFile(raw_, dir + rawName);
    if (!delivered)
        log_("    Capture could not be moved to the FTP-path (" + delivered.cause() + "): " + raw_);
    if (listed) {
        if (IoStatus moved = MoveFile(listing, dir + listingName); !moved)
            log_("    Capture listing could not be moved to the FTP-path (" + moved.cause() +
                 "): " + listing);
    }
    Discard();
    return static_cast<bool>(delivered);
}

void HostCapture::Discard() {
    Stop();
    captured_ = false;
    if (workDir_.empty()) return;
    for (const std::string& path : {raw_, errors_, workDir_ + "capture.txt"}) {
        if (IoStatus removed = RemoveFile(path); !removed)
            log_("    Could not be deleted (" + removed.cause() + "): " + path);
    }
}

}  // namespace sandock::worker
