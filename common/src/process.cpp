/*
 * Starts child programs and tracks them. Spawn resolves the program through FindInPath, checks the
 * passed descriptors and, when limits are set, wraps the command in prlimit via LimitedCommand. It
 * then either calls SpawnDirect, which uses posix_spawn, or, for a detached program, forks twice
 * and execs through ExecChild. The result is a Child that owns the read end of an optional stdout
 * pipe and caches the wait status once the process is reaped. Moving a Child hands over the pid
 * and the pipe and leaves the source with pid -1 and no pipe.
 */
#include "sandock/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sandock/fs.h"

namespace sandock {
namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    // access checks execute permission for the real user ID, and S_ISREG rejects directories,
    // which also carry an x bit.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const char* program, char* const* argv, const SpawnOptions& o, int errFd,
                            int outWrite) {
    // The signal disposition and mask inherited from the caller are reset, so the program starts
    // with defaults.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.newProcessGroup) setpgid(0, 0);
    if (o.nullStdin) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    // Standard descriptors are set in a fixed order so that later settings win: captured stdout
    // overrides nullStdout, nullStdout also silences stderr, and an explicit stderrFd is applied
    // last.
    if (outWrite >= 0) {
        dup2(outWrite, 1);
        close(outWrite);
    } else if (o.nullStdout) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
    }
    if (o.nullStderr) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
    }
    if (o.stderrFd >= 0) dup2(o.stderrFd, 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
        // A failed chdir or exec sends errno through errFd and exits with 127. A successful exec
        // closes errFd through its close-on-exec flag, so the parent reads end of file.
        int e = errno;
        (void)!write(errFd, &e, sizeof e);
        _exit(127);
    }
    execv(program, argv);
    int e = errno;
    (void)!write(errFd, &e, sizeof e);
    _exit(127);
}

// posix_spawn: the child does not get a copy of the caller's memory (a large caller starts children as
// cheaply as a small one), and it is safe while other threads start children too. The pipe's write
// end becomes the child's standard output; both ends are close-on-exec and are closed here.
std::optional<Child> SpawnDirect(const char* program, char* const* argv, const SpawnOptions& o,
                                 int outPipe[2], int* error) {
    // The passed descriptors go through copies above every number they are put at, so that putting one
    // in place never overwrites another still to be placed; the copies close with the rest.
    int firstClosed = 3;
    // For example, descriptors numbered 3 and 7 give firstClosed 8. The copies land at 8 or above
    // and are then put at 3 and 7; numbers 4 to 6 are closed, and everything from 8 up is closed.
    for (const PassedDescriptor& d : o.descriptors) firstClosed = std::max(firstClosed, d.number + 1);
    std::vector<int> copies;
    auto closeCopies = [&copies] {
        for (int fd : copies) close(fd);
    };
    for (const PassedDescriptor& d : o.descriptors) {
        int copy = fcntl(d.fd, F_DUPFD_CLOEXEC, firstClosed);
        if (copy < 0) {
            *error = errno;
            closeCopies();
            if (outPipe[1] >= 0) close(outPipe[1]);
            return std::nullopt;
        }
        copies.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
        *error = e;
        closeCopies();
        if (outPipe[1] >= 0) close(outPipe[1]);
        return std::nullopt;
    }
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        *error = e;
        closeCopies();
        if (outPipe[1] >= 0) close(outPipe[1]);
        return std::nullopt;
    }
    int e = 0;
    // Keeps the first failing step's error and lets later steps run without effect, so a single
    // check after all the steps decides whether to spawn.
    auto step = [&e](int r) {
        if (e == 0) e = r;
    };
    if (o.nullStdin) step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    if (outPipe[1] >= 0) {
        step(posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1));
    } else if (o.nullStdout) {
        step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_adddup2(&actions, 1, 2));
    }
    // These actions run in order in the child, so stderrFd, added after nullStderr, wins when both
    // are set.
    if (o.nullStderr) step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    if (o.stderrFd >= 0) step(posix_spawn_file_actions_adddup2(&actions, o.stderrFd, 2));
    // dup2 onto a different number leaves the target without close-on-exec, so the placed
    // descriptor survives the exec while its copy does not.
    for (size_t i = 0; i < copies.size(); ++i)
        step(posix_spawn_file_actions_adddup2(&actions, copies[i], o.descriptors[i].number));
    // The caller named the child's descriptors: nothing else reaches it, also not what a library
    // opened without close-on-exec.
    if (!o.descriptors.empty()) {
        for (int n = 3; n < firstClosed; ++n) {
            auto passed = [n](const PassedDescriptor& d) { return d.number == n; };
            if (std::none_of(o.descriptors.begin(), o.descriptors.end(), passed))
                step(posix_spawn_file_actions_addclose(&actions, n));
        }
        step(posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed));
    }
    if (!o.cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str()));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session also makes the child the leader of a new process group, which is why
    // newSession alone still marks the Child as a group.
    if (o.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (o.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own pid becomes its group id.
        step(posix_spawnattr_setpgroup(&attr, 0));
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // callers ignore it; the child gets the default back
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &defaults));
    step(posix_spawnattr_setflags(&attr, flags));
    pid_t pid = -1;
    if (e == 0) e = posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    closeCopies();
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (e != 0) {
        *error = e;
        return std::nullopt;
    }
    // From here the Child owns the pipe's read end; without capture it is -1.
    return Child(pid, outPipe[0], o.newProcessGroup || o.newSession);
}

