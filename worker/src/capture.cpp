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
// The guard is the worker program itself, as it is running (also after an update replaced its file).
constexpr char kWorkerProgram[] = "/proc/self/exe";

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

// Where tcpdump writes (and nothing above): past the limit the write fails and SIGXFSZ ends it.
std::vector<ResourceLimit> CaptureLimits(uint64_t fileSize) {
    return {{RLIMIT_FSIZE, fileSize}, {RLIMIT_CORE, 0}};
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

// The guard: a process of its own between the worker and tcpdump, the worker program itself started
// again (so it is always the worker's own version, found without PATH). It ends tcpdump as soon as the
// control pipe (fd 3) closes, whether the worker closed it or died; tcpdump started as root drops to
// its own user, and with it any parent-death signal, so only a watcher can be sure it ends. Exits with
// tcpdump's status (128 + signal for a signal).
int CaptureGuardMain(int argc, char** argv) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    char* end = nullptr;
    const uint64_t limit = argc > 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (argc < 4 || *end != '\0' || limit == 0) {
        std::fprintf(stderr, "%s is the worker's own capture guard\n", kCaptureGuardArgument);
        return 125;
    }
    // The guard's 1 and 2 (the capture, its errors) are tcpdump's, and nothing else: not the control pipe.
    auto tcpdump = Spawn(std::vector<std::string>(argv + 3, argv + argc),
                         {.limits = CaptureLimits(limit), .descriptors = {{1, 1}, {2, 2}}});
    if (!tcpdump) {
        std::fprintf(stderr, "tcpdump could not be started: %s\n", tcpdump.cause().c_str());
        return 125;
    }
    auto ended = [&tcpdump] { return !tcpdump->running(); };
    auto endStatus = [&tcpdump] { return EncodeStatus(tcpdump->ReapedStatus().value_or(-1)); };
    for (;;) {
        pollfd control{3, POLLIN, 0};
        int ready = ::poll(&control, 1, kStepMs);
        if (ended()) return endStatus();
        if (ready > 0) break;  // closed: the worker is done with the capture, or gone
    }
    tcpdump->Kill(SIGTERM);
    for (int i = 0; i < kGuardTermSteps; ++i) {
        if (ended()) return endStatus();
        ::usleep(kStepMs * 1000);
    }
    tcpdump->Kill(SIGKILL);
    tcpdump->Wait();
    return endStatus();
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
    int control[2] = {-1, -1};
    if (err < 0 || ::pipe2(control, O_CLOEXEC) != 0) {
        std::string cause = ErrnoText();
        for (int fd : {raw, err}) {
            if (fd >= 0) ::close(fd);
        }
        return fail(cause);
    }
    // In a group of its own, so that a guard that does not end is killed with its tcpdump.
    auto guard = Spawn({kWorkerProgram, kCaptureGuardArgument, std::to_string(CaptureMaxBytes()), program,
                        "-n", "-i", interface_, "-U", "-w", "-"},
                       {.newProcessGroup = true, .descriptors = {{raw, 1}, {err, 2}, {control[0], 3}}});
    for (int fd : {raw, err, control[0]}) ::close(fd);
    if (!guard) {
        ::close(control[1]);
        return fail(guard.cause());
    }
    guard_ = std::move(*guard);
    control_ = control[1];

    // The VM starts only once tcpdump listens (or has given up).
    for (int waited = 0; waited < kListenWaitMs; waited += kStepMs) {
        if (!guard_.running()) {
            guard_ = Child();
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
    if (!running()) return;
    const bool endedEarly = !guard_.running();
    if (!endedEarly) {
        ::close(control_);
        control_ = -1;
        bool ended = false;
        for (int waited = 0; waited < kStopWaitMs && !ended; waited += kStepMs) {
            ended = !guard_.running();
            if (!ended) sleep_(kStepMs);
        }
        if (!ended) {
            guard_.Kill(SIGKILL);
            guard_.Wait();
            log_("    Capture on " + interface_ + " did not end in time and was killed");
        }
    }
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    const int status = guard_.ReapedStatus().value_or(-1);
    guard_ = Child();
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
    const std::string program = FindInPath("tcpdump");
    auto fail = [&](const std::string& cause) {
        for (int fd : {in, out}) {
            if (fd >= 0) ::close(fd);
        }
        log_("    Capture listing could not be written (" + cause + "): " + listing);
        return false;
    };
    if (in < 0 || out < 0) return fail(ErrnoText());
    if (program.empty()) return fail("tcpdump not found in PATH");
    // The listing of a full capture is a few times its size at most; the limit keeps a runaway bounded.
    const uint64_t limit = CaptureMaxBytes() * 4 + (uint64_t{1} << 20);
    auto child = Spawn({program, "-n", "-r", "-"}, {.newProcessGroup = true,
                                                    .nullStdin = false,
                                                    .nullStderr = true,
                                                    .limits = CaptureLimits(limit),
                                                    .descriptors = {{in, 0}, {out, 1}}});
    for (int fd : {in, out}) ::close(fd);
    in = out = -1;
    if (!child) return fail(child.cause());
    for (int waited = 0; child->running(); waited += kStepMs) {
        if (waited >= kListingWaitMs) {
            child->Kill(SIGKILL);
            child->Wait();
            log_("    Capture listing took too long and was cut: " + listing);
            break;
        }
        sleep_(kStepMs);
    }
    // tcpdump complains (status 1) about a last packet cut at the size limit; what it printed stands.
    // 126 and 127 are prlimit's: tcpdump itself could not be executed.
    const int status = child->ReapedStatus().value_or(-1);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126) return fail("tcpdump could not be started");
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
