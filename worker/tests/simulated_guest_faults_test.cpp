// The real sandock-cpr at the edges an unattended run meets: samples that vanish or cannot be copied,
// hostile names and links from the guest, a second start on a live profile, resume positions the profile
// cannot store exactly, results a killed run left behind. One table; each case prepares the sandbox,
// drives the worker and checks what an operator would look at afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "sandock/exit_status.h"
#include "sandock/profile.h"
#include "sandock/timefmt.h"
#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

const std::string kText = "hello analyst\n";

// A type that refuses everything: the run needs no VM at all.
TypeSetup Nothing() {
    TypeSetup t;
    t.name = "none";
    t.regexEqu = "^no description is like this$";
    return t;
}

std::string MakeScript(Sandbox& box, const std::string& name, const std::string& body) {
    ::mkdir((box.root + "bin").c_str(), 0755);
    const std::string path = box.root + "bin/" + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

bool HasLineStartingWith(const std::vector<std::string>& log, const std::string& start) {
    for (const auto& l : log) {
        if (l.rfind(start, 0) == 0) return true;
    }
    return false;
}

struct FaultCase {
    std::string name;
    std::function<void(Sandbox&, ProfileSetup&)> prepare;
    // Drives the worker on "fault.pref"; by default one run to its end.
    std::function<void(Sandbox&)> drive;
    std::function<void(Sandbox&)> check;
};

void RunToEnd(Sandbox& box) {
    EXPECT_EQ(box.RunWorker({"fault.pref"}, 90).exitStatus, 0);
}

std::vector<FaultCase> Cases() {
    std::vector<FaultCase> cases;

    // A sample that disappears after the listing: one line naming it, the pass goes on.
    cases.push_back(
        {"VanishedSamplesAreSkippedWithALogLine",
         [](Sandbox& box, ProfileSetup& setup) {
             for (const char* n : {"a.bin", "b.bin", "c.bin"}) box.AddSample(n, std::string(n) + "\n");
             // The file tool of the first sample typed removes every other sample.
             TypeSetup t = Nothing();
             t.fileTool = MakeScript(box, "vanish",
                                     "for f in \"$(dirname \"$1\")\"/*; do [ \"$f\" = \"$1\" ] || "
                                     "rm -f \"$f\"; done\necho \"$1: data\"\n");
             setup.types = {t};
         },
         RunToEnd,
         [](Sandbox& box) {
             auto log = box.Log("fault.pref");
             int skipped = 0;
             for (const auto& l : log)
                 skipped += l.rfind("Sample skipped (No such file or directory): " + box.samples, 0) == 0;
             EXPECT_EQ(skipped, 2);
             EXPECT_FALSE(HasLineStartingWith(log, ": Unsupported filetype"));
             EXPECT_EQ(Count(log, "MD5:         "), 0);
             EXPECT_TRUE(ContainsInOrder(log, {"Analysis stopped", "sandock-cpr quitted"}));
             EXPECT_EQ(box.Status("fault.pref").progressact, 3);
         }});

    // A backup that can be neither written nor deleted (a folder holds its name): one line each, naming
    // the file and the cause; the run itself goes on.
    cases.push_back(
        {"BackupFailuresAreLogged",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("a.bin", kText);
             setup.types = {Nothing()};
             ::mkdir((box.ProfilePath("fault.pref") + ".bak").c_str(), 0755);
         },
         RunToEnd,
         [](Sandbox& box) {
             auto log = box.Log("fault.pref");
             const std::string backup = box.ProfilePath("fault.pref") + ".bak";
             const std::string written =
                 "Configuration backup could not be written (write: Is a directory): ";
             EXPECT_EQ(Count(log, written + backup), 1) << ::testing::PrintToString(log);
             EXPECT_EQ(Count(log, "Configuration backup could not be deleted (Is a directory): " + backup),
                       1);
             EXPECT_EQ(Count(log, Md5(kText) + ": Unsupported filetype (ASCII text)"), 1);
             EXPECT_TRUE(ContainsInOrder(log, {"Analysis stopped", "sandock-cpr quitted"}));
         }});

    // A sample removed between typing and copying: nothing is left in the exchange directory and no
    // VM is started for it.
    cases.push_back({"SampleGoneBeforeTheCopy",
                     [](Sandbox& box, ProfileSetup& setup) {
                         box.AddSample("a.bin", kText);
                         TypeSetup t = BinType();
                         t.fileTool = MakeScript(box, "eat", "rm -f \"$1\"\necho \"$1: data\"\n");
                         setup.types = {t};
                     },
                     RunToEnd,
                     [](Sandbox& box) {
                         auto log = box.Log("fault.pref");
                         EXPECT_EQ(Count(log,
                                         "Sample could not be copied to the FTP-path (No such file or "
                                         "directory), skipped: " +
                                             box.samples + "a.bin"),
                                   1);
                         EXPECT_EQ(Count(log, "    Starting VM"), 0);
                         EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
                         EXPECT_TRUE(box.Invocations().empty());
                     }});

    // A full disk: the copy comes up short. The partial copy goes, the next sample follows.
    cases.push_back({"ShortCopyLeavesNothingBehind",
                     [](Sandbox& box, ProfileSetup& setup) {
                         box.AddSample("big.bin", std::string(300000, 'x'));
                         setup.types = {BinType()};
                     },
                     [](Sandbox& box) {
                         // Files the worker writes may not grow beyond 200 kB; it gets EFBIG instead of a
                         // signal.
                         struct rlimit old {};
                         ::getrlimit(RLIMIT_FSIZE, &old);
                         struct rlimit small = old;
                         small.rlim_cur = 200000;
                         auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
                         ::setrlimit(RLIMIT_FSIZE, &small);
                         pid_t pid = box.StartWorker({"fault.pref"});
                         ::setrlimit(RLIMIT_FSIZE, &old);
                         ::signal(SIGXFSZ, oldHandler);
                         EXPECT_EQ(box.WaitWorker(pid, 60).exitStatus, 0);
                     },
                     [](Sandbox& box) {
                         auto log = box.Log("fault.pref");
                         EXPECT_TRUE(HasLineStartingWith(
                             log, "Sample could not be copied to the FTP-path (write: File too large"))
                             << ::testing::PrintToString(log);
                         EXPECT_EQ(Count(log, "    Starting VM"), 0);
                         EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
                     }});

    // A line feed in a folder name must not make a host file outside the source a sample.
    cases.push_back({"LineFeedInAFolderNameReachesNothingOutside",
                     [](Sandbox& box, ProfileSetup& setup) {
                         const std::string outside = box.root + "outside/";
                         ::mkdir(outside.c_str(), 0755);
                         WriteFile(outside + "secret.bin", "host secret\n");
                         // samples/"d\n"/<root>/outside/secret.bin: split at the line feed, the second half
                         // names the host file.
                         std::string fake = "d\n" + outside + "secret.bin";
                         box.AddSample(fake, "decoy\n");
                         box.AddSample("fine.bin", kText);
                         setup.types = {BinType()};
                     },
                     RunToEnd,
                     [](Sandbox& box) {
                         auto log = box.Log("fault.pref");
                         EXPECT_EQ(Count(log, "Analysing:   " + box.root + "outside/secret.bin"), 0);
                         EXPECT_EQ(Count(log, "Analysing:   " + box.samples + "fine.bin"), 1);
                         EXPECT_TRUE(HasLineStartingWith(
                             log, "Sample skipped, its path holds a line break: " + box.samples + "d?"));
                         const std::string secret = Md5("host secret\n");
                         EXPECT_FALSE(FileExists(box.results + "ready/" + secret + "++00+bin++ready.rdy"));
                         EXPECT_EQ(Capture("grep -rl 'host secret' '" + box.results + "' '" + box.ftp + "'"),
                                   "");
                     }});

    // A sample source that is a link to a folder: every regular file below it.
    cases.push_back({"SampleSourceThatIsALinkToAFolder",
                     [](Sandbox& box, ProfileSetup& setup) {
                         box.AddSample("one.bin", "1\n");
                         box.AddSample("sub/two.bin", "2\n");
                         ::symlink(box.samples.c_str(), (box.root + "source-link").c_str());
                         setup.samplesource = box.root + "source-link";
                         setup.types = {Nothing()};
                     },
                     RunToEnd,
                     [](Sandbox& box) {
                         auto log = box.Log("fault.pref");
                         EXPECT_EQ(Count(log, "Analyzing 2 samples"), 1);
                         EXPECT_EQ(Count(log, Md5("1\n") + ": Unsupported filetype (ASCII text)"), 1);
                         EXPECT_EQ(Count(log, Md5("2\n") + ": Unsupported filetype (ASCII text)"), 1);
                     }});

    // Resume after a sample whose name ends in blanks: the profile keeps it trimmed, positioning still
    // finds it. A position that matches nothing is reported.
    cases.push_back(
        {"ResumeAfterANameWithTrailingBlanks",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("p1.x ", "1\n");
             box.AddSample("p2.x\t", "2\n");
             box.AddSample("p3.x", "3\n");
             setup.types = {Nothing()};
         },
         [](Sandbox& box) {
             RunToEnd(box);
             // The first sample in find's order becomes the position of a new run.
             std::string first;
             for (const auto& l : box.Log("fault.pref")) {
                 if (l.find(": Unsupported filetype") != std::string::npos) {
                     first = l.substr(0, 32);
                     break;
                 }
             }
             std::string name = first == Md5("1\n") ? "p1.x " : first == Md5("2\n") ? "p2.x\t" : "p3.x";
             StatusUpdate u;
             u.last = box.samples + name;
             u.progressact = 1;
             EXPECT_TRUE(WriteStatus(box.ProfilePath("fault.pref"), u));
             WriteFile(box.root + "first", first);
             RunToEnd(box);
             u.last = box.samples + "gone.x";
             EXPECT_TRUE(WriteStatus(box.ProfilePath("fault.pref"), u));
             RunToEnd(box);
         },
         [](Sandbox& box) {
             auto log = box.Log("fault.pref");
             const std::string first = ReadFile(box.root + "first");
             // First run: three lines; second: the two after the position; third: none.
             int lines = 0;
             for (const auto& l : log) lines += l.find(": Unsupported filetype") != std::string::npos;
             EXPECT_EQ(lines, 5);
             EXPECT_EQ(Count(log, first + ": Unsupported filetype (ASCII text)"), 1);
             EXPECT_EQ(Count(log, "Last position not found in the samplesource, nothing left to analyse: " +
                                      box.samples + "gone.x"),
                       1);
         }});

    // A guest that plants links, a folder, a forged name and stray files: nothing is written through
    // or packed from a link, the forged name is not filed, the strays go.
    cases.push_back(
        {"GuestPlantedLinksAndNames",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.bin", kText);
             setup.types = {BinType()};
             setup.timestampSubfolders = false;
             setup.cprLines = {"execute.after = echo written by the script > %sample%++after.txt"};
             WriteFile(box.root + "host-file", "host content\n");
             WriteFile(box.vm + "hostile_target", box.root + "host-file");
             box.SetProband("hostile");
             // Links planted before the run under the names the worker copies to.
             ::symlink((box.root + "host-file").c_str(), (box.ftp + "shady.bin").c_str());
             ::symlink((box.root + "host-file").c_str(), (box.ftp + "sandock.pref").c_str());
         },
         RunToEnd,
         [](Sandbox& box) {
             const std::string prefix = Md5(kText) + "++00+bin";
             EXPECT_EQ(ReadFile(box.root + "host-file"), "host content\n");
             auto log = box.Log("fault.pref");
             for (const std::string n : {"++windump.pcap", "++folder", "++after.txt"})
                 EXPECT_EQ(Count(log, "    Removed from the FTP-path, not a regular file: " + prefix + n), 1)
                     << n;
             // A second name of a host file is not the guest's upload either.
             EXPECT_EQ(Count(log, "    Removed from the FTP-path, a hard link: " + prefix + "++hardlink.txt"),
                       1);
             EXPECT_EQ(Count(log, "    Removed from the FTP-path, not part of the analysis: planted.txt"), 1);
             EXPECT_EQ(Count(log, "    Removed from the FTP-path, not part of the analysis: shady.dll"), 1);
             EXPECT_EQ(Count(log, "    Name holds control characters, moved to the quarantine folder " +
                                      box.results + "quarantine/: " + prefix + "++forged?line.txt"),
                       1);
             EXPECT_TRUE(FileExists(box.results + "quarantine/" + prefix + "++forged\nline.txt"));
             EXPECT_EQ(Capture("unzip -Z1 '" + box.results + prefix + ".zip'"),
                       prefix + "++procmon.pml\n" + prefix + "++sample.bin\n");
             EXPECT_EQ(Capture("grep -rl 'host content' '" + box.results + "'"), "");
             EXPECT_EQ(ReadFile(box.results + prefix + "++after.txt"), "written by the script\n");
             EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
             EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
         }});

    // What a killed run left in the exchange directory is filed at start-up, not handed to the guest;
    // without its ready marker in ready/ the sample is analysed again.
    cases.push_back(
        {"ResultsOfAKilledRunAreFiledAtStartUp",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.bin", kText);
             setup.types = {BinType()};
             setup.timestampSubfolders = false;
             const std::string prefix = Md5(kText) + "++00+bin";
             WriteFile(box.ftp + prefix + "++procmon.csv", "left over\n");
             WriteFile(box.ftp + prefix + "++ready.rdy", "Ready!\r\n");
             WriteFile(box.ftp + Md5(kText) + "++00+dll++procmon.csv", "never ran\n");
             // The killed run was analysing x.bin as "bin": [status] still says so.
             setup.statusLines = {
                 "last = ",        "quit = 0",       "suffix = bin", "type = bin",
                 "progressmax = ", "progressact = ", "starttime = ", "actual = " + box.samples + "x.bin"};
             WriteFile(box.ftp + "sandock.pref", "old profile copy\n");
             WriteFile(box.ftp + ".sandock-copy.Ab12Cd", "half a copy");
         },
         RunToEnd,
         [](Sandbox& box) {
             const std::string prefix = Md5(kText) + "++00+bin";
             auto log = box.Log("fault.pref");
             EXPECT_TRUE(ContainsInOrder(log, {"Filed after an interrupted run: " + prefix + "++procmon.csv",
                                               "Analysing:   " + box.samples + "x.bin", "    Zipping"}));
             EXPECT_EQ(Count(log, "Filed after an interrupted run: " + prefix + "++ready.rdy"), 1);
             EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
             // Only the interrupted analysis's own files are filed.
             const std::string other = Md5(kText) + "++00+dll++procmon.csv";
             const std::string quarantine = box.results + "quarantine/";
             EXPECT_EQ(Count(log, "    Not of the interrupted analysis, moved to the quarantine folder " +
                                      quarantine + ": " + other),
                       1);
             // The new analysis files its own results; the left-over file moves aside, never replaced.
             EXPECT_EQ(ReadFile(box.results + prefix + "++procmon.csv"), "procmon.csv of " + prefix + "\r\n");
             EXPECT_EQ(
                 Count(log,
                       "    Left by an interrupted run of this analysis, moved to the quarantine folder " +
                           quarantine + ": " + prefix + "++procmon.csv"),
                 1);
             EXPECT_EQ(ReadFile(quarantine + prefix + "++procmon.csv"), "left over\n");
             EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
         }});

    // A second start on the profile of a running worker changes nothing of it.
    cases.push_back(
        {"SecondStartDoesNotRevertTheLiveProfile",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.bin", kText);
             TypeSetup t = BinType();
             t.timeoutResult = 60;
             setup.types = {t};
             box.SetProband("never_finish");
         },
         [](Sandbox& box) {
             pid_t first = box.StartWorker({"fault.pref"});
             ASSERT_TRUE(box.WaitForLog("fault.pref", "    Waiting for Proband to transfer results", 30));
             ASSERT_TRUE(FileExists(box.ProfilePath("fault.pref.bak")));
             box.SetQuit("fault.pref", 1);
             EXPECT_EQ(box.RunWorker({"fault.pref", "force"}, 20).exitStatus, exit_status::kAlreadyRunning);
             EXPECT_EQ(box.Status("fault.pref").quit, 1);
             box.SetQuit("fault.pref", 2);
             EXPECT_EQ(box.WaitWorker(first, 30).exitStatus, 0);
         },
         [](Sandbox& box) {
             auto log = box.Log("fault.pref");
             EXPECT_EQ(Count(log, "Configuration file has been restored due to a forced quit last time!"), 0);
             EXPECT_EQ(Count(log, "There's already an instance of sandock-cpr running! Aborting ..."), 1);
         }});

    // An idle persistent run makes no result folder.
    cases.push_back(
        {"IdlePersistentRunMakesNoResultFolder",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.txt", kText);
             setup.types = {Nothing()};
             setup.persistence = true;
         },
         [](Sandbox& box) {
             // Every pass lists the source with find; the start time alone shows a pass only for the
             // instant until its reset, which a poll can miss on a busy machine.
             const std::string passes = box.root + "passes";
             MakeScript(box, "find", "echo >> '" + passes + "'\nexec /usr/bin/find \"$@\"\n");
             box.pathOverride = box.root + "bin:" + std::string(std::getenv("PATH"));
             pid_t pid = box.StartWorker({"fault.pref"});
             auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             // Two listings a pass (count and walk).
             auto listings = [&] { return ReadFile(passes).size(); };
             while (listings() < 6 && std::chrono::steady_clock::now() < until)
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             EXPECT_GE(listings(), 6u) << "fewer than three passes";
             box.SetQuit("fault.pref", 1);
             EXPECT_EQ(box.WaitWorker(pid, 30).exitStatus, 0);
         },
         [](Sandbox& box) { EXPECT_EQ(SortedEntries(box.results), std::vector<std::string>{"ready"}); }});
    return cases;
}

class WorkerFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WorkerFaults, Run) {
    const FaultCase& c = GetParam();
    Sandbox box;
    ProfileSetup setup;
    c.prepare(box, setup);
    box.WriteProfile("fault.pref", setup);
    c.drive(box);
    c.check(box);
}

INSTANTIATE_TEST_SUITE_P(Edges, WorkerFaults, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sandock::simulated_guest

namespace sandock::simulated_guest {
namespace {

// The libvirt example profile as shipped, with only its paths and time-outs moved into the sandbox:
// the fake virsh drives the same fake VM and simulated Proband as the fake VBoxManage, keeping the
// domain's state as libvirt does.
TEST(WorkerOperators, LibvirtExampleProfileDrivesVirsh) {
    Sandbox box;
    const std::string sample = box.AddSample("tool.url", "http://example.invalid/\n");
    ASSERT_TRUE(
        UseExampleProfile(box, SANDOCK_EXAMPLES_DIR "/profiles/libvirt-kvm.pref", "libvirt.pref", 5, 3));
    EXPECT_EQ(box.RunWorker({"libvirt.pref"}, 90).exitStatus, 0);

    const std::string prefix = Md5("http://example.invalid/\n") + "++00+URL";
    auto log = box.Log("libvirt.pref");
    EXPECT_TRUE(ContainsInOrder(
        log, {"Analysing:   " + sample, "    Starting VM", "    Waiting for Proband to transfer results",
              "    Stopping VM", "    Reverting VM", "    Zipping", "Analysis stopped"}));
    // The start runs the armed snapshot; the revert brings it back paused and powers the domain off, so
    // that no guest runs between analyses and the next start finds the domain shut off.
    EXPECT_EQ(ReadFile(box.vm + "virsh.log"),
              "--connect|qemu:///system|snapshot-revert|proband|--current|--running\n"
              "--connect|qemu:///system|destroy|proband\n"
              "--connect|qemu:///system|snapshot-revert|proband|--current|--paused\n"
              "--connect|qemu:///system|destroy|proband\n");
    EXPECT_EQ(ReadFile(box.vm + "virsh.state.proband"), "shut off\n");
    for (const std::string& line : log) EXPECT_EQ(line.find("VM command"), std::string::npos) << line;
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
    EXPECT_TRUE(FileExists(box.results + prefix + ".zip"));
    EXPECT_TRUE(FileExists(box.results + prefix + "++procmon.csv"));
}

}  // namespace
}  // namespace sandock::simulated_guest