// prlimit's option for each resource it sets.
struct LimitOption {
    int resource;
    const char* option;
};
constexpr LimitOption kLimitOptions[] = {
    {RLIMIT_AS, "--as"},         {RLIMIT_CORE, "--core"},   {RLIMIT_CPU, "--cpu"},
    {RLIMIT_DATA, "--data"},     {RLIMIT_FSIZE, "--fsize"}, {RLIMIT_MEMLOCK, "--memlock"},
    {RLIMIT_NOFILE, "--nofile"}, {RLIMIT_NPROC, "--nproc"}, {RLIMIT_STACK, "--stack"},
};

// The command that runs `program` with argv's arguments under the limits: prlimit sets them on itself
// and then executes the program, so they hold from its first instruction.
IoResult<std::vector<std::string>> LimitedCommand(const std::string& program,
                                                  const std::vector<std::string>& argv,
                                                  const std::vector<ResourceLimit>& limits) {
    // Looked up once per process, so a prlimit missing at the first call stays missing for all
    // later calls.
    static const std::string prlimit = FindInPath("prlimit");
    if (prlimit.empty()) return IoStatus::Failure("prlimit: not found or not executable");
    std::vector<std::string> command = {prlimit};
    for (const ResourceLimit& limit : limits) {
        const auto* known = std::find_if(std::begin(kLimitOptions), std::end(kLimitOptions),
                                         [&](const LimitOption& l) { return l.resource == limit.resource; });
        if (known == std::end(kLimitOptions))
            return IoStatus::Failure("resource limit " + std::to_string(limit.resource) + ": not supported");
        // Raising a hard limit needs privilege the caller may lack; lower is what a limit is for.
        rlim_t value = limit.value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(limit.value);
        rlimit own{};
        // For example, with a hard open-file limit of 4096, a request for 100000 becomes
        // "--nofile=4096". If getrlimit fails, the value is passed unchanged.
        if (getrlimit(limit.resource, &own) == 0 && value > own.rlim_max) value = own.rlim_max;
        command.push_back(std::string(known->option) + "=" +
                          (value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value)));
    }
    command.push_back("--");
    command.push_back(program);
    // argv[0] is left out because the resolved program takes its place after "--".
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return command;
}

}  // namespace

std::string FindInPath(const std::string& name) {
    if (name.empty()) return "";
    // A name containing a slash is not searched for; it is checked as given, relative to the
    // current directory when it is not absolute.
    if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
    const char* env = getenv("PATH");
    std::string path(env ? std::string_view(env) : std::string_view("/usr/local/bin:/usr/bin:/bin"));
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string_view dir = std::string_view(path).substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH element stands for the current directory: PATH "/a::/b" tries "/a/x",
        // "./x" and "/b/x" in that order.
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += name;
        if (IsExecutableFile(candidate)) return candidate;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), stdoutFd_(o.stdoutFd_), group_(o.group_), reaped_(o.reaped_), status_(o.status_) {
    // The source is left with no process and no pipe, so its destructor, Wait and Kill do nothing.
    o.pid_ = -1;
    o.stdoutFd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The pipe held before is closed; the process it tracked is neither waited for nor
        // signalled.
        CloseStdout();
        pid_ = o.pid_;
        stdoutFd_ = o.stdoutFd_;
        group_ = o.group_;
        reaped_ = o.reaped_;
        status_ = o.status_;
        o.pid_ = -1;
        o.stdoutFd_ = -1;
    }
    return *this;
}

Child::~Child() {
    // Destruction closes only the pipe. A process that was not waited for keeps running and stays
    // unreaped.
    CloseStdout();
}

void Child::CloseStdout() {
    if (stdoutFd_ >= 0) close(stdoutFd_);
    stdoutFd_ = -1;
}

bool Child::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    // ECHILD means there is nothing left to wait for, so the process is taken as gone with status
    // -1.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = r == pid_ ? st : -1;
        return false;
    }
    return true;
}

int Child::Wait() {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    // Any waitpid failure other than EINTR is recorded as status -1, and later calls return the
    // cached value.
    status_ = r == pid_ ? st : -1;
    return status_;
}

