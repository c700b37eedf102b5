// The host-side capture with real tcpdump: each test moves itself into a network namespace of its own
// with a veth pair whose far end lies in a second namespace, the guest's. The simulated Proband sends
// real DNS queries from there; the worker captures on the near end.
#include "sandock/worker/capture.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

// Processes whose command line holds `word` (the test's own interface name).
std::vector<pid_t> ProcessesNaming(const std::string& word) {
    // Matches a process only when its arguments hold both "tcpdump" and `word`, so the guard,
    // whose command line also names the interface, is found as well as tcpdump itself.
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        // Only all-digit entries are processes: `end` must reach the terminator, so entries such
        // as "self" or "12abc" are skipped.
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::string cmdline = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes; turning them into spaces lets
        // find() search the whole command line as one string.
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        if (cmdline.find("tcpdump") != std::string::npos && cmdline.find(word) != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return found;
}

// What a process's descriptors refer to ("/dev/null", "pipe:[123]", a path ...), by number.
std::map<int, std::string> Descriptors(pid_t pid) {
    std::map<int, std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& name : SortedEntries(dir)) {
        char target[4096];
        // readlink does not terminate the buffer, so the string is built from its length; a
        // descriptor closed between listing and reading gives "".
        ssize_t n = ::readlink((dir + name).c_str(), target, sizeof target);
        found[std::stoi(name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
    return found;
}

pid_t ParentOf(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is taken; in
    // "42 (tcpdump) S 17 ..." at+4 skips ") S " and lands on 17, the parent. Without a ')'
    // (process gone, empty read) the result is -1.
    size_t at = stat.rfind(')');
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(stat.c_str() + at + 4));
}

// "soft hard" of one line of /proc/PID/limits.
std::string Limit(pid_t pid, const std::string& name) {
    const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
    // "Max file size" does not occur inside "Max core file size", so each name finds its own line;
    // the two words after the name are the soft and hard values, and the units column is left
    // unread.
    size_t at = limits.find(name);
    if (at == std::string::npos) return "";
    std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
}

// A running capture as the worker starts it: the guard is the worker program itself, holding only
// /dev/null, the capture, its errors and the control pipe; its tcpdump runs under the size limit and
// holds neither the control pipe nor anything of the worker's.
void ExpectGuardedCapture(pid_t worker, const std::string& interface) {
    pid_t guard = -1, tcpdump = -1;
    // Each matching process is sorted into guard or tcpdump by the --capture-guard argument; if
    // several of one kind exist, the last one read wins.
    for (pid_t pid : ProcessesNaming(interface)) {
        const bool isGuard = ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("--capture-guard") !=
                             std::string::npos;
        (isGuard ? guard : tcpdump) = pid;
    }
    // An ASSERT in this void helper only returns from the helper; the calling test goes on.
    ASSERT_GT(guard, 0);
    ASSERT_GT(tcpdump, 0);
    // The expected tree is worker, then the guard, then tcpdump, and the guard runs the same
    // executable as the worker.
    EXPECT_EQ(ParentOf(guard), worker);
    EXPECT_EQ(ParentOf(tcpdump), guard);
    const std::string proc = "/proc/";
    const std::string guardExe = std::filesystem::read_symlink(proc + std::to_string(guard) + "/exe");
    EXPECT_EQ(guardExe, std::filesystem::read_symlink(proc + std::to_string(worker) + "/exe"));

    std::map<int, std::string> guardFds = Descriptors(guard), tcpdumpFds = Descriptors(tcpdump);
    // Exactly four descriptors: stdin on /dev/null, stdout on the capture file, stderr on the
    // error file and descriptor 3 on the control pipe.
    EXPECT_EQ(guardFds.size(), 4u);
    EXPECT_EQ(guardFds[0], "/dev/null");
    EXPECT_TRUE(guardFds[1].ends_with("/capture/capture.pcap")) << guardFds[1];
    EXPECT_TRUE(guardFds[2].ends_with("/capture/tcpdump.err")) << guardFds[2];
    EXPECT_TRUE(guardFds[3].starts_with("pipe:")) << guardFds[3];
    // tcpdump's standard descriptors must be the very ones its guard holds.
    for (int fd : {0, 1, 2}) EXPECT_EQ(tcpdumpFds[fd], guardFds[fd]) << fd;
    std::map<int, std::string> workerFds = Descriptors(worker);
    // Descriptors are compared by their link text, so "pipe:[inode]" identifies one pipe;
    // tcpdump's own extra descriptors may exist but must be neither the control pipe nor anything
    // the worker holds beyond its standard three.
    for (const auto& [fd, target] : tcpdumpFds) {
        if (fd < 3 || target.starts_with("/dev/")) continue;
        EXPECT_NE(target, guardFds[3]) << fd;
        for (const auto& [workerFd, workerTarget] : workerFds)
            EXPECT_TRUE(workerFd < 3 || target != workerTarget) << fd << " " << target;
    }
    // The file-size limit is both soft and hard, so tcpdump cannot raise it, and core dumps are
    // off.
    EXPECT_EQ(Limit(tcpdump, "Max file size"), std::to_string(worker::kDefaultCaptureMaxBytes) + " " +
                                                   std::to_string(worker::kDefaultCaptureMaxBytes));
    EXPECT_EQ(Limit(tcpdump, "Max core file size"), "0 0");
}

bool WaitNoCapture(const std::string& interface, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Polls every 100 ms until the deadline, then checks once more so a capture ending right at
    // the deadline still counts as gone.
    while (std::chrono::steady_clock::now() < until) {
        if (ProcessesNaming(interface).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ProcessesNaming(interface).empty();
}

// Puts "capture_interface = VALUE" into the [general] section of a written profile.
void SetCaptureInterface(const std::string& profilePath, const std::string& value) {
    std::string text = ReadFile(profilePath);
    size_t at = text.find("[general]\n");
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of "[general]\n", so the key becomes the first line of the section.
    text.insert(at + 10, "capture_interface = " + value + "\n");
    ASSERT_TRUE(WriteFile(profilePath, text));
}

class HostCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both the namespaces and tcpdump need root; unshare moves this whole test process into a
        // fresh network namespace so the veth pair never touches the host's interfaces.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and tcpdump";
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
        // The guest's namespace lives as long as this process holds the pipe open.
        int ready[2], hold[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(hold), 0);
        guest_ = ::fork();
        // PR_SET_PDEATHSIG kills the child if the test process dies, so no stray namespace holder
        // is left behind.
        if (guest_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(hold[1]);
            // The child's second unshare creates the guest's namespace, reached below through its
            // pid.
            char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c = 'n';
        // The parent waits for the child's answer before configuring links, since the far end can
        // only be moved once the guest's namespace exists.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(c, 'y');
        const std::string g = std::to_string(guest_);
        // The far end's name is the near end's plus "g".
        const std::string far = iface_ + "g";
        // Brings loopback up here, creates the veth pair, moves the far end into the guest's
        // namespace by pid, puts both ends on one /24 and brings everything up; nsenter -n runs a
        // command inside the guest's network namespace.
        for (const std::string& cmd : std::vector<std::string>{
                 "ip link set lo up",
                 "ip link add " + iface_ + " type veth peer name " + far,
                 "ip link set " + far + " netns " + g,
                 "ip addr add 10.77.0.1/24 dev " + iface_,
                 "ip link set " + iface_ + " up",
                 "nsenter -t " + g + " -n ip addr add 10.77.0.2/24 dev " + far,
                 "nsenter -t " + g + " -n ip link set " + far + " up",
                 "nsenter -t " + g + " -n ip link set lo up",
             }) {
            // Output is silenced; a command with a nonzero status fails the setup and is shown in
            // the message.
            ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
        }
    }
    void TearDown() override {
        // Closing the write end first lets the child's read return and the child exit; waiting
        // before closing would hang.
        if (hold_ >= 0) ::close(hold_);
        if (guest_ > 0) ::waitpid(guest_, nullptr, 0);
    }

    // A profile "c.pref" for one sample of type bin, capturing on `interface`.
    void Prepare(const std::string& interface, const std::vector<std::string>& names) {
        ProfileSetup setup;
        setup.types = {BinType()};
        setup.timeoutStart = 15;
        setup.types[0].timeoutResult = 30;
        box_.AddSample("a.bin", "a sample that resolves names");
        box_.WriteProfile("c.pref", setup);
        SetCaptureInterface(box_.ProfilePath("c.pref"), interface);
        // The first line gives the guest's pid and the near end's address, each later line one
        // name to query.
        std::string queries = std::to_string(guest_) + " 10.77.0.1\n";
        for (const std::string& n : names) queries += n + "\n";
        ASSERT_TRUE(WriteFile(box_.vm + "dns_queries", queries));
    }
    // Result names of this sample start with the MD5 of its content plus "++00+bin".
    std::string Prefix() const { return Md5("a sample that resolves names") + "++00+bin"; }

    Sandbox box_;
    // "sdkc" plus at most six pid digits plus the far end's "g" stays well within the 15-character
    // limit of Linux interface names, and the pid keeps parallel test processes apart.
    std::string iface_ = "sdkc" + std::to_string(::getpid() % 1000000);
    pid_t guest_ = -1;
    int hold_ = -1;
};

TEST_F(HostCaptureTest, QueriesOfTheGuestAreCapturedOnTheHostAndFiledWithTheResults) {
    Prepare(iface_, {"probe-one.test", "update.example.ru"});
    box_.SetProband("normal", 0.5);
    RunResult run = box_.RunWorker({"c.pref", "force"}, 120);
    ASSERT_EQ(run.exitStatus, 0);
    auto log = box_.Log("c.pref");
    EXPECT_TRUE(ContainsInOrder(log, {"    Starting VM", "    Waiting for Proband to transfer results",
                                      "    Stopping VM", "    Zipping"}));
    // A capture that runs normally writes nothing to the run log.
    for (const std::string& line : log) EXPECT_EQ(line.find("Capture"), std::string::npos) << line;

    const std::string folder = box_.ResultFolder("c.pref");
    const std::string listing = ReadFile(folder + Prefix() + "++hostcapture.txt");
    EXPECT_NE(listing.find(" > 10.77.0.1.53: 4096+ A? probe-one.test. "), std::string::npos) << listing;
    EXPECT_NE(listing.find("+ A? update.example.ru. "), std::string::npos) << listing;
    EXPECT_EQ(listing.find("forged.test"), std::string::npos) << "the guest's own listing must not stand";
    // The raw pcap travels only inside the zip and is not left loose in the result folder.
    EXPECT_NE(Capture("unzip -Z1 '" + folder + Prefix() + ".zip'").find(Prefix() + "++hostcapture.pcap"),
              std::string::npos);
    EXPECT_FALSE(FileExists(folder + Prefix() + "++hostcapture.pcap"));
    EXPECT_TRUE(ProcessesNaming(iface_).empty());
    // The worker's capture working directory is emptied once the analysis is filed.
    EXPECT_TRUE(SortedEntries(box_.results + "capture/").empty());
}

TEST_F(HostCaptureTest, CaptureEndsOnRestartQuitAndAKilledWorker) {
    // The first case goes through a restart of the Proband and must still file a listing; the
    // other two end a never-finishing analysis by a quit value of 2 or by killing the worker
    // outright.
    struct Case {
        std::string mode;
        bool quit, kill;
    } cases[] = {
        {"never_start_once", false, false}, {"never_finish", true, false}, {"never_finish", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + (c.quit ? " quit" : "") + (c.kill ? " kill" : ""));
        // A fresh sandbox keeps logs and results of the cases apart, while the namespace and
        // interface of the fixture are shared by all three.
        Sandbox box;  // a fresh one per case
        ProfileSetup setup;
        setup.types = {BinType()};
        setup.timeoutStart = 3;
        setup.types[0].timeoutResult = 60;
        box.AddSample("a.bin", "a sample that resolves names");
        box.WriteProfile("c.pref", setup);
        SetCaptureInterface(box.ProfilePath("c.pref"), iface_);
        ASSERT_TRUE(WriteFile(box.vm + "dns_queries", std::to_string(guest_) + " 10.77.0.1\nrestart.test\n"));
        box.SetProband(c.mode, 0.2);
        pid_t worker = box.StartWorker({"c.pref", "force"});
        if (c.quit || c.kill) {
            // Once the sample stage is reached, the capture must already run, shaped as
            // ExpectGuardedCapture requires.
            ASSERT_TRUE(box.WaitForLog("c.pref", "    Waiting for Proband to transfer results", 60));
            EXPECT_FALSE(ProcessesNaming(iface_).empty()) << "the capture runs while the sample does";
            ExpectGuardedCapture(worker, iface_);
            if (c.quit) box.SetQuit("c.pref", 2);
            if (c.kill) ::kill(worker, SIGKILL);
        }
        RunResult run = box.WaitWorker(worker, 120);
        // A worker killed by SIGKILL has no exit status of its own to check.
        if (!c.kill) {
            EXPECT_EQ(run.exitStatus, 0);
        }
        // Its guard as well: it names the interface too.
        EXPECT_TRUE(WaitNoCapture(iface_, 30)) << "a capture outlived its analysis";
        // Only the restart case reaches filing; quit and kill leave no listing.
        const bool filed = FileExists(box.ResultFolder("c.pref") + Prefix() + "++hostcapture.txt");
        EXPECT_EQ(filed, !c.quit && !c.kill);
        if (filed) {
            // Exactly one restart took place, and the filed listing still holds the queried name.
            EXPECT_EQ(Count(box.Log("c.pref"), "    Re-Stopping VM"), 1);
            EXPECT_NE(ReadFile(box.ResultFolder("c.pref") + Prefix() + "++hostcapture.txt")
                          .find("A? restart.test."),
                      std::string::npos);
        }
        if (c.quit) {
            // After a quit the capture's working files are removed as well; the killed case makes
            // no such claim.
            EXPECT_TRUE(SortedEntries(box.results + "capture/").empty());
        }
    }
}

TEST_F(HostCaptureTest, SizeLimitCutsTheCaptureWithALogLine) {
    std::vector<std::string> names;
    // Sixty queries are expected to outgrow the limit: the first name must appear and the last
    // must not.
    for (int i = 0; i < 60; ++i) names.push_back("name" + std::to_string(i) + ".example.test");
    Prepare(iface_, names);
    // The environment variable lowers the byte limit to 1500 for this run.
    box_.extraEnv = {"SANDOCK_CAPTURE_MAX_BYTES=1500"};
    box_.SetProband("normal", 0.5);
    ASSERT_EQ(box_.RunWorker({"c.pref", "force"}, 120).exitStatus, 0);
    EXPECT_EQ(Count(box_.Log("c.pref"),
                    "    Capture reached its size limit of 1500 bytes, later packets are missing: " + iface_),
              1);
    const std::string folder = box_.ResultFolder("c.pref");
    // `unzip -Z -l` lists the stored size of the pcap, which must be exactly the limit.
    const std::string sizes = Capture("unzip -Z -l '" + folder + Prefix() + ".zip' '*hostcapture.pcap'");
    EXPECT_NE(sizes.find(" 1500 "), std::string::npos) << sizes;
    const std::string listing = ReadFile(folder + Prefix() + "++hostcapture.txt");
    EXPECT_NE(listing.find("A? name0.example.test."), std::string::npos) << listing;
    EXPECT_EQ(listing.find("A? name59.example.test."), std::string::npos);
    EXPECT_TRUE(WaitNoCapture(iface_, 30));
}

}  // namespace

// Needs no namespace: an interface that does not exist (or no permission to capture) costs one log line.
TEST(HostCapture, CaptureThatCannotStartIsLoggedAndTheAnalysisGoesOn) {
    // Runs without root and without the fixture, against an interface name that does not exist.
    Sandbox box;
    ProfileSetup setup;
    setup.types = {BinType()};
    box.AddSample("a.bin", "plain");
    box.WriteProfile("c.pref", setup);
    SetCaptureInterface(box.ProfilePath("c.pref"), "sdk-nosuch0");
    box.SetProband("normal", 0.1);
    ASSERT_EQ(box.RunWorker({"c.pref", "force"}, 120).exitStatus, 0);
    // Either way exactly one run-log line mentions the capture.
    int lines = 0;
    for (const std::string& line : box.Log("c.pref")) {
        if (line.find("Capture") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
    // tcpdump's own words; without root it is the missing permission instead.
    const std::string cause = ::geteuid() == 0 ? "sdk-nosuch0: No such device exists" : "";
    // Without root the exact wording is not checked, so the count expected is 0 while the line
    // counted above still has to appear.
    EXPECT_EQ(Count(box.Log("c.pref"),
                    "    Capture on sdk-nosuch0 could not be started (" + cause + "), analysing without it"),
              ::geteuid() == 0 ? 1 : 0);
    // The analysis goes on to the end: VM started, zip made, ready marker filed, but no host
    // listing and no leftover tcpdump.
    EXPECT_TRUE(ContainsInOrder(box.Log("c.pref"), {"    Starting VM", "    Zipping"}));
    EXPECT_TRUE(FileExists(box.results + "ready/" + Md5("plain") + "++00+bin++ready.rdy"));
    EXPECT_FALSE(FileExists(box.ResultFolder("c.pref") + Md5("plain") + "++00+bin++hostcapture.txt"));
    EXPECT_TRUE(ProcessesNaming("sdk-nosuch0").empty());
}

}  // namespace sandock::simulated_guest
