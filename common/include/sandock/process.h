// Starting programs: argument vectors without a shell, PATH lookup, exec failures reported as values; and
// the Researcher's own command texts run as shell scripts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/io_result.h"

namespace sandock {

// A resource limit (RLIMIT_FSIZE, RLIMIT_CORE, ...) the child starts under, soft and hard alike.
struct ResourceLimit {
    int resource;
    uint64_t value;  // RLIM_INFINITY: unlimited
};

// A descriptor of the caller's that the child finds open as `number` (the caller keeps and closes fd).
struct PassedDescriptor {
    int fd;
    int number;
};

struct SpawnOptions {
    std::string cwd;               // empty: the caller's current directory
    bool newProcessGroup = false;  // the child leads its own group (so the whole group can be killed)
    // The child leads a new session, without a controlling terminal: it cannot open /dev/tty, and it
    // and all it starts can be ended as one group (Child::Kill). Implies its own process group.
    bool newSession = false;
    bool captureStdout = false;  // Child::stdoutFd reads the child's standard output
    bool nullStdin = true;       // standard input from /dev/null
    bool nullStdout = false;     // discard standard output (and error)
    bool nullStderr = false;     // discard standard error (whatever becomes of standard output)
    int stderrFd = -1;           // standard error into this descriptor (the caller keeps and closes it)
    bool detach = false;         // double fork into a new session; the caller never waits for it
    // In force before the program runs its first instruction: it is started through util-linux's
    // `prlimit`, which sets them on itself and executes it (posix_spawn has no attribute for them, and
    // set on the child afterwards they would leave a window). Never above the caller's own hard limit.
    // A program that cannot be executed then ends with status 126 or 127 instead of a failure here.
    std::vector<ResourceLimit> limits;
    // Put in place after the standard streams above, so they may replace 0, 1 or 2. When any are
    // given, they are all the child gets from 3 on: every other one is closed, whether close-on-exec
    // or not (without, it gets what is not close-on-exec, as a Researcher's script may want). Not with
    // detach.
    std::vector<PassedDescriptor> descriptors;
};

class Child {
  public:
    Child() = default;
    Child(pid_t pid, int stdoutFd, bool group) : pid_(pid), stdoutFd_(stdoutFd), group_(group) {}
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdoutFd() const { return stdoutFd_; }
    bool running();  // false once it has ended (reaps it)
    // Waits for the end; returns the raw wait status (or -1).
    int Wait();
    // The raw wait status once the child has been reaped (by Wait or running()), else empty.
    std::optional<int> ReapedStatus() const { return reaped_ ? std::optional<int>(status_) : std::nullopt; }
    // Sends a signal to the child, or to its whole group when it leads one.
    void Kill(int signal);
    void CloseStdout();

  private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    bool group_ = false;
    bool reaped_ = false;
    int status_ = -1;
};

// Starts argv[0] (searched in PATH when it has no "/") with posix_spawn (no copy of the caller's memory,
// safe from several threads; every descriptor the caller made is close-on-exec). Empty when the program
// could not be started (not found, not executable, exec failed): a failure that says why.
IoResult<Child> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
// Starts and waits; true when the program could be started.
[[nodiscard]] bool RunAndWait(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Full path of a program found in PATH (or the name itself when it contains "/"), "" when not found.
std::string FindInPath(const std::string& name);
// The directory of the running program, with a final "/" (where its peers and plug-ins lie); empty when
// it cannot be found.
std::string ProgramDirectory();

}  // namespace sandock