void Child::Kill(int signal) {
    if (pid_ <= 0) return;
    // With a group, the whole group gets the signal, including programs the child started. The pid
    // itself is also signalled unless it has already been reaped.
    if (group_) kill(-pid_, signal);
    if (!reaped_) kill(pid_, signal);
}

IoResult<Child> Spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
    if (argv.empty() || argv[0].empty()) return IoStatus::Failure("no program given");
    std::string program = FindInPath(argv[0]);
    if (program.empty()) return IoStatus::Failure(argv[0] + ": not found or not executable");
    std::vector<int> numbers;
    for (const PassedDescriptor& d : o.descriptors) {
        // Negative descriptors and negative numbers are rejected, as is a number used twice, since
        // one number can hold only one descriptor.
        if (d.fd < 0 || d.number < 0 || std::find(numbers.begin(), numbers.end(), d.number) != numbers.end())
            return IoStatus::Failure(argv[0] + ": passed descriptors need distinct numbers");
        numbers.push_back(d.number);
    }
    if (o.detach && !o.descriptors.empty())
        return IoStatus::Failure(argv[0] + ": descriptors are not passed to a detached program");

    std::vector<std::string> command;
    if (!o.limits.empty()) {
        auto limited = LimitedCommand(program, argv, o.limits);
        if (!limited) return IoStatus::Failure(argv[0] + ": " + limited.cause());
        command = std::move(*limited);
        // The file to execute becomes prlimit's path, while the argument list becomes prlimit's
        // whole command line.
        program = command[0];
    }
    const std::vector<std::string>& run = command.empty() ? argv : command;
    std::vector<char*> args;
    args.reserve(run.size() + 1);
    // These pointers point into run's strings, which stay alive and unchanged until the spawn
    // returns.
    for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    if (!o.detach) {
        int outPipe[2] = {-1, -1};
        if (o.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) return IoStatus::Errno("pipe");
        int spawnError = 0;
        auto child = SpawnDirect(program.c_str(), args.data(), o, outPipe, &spawnError);
        if (!child) {
            if (outPipe[0] >= 0) close(outPipe[0]);
            // spawnError carries the errno from posix_spawn or fcntl and is reported with its
            // text.
            return IoStatus::Failure(argv[0] + ": " + std::strerror(spawnError), spawnError);
        }
        return std::move(*child);
    }

    // Detached: a double fork, so that nobody has to wait for the program. Both children make only
    // async-signal-safe calls on what was made before the fork, so other threads (the GUI's) do no harm.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return IoStatus::Errno("pipe");
    int outPipe[2] = {-1, -1};
    if (o.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) {
        IoStatus failure = IoStatus::Errno("pipe");
        close(errPipe[0]);
        close(errPipe[1]);
        return failure;
    }

    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        if (outPipe[0] >= 0) close(outPipe[0]), close(outPipe[1]);
        return IoStatus::Errno("fork", e);
    }
    if (pid == 0) {
        if (o.detach) {
            // A grandchild in its own session: nobody waits for it, and it outlives the caller.
            setsid();
            pid_t g = fork();
            if (g < 0) {
                int e = errno;
                (void)!write(errPipe[1], &e, sizeof e);
                _exit(127);
            }
            if (g > 0) _exit(0);
        }
        if (outPipe[0] >= 0) close(outPipe[0]);
        ExecChild(program.c_str(), args.data(), o, errPipe[1], outPipe[1]);
    }
    close(errPipe[1]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (o.newProcessGroup && !o.detach) setpgid(pid, pid);  // no race with the child's own setpgid

    int childErr = 0;
    ssize_t n;
    do {
        // The grandchild keeps the write end until its exec. This read therefore blocks until the
        // exec closes it (0 bytes, success) or a failure writes an errno.
        n = read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);

    if (o.detach) {
        int st;
        // The intermediate child exits right after its fork, and waiting for it keeps it from
        // staying a zombie.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        if (!o.detach) {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        if (outPipe[0] >= 0) close(outPipe[0]);
        return IoStatus::Failure(argv[0] + ": " + std::strerror(childErr), childErr);
    }
    // The detached program's pid is not known here, so the Child has pid -1: Wait returns -1 and
    // Kill does nothing, but captured output can still be read.
    if (o.detach) return Child(-1, outPipe[0], false);
    return Child(pid, outPipe[0], o.newProcessGroup);
}

bool RunAndWait(const std::vector<std::string>& argv, const SpawnOptions& options) {
    auto child = Spawn(argv, options);
    if (!child) return false;
    // The result tells only whether the program started, not how it exited.
    child->Wait();
    return true;
}

std::string ProgramDirectory() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    // A result that fills the whole buffer may be truncated, so it counts as a failure and yields
    // an empty string.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "";
    path.resize(static_cast<std::size_t>(n));
    // The directory keeps its trailing slash: "/opt/app/bin/tool" gives "/opt/app/bin/".
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace sandock
