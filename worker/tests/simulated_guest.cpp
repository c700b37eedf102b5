/*
 * Sets up a throwaway environment for the real sandock-cpr worker and drives it: a temporary root
 * holding home, profile, exchange, results, sample and VM-state directories. A test fills it with
 * samples, writes a profile through WriteProfile (rendered from a ProfileSetup) or
 * UseExampleProfile, and runs the worker with RunWorker or with StartWorker then WaitWorker. It
 * then reads back the run log, the [status] values, the fake VM's invocation record and the
 * directories. The test steers the fake VM tooling through files under vm, and the destructor
 * kills any tracked worker and every process listed in that directory's PID files.
 */
#include "simulated_guest.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandock/profile.h"
#include "sandock/timefmt.h"
#include "sandock/worker/util.h"

#ifndef SANDOCK_CPR_PATH
#error "SANDOCK_CPR_PATH must name the sandock-cpr binary"
#endif
#ifndef SANDOCK_FAKE_DIR
#error "SANDOCK_FAKE_DIR must name the folder of the fake VBoxManage"
#endif

extern char** environ;

namespace sandock::simulated_guest {

namespace {

// Errors are ignored, including an existing directory, so repeated calls for the same path do no
// harm.
void Mkdir(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
}

// Keeps only words that parse fully as decimal numbers above 1, so "12 abc 1 7x 40" gives {12,
// 40}. This keeps 0 and 1 away from kill(-pid), which would signal the test's own process group or
// every process it may signal.
std::vector<pid_t> PidsIn(const std::string& file) {
    std::vector<pid_t> pids;
    std::istringstream in(ReadFile(file));
    std::string word;
    while (in >> word) {
        char* end = nullptr;
        long v = std::strtol(word.c_str(), &end, 10);
        if (end && *end == '\0' && v > 1) pids.push_back(static_cast<pid_t>(v));
    }
    return pids;
}

}  // namespace

TypeSetup BinType() {
    TypeSetup t;
    t.name = "bin";
    t.suffixes = {"bin"};
    return t;
}

std::string Md5(const std::string& content) {
    return Md5OfBytes(content);
}

// Runs the command through popen and reads its standard output to end of file in 4 KiB chunks.
// Standard error and the exit status are not captured. When popen fails, the result is empty.
std::string Capture(const std::string& shellCommand) {
    std::string out;
    FILE* p = ::popen(shellCommand.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& log,
                                           const std::vector<std::string>& expected) {
    // One cursor moves forward only, so each expected message must match a later log entry than
    // the one before. For the log {A,B,A}, the expected list {A,A} succeeds, and {B,B} fails. An
    // empty expected list always succeeds.
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        while (at < log.size() && log[at] != expected[i]) ++at;
        if (at == log.size()) {
            std::string all;
            for (const auto& l : log) all += "  [" + l + "]\n";
            return ::testing::AssertionFailure() << "missing (in order) \"" << expected[i] << "\" in log:\n"
                                                 << all;
        }
        // Stepping past the match stops one log entry from satisfying two equal expected messages.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

int Count(const std::vector<std::string>& log, const std::string& message) {
    return static_cast<int>(std::count(log.begin(), log.end(), message));
}

Sandbox::Sandbox() {
    // Every derived path ends in '/', and the string concatenations below depend on that.
    // StartWorker strips the slash from home again before setting HOME.
    root = dir_.path();
    home = root + "home/";
    profileDir = home + ".sandock/";
    ftp = root + "ftp/";
    results = root + "results/";
    samples = root + "samples/";
    vm = root + "vm/";
    for (const auto& d : {home, profileDir, ftp, results, samples, vm}) Mkdir(d);
    instancePort = FreePort();
    probeHost = "127.0.0.1:" + std::to_string(FreePort());
}

Sandbox::~Sandbox() {
    // kill with signal 0 only tests whether the process exists. A worker that is still alive is
    // killed and reaped, so it leaves no zombie.
    for (pid_t pid : workers_) {
        if (::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Everything the fake VM tooling started, by the PIDs it recorded.
    for (pid_t pid : PidsIn(vm + "proband.pids")) ::kill(-pid, SIGKILL);
    // Proband PIDs are killed as whole process groups through the negative PID, and helper PIDs
    // one by one.
    for (pid_t pid : PidsIn(vm + "helper.pids")) ::kill(pid, SIGKILL);
    // dummy.pids holds name and PID pairs. Reading stops at the first pair that does not parse.
    std::istringstream dummies(ReadFile(vm + "dummy.pids"));
    std::string name;
    pid_t pid;
    while (dummies >> name >> pid) ::kill(pid, SIGKILL);
}

std::string Sandbox::AddSample(const std::string& relative, const std::string& content) {
    std::string path = samples + relative;
    // The search starts after the sample root, so only directories below it are created. For
    // "sub/two.bin" the only mkdir is samples + "sub".
    for (size_t slash = path.find('/', samples.size()); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        Mkdir(path.substr(0, slash));
    }
    WriteFile(path, content);
    return path;
}

// Writes the sections in order: [version], [general], [cpr], [cpp], one [type-<name>] per type,
// then [status]. An empty ftpPath, resultsDirectory or samplesource falls back to the sandbox's
// directory. Bools are written as 0 or 1.
std::string Sandbox::Render(const ProfileSetup& s, const Sandbox& box) {
    std::ostringstream p;
    p << "[version]\nversion = 2.1\nbuild = 78\n[general]\n";
    p << "samplename = " << s.samplename << "\n";
    p << "ftp_path = " << (s.ftpPath.empty() ? box.ftp : s.ftpPath) << "\n";
    p << "results_directory = " << (s.resultsDirectory.empty() ? box.results : s.resultsDirectory) << "\n";
    p << "use_timestamp_subfolders = " << s.timestampSubfolders << "\n";
    p << "vmid = " << s.vmid << "\n";
    p << "samplesource = " << (s.samplesource.empty() ? box.samples : s.samplesource) << "\n";
    p << "samplesource_persistence = " << s.persistence << "\n";
    p << "samplesource_override = " << s.override << "\n";
    p << "samplesource_autoreset = " << s.autoreset << "\n";
    p << "rundescription = simulated-guest run\n";
    p << "timeout_startvm = " << s.timeoutStart << "\ntimeout_stopvm = " << s.timeoutStop
      << "\ntimeout_revertvm = " << s.timeoutRevert << "\n";
    p << "command_startvm = " << s.startCmd << "\ncommand_stopvm = " << s.stopCmd
      << "\ncommand_revertvm = " << s.revertCmd << "\n";
    // These names follow the index order of ProfileSetup::killall, and both arrays have six
    // entries, matching the loop bound.
    const char* switches[] = {"killall1a", "killall1b", "killall1c", "killall2a", "killall2b", "killall2c"};
    for (int i = 0; i < 6; ++i) p << switches[i] << " = " << s.killall[i] << "\n";
    for (const auto& l : s.generalLines) p << l << "\n";
    p << "[cpr]\n";
    for (const auto& l : s.cprLines) p << l << "\n";
    p << "[cpp]\n";
    for (const auto& t : s.tools) p << "define.tool = " << t << "\n";
    for (const auto& r : s.results) p << "define.result = " << r << "\n";
    for (const auto& t : s.types) {
        p << "[type-" << t.name << "]\nactive = " << t.active << "\ndescription = test type\n";
        p << "override_suffix = " << t.overrideSuffix << "\nregex_equ = " << t.regexEqu
          << "\nregex_not = " << t.regexNot << "\nfile_tool = " << t.fileTool << "\n";
        p << "timeout_result = " << t.timeoutResult << "\ntimeout_sample = 1\ntimeout_sample_plus = 0\n";
        for (const auto& suffix : t.suffixes) p << "suffix = " << suffix << "\n";
        p << "script = %sample%\n";
    }
    p << "[status]\n";
    for (const auto& l : s.statusLines) p << l << "\n";
    return p.str();
}

void Sandbox::WriteProfile(const std::string& name, const ProfileSetup& setup) {
    WriteFile(profileDir + name, Render(setup, *this));
    // Each listed tool also gets a file in the exchange directory. With the default tools, ftp
    // then holds only tool.exe.
    for (const auto& t : setup.tools) WriteFile(ftp + t, "operator's tool");
}

pid_t Sandbox::StartWorker(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    // The inherited environment loses HOME, PATH, every SANDOCK_ variable and FAKE_VBOX_DIR, so
    // only the sandbox's values below reach the worker. extraEnv entries are appended last.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        for (const char* drop : {"HOME=", "PATH=", "SANDOCK_", "FAKE_VBOX_DIR="}) {
            if (kv.rfind(drop, 0) == 0) kv.clear();
        }
        if (!kv.empty()) env.push_back(kv);
    }
    const char* path = std::getenv("PATH");
    // PATH precedence is pathOverride, then the test's own PATH, then "/usr/bin:/bin". The fake
    // VBoxManage folder goes in front of whichever applies.
    std::string basePath = !pathOverride.empty() ? pathOverride : path ? path : "/usr/bin:/bin";
    env.push_back("HOME=" + home.substr(0, home.size() - 1));
    env.push_back("PATH=" + (withFakeVBox ? std::string(SANDOCK_FAKE_DIR) + ":" : std::string()) + basePath);
    env.push_back("SANDOCK_PROBE_HOST=" + probeHost);
    env.push_back("SANDOCK_INSTANCE_PORT=" + std::to_string(instancePort));
    env.push_back("FAKE_VBOX_DIR=" + vm);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    // The launcher words come first and the worker binary after them. execve does no PATH search,
    // so cargv[0] must be an absolute path.
    std::vector<std::string> argv = launcher;
    argv.push_back(SANDOCK_CPR_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    // The char pointers point into argv and env, which stay alive in the child until execve.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // Both output files are truncated by each start, so only the most recent worker's output is
    // kept.
    std::string outFile = root + "worker.out", errFile = root + "worker.err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errFd >= 0) {
            ::dup2(errFd, 2);
            ::close(errFd);
        }
        ::chdir(root.c_str());
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    // Tracked so the destructor can kill a worker that no test waited for.
    workers_.push_back(pid);
    return pid;
}

RunResult Sandbox::WaitWorker(pid_t pid, int timeoutSeconds) {
    RunResult r;
    // Polls every 20 ms without blocking. On timeout the worker is killed and reaped, and
    // exitStatus keeps -1.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (true) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // A death by signal maps to 128 plus the signal number, for example SIGKILL gives 137.
            r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    workers_.erase(std::remove(workers_.begin(), workers_.end(), pid), workers_.end());
    r.out = ReadFile(root + "worker.out");
    r.err = ReadFile(root + "worker.err");
    return r;
}

RunResult Sandbox::RunWorker(const std::vector<std::string>& args, int timeoutSeconds) {
    return WaitWorker(StartWorker(args), timeoutSeconds);
}

std::vector<std::string> Sandbox::Log(const std::string& profile) const {
    std::vector<std::string> messages;
    std::istringstream in(ReadFile(profileDir + profile + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t bar = line.find(" | ");
        // A well-formed line has " | " at offset 21, and its message starts at offset 24 (21 + 3).
        // Any other line is kept with a "<malformed> " prefix, so an exact message comparison does
        // not match it.
        messages.push_back(bar == 21 ? line.substr(24) : "<malformed> " + line);
    }
    return messages;
}

bool Sandbox::WaitForLog(const std::string& profile, const std::string& message, int timeoutSeconds,
                         int occurrences) const {
    // Rereads the whole log every 50 ms. With a timeout of 0 the loop never runs and the result is
    // false.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < until) {
        if (Count(Log(profile), message) >= occurrences) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

RunStatus Sandbox::Status(const std::string& profile) const {
    // When ReadStatus yields no value, a default RunStatus is returned instead.
    return ReadStatus(profileDir + profile).value_or(RunStatus{});
}

void Sandbox::SetQuit(const std::string& profile, int quit) {
    StatusUpdate u;
    // Only quit is set in the update. A failed write is a non-fatal expectation that names the
    // profile.
    u.quit = quit;
    EXPECT_TRUE(WriteStatus(profileDir + profile, u)) << profile;
}

void Sandbox::SetVmMode(const std::string& command, const std::string& mode) {
    // Writes one file per VM command, vm/mode.<command>. The worker passes the vm path to the fake
    // tooling through FAKE_VBOX_DIR.
    WriteFile(vm + "mode." + command, mode);
}

void Sandbox::SetProband(const std::string& mode, double delaySeconds) {
    WriteFile(vm + "proband_mode", mode);
    // std::to_string writes six decimals, so 0.1 is stored as "0.100000".
    WriteFile(vm + "proband_delay", std::to_string(delaySeconds));
}

std::vector<std::string> Sandbox::Invocations() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(vm + "invocations.log"));
    std::string line;
    while (std::getline(in, line)) calls.push_back(line);
    return calls;
}

std::string Sandbox::ResultFolder(const std::string& profile) const {
    // Builds the timestamp subfolder under results from the start time recorded in [status].
    return results + FormatTime("%yyyy/%mm/%dd/%hh%ii%ss/", Status(profile).starttime);
}

void StopProbands(Sandbox& box) {
    std::istringstream in(ReadFile(box.vm + "proband.pids"));
    pid_t pid;
    while (in >> pid) ::kill(-pid, SIGKILL);
}

bool UseExampleProfile(Sandbox& box, const std::string& example, const std::string& name, int startTimeout,
                       int stopTimeout, const std::function<void(Profile&)>& adjust) {
    if (!WriteFile(box.ProfilePath(name), ReadFile(example))) return false;
    Profile p;
    if (!p.Open(box.ProfilePath(name))) return false;
    p.SelectGroup("general");
    // adjust runs before the sandbox paths and time-outs are written, so those keys always end
    // with the sandbox's values. The revert time-out reuses stopTimeout.
    if (adjust) adjust(p);
    p.WriteText("ftp_path", box.ftp);
    p.WriteText("results_directory", box.results);
    p.WriteText("samplesource", box.samples);
    p.WriteText("use_timestamp_subfolders", "0");
    p.WriteText("timeout_startvm", std::to_string(startTimeout));
    p.WriteText("timeout_stopvm", std::to_string(stopTimeout));
    p.WriteText("timeout_revertvm", std::to_string(stopTimeout));
    p.SelectGroup("type-URL");
    p.WriteText("timeout_result", "10");
    return p.Close();
}

int RemoveLocksWithoutTtl(const std::string& profileDir) {
    int removed = 0;
    for (const std::string& name : SortedEntries(profileDir)) {
        // Only lockfilemod_ entries that are not themselves .ttl files are considered. A lock with
        // a sibling "<name>.ttl" is kept.
        if (name.rfind("lockfilemod_", 0) != 0 ||
            (name.size() > 4 && name.compare(name.size() - 4, 4, ".ttl") == 0))
            continue;
        if (FileExists(profileDir + name + ".ttl")) continue;
        (void)sandock::RemoveTree(profileDir + name);  // one left behind shows as the restarted worker's wait
        // The count includes entries whose removal failed, because the result of RemoveTree is
        // discarded.
        ++removed;
    }
    return removed;
}

}  // namespace sandock::simulated_guest
