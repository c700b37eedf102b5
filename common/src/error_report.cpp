/*
 * Installs handlers for fatal signals that write a short crash report into up to four preset files
 * and then end the process with status 0. InstallErrorReport copies the report paths into fixed
 * buffers, sets up an alternate stack and registers Handler for each signal in kSignals.
 * SetErrorStep records the module and line that a later report names. Handler builds its text in a
 * stack buffer without allocating.
 */
#include "sandock/error_report.h"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "sandock/fs.h"

namespace sandock {
namespace {

// Everything the handler touches is prepared beforehand: no allocation inside a fatal signal.
constexpr int kMaxPaths = 4;
constexpr size_t kPathMax = 4096;
// Paths beyond the fourth, or of 4096 bytes or more, are dropped by InstallErrorReport.
char gPaths[kMaxPaths][kPathMax];
int gPathCount = 0;
// Marked volatile so the handler reads the values last stored by SetErrorStep.
const char* volatile gModule = "main";
volatile int gLine = 0;
char gAltStack[64 * 1024];

const int kSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGSYS, SIGILL};

const char* SignalName(int sig) {
    switch (sig) {
        case SIGFPE:
            return "SIGFPE (arithmetic fault)";
        case SIGSEGV:
            return "SIGSEGV (invalid memory access)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGABRT:
            return "SIGABRT (abort)";
        case SIGTRAP:
            return "SIGTRAP (trap)";
        case SIGSYS:
            return "SIGSYS (bad system call)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
        default:
            return "fatal signal";
    }
}

// Both appends stop silently at 8192 bytes, so an overlong report is cut short instead of
// overflowing.
struct Buffer {
    char data[8192];
    size_t len = 0;
    void Add(const char* s) {
        while (*s && len < sizeof data) data[len++] = *s++;
    }
    // Digits are collected least significant first and copied back in reverse: 305 is stored as
    // "503" and written as "305". The do-while writes "0" for zero.
    void AddNumber(uintmax_t v) {
        char tmp[32];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
    }
};

// On x86-64 and i386 this is the saved instruction pointer from the context; elsewhere, or without
// a context, it falls back to si_addr.
uintptr_t FaultAddress(siginfo_t* info, void* context) {
    (void)context;
#if defined(__x86_64__)
    if (context) return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    if (context) return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#endif
    return reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
}

void Handler(int sig, siginfo_t* info, void* context) {
    Buffer b;
    b.Add("ErrorAddress(): ");
    b.AddNumber(FaultAddress(info, context));
    b.Add("\nErrorCode(): ");
    b.AddNumber(static_cast<uintmax_t>(sig));
    b.Add("\nErrorFile(): ");
    b.Add(gModule);
    b.Add("\nErrorLine(): ");
    b.AddNumber(static_cast<uintmax_t>(gLine < 0 ? 0 : gLine));
    b.Add("\nErrorMessage(): ");
    b.Add(SignalName(sig));
    b.Add("\nActualThreadLine: 0\n");
    for (int i = 0; i < gPathCount; ++i) {
        // O_TRUNC replaces any older report, and O_NOFOLLOW refuses a symbolic link at the report
        // path.
        int fd = open(gPaths[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) continue;
        (void)WriteAll(fd, std::string_view(b.data, b.len));  // nobody is left to tell about a failure
        close(fd);
    }
    _exit(0);
}

}  // namespace

void SetErrorStep(const char* module, int line) {
    gModule = module;
    gLine = line;
}

void InstallErrorReport(const std::vector<std::string>& reportPaths) {
    gPathCount = 0;
    for (const std::string& p : reportPaths) {
        // Copying size + 1 bytes includes the terminator, which fits only because the size is
        // below kPathMax.
        if (gPathCount == kMaxPaths || p.size() >= kPathMax) continue;
        std::memcpy(gPaths[gPathCount], p.c_str(), p.size() + 1);
        ++gPathCount;
    }
    // A stack overflow must still reach the handler.
    stack_t ss{};
    ss.ss_sp = gAltStack;
    ss.ss_size = sizeof gAltStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    // SA_ONSTACK runs the handler on gAltStack, and SA_RESETHAND restores the default action, so a
    // fault inside the handler is not caught again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace sandock
