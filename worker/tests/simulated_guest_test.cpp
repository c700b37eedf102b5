// The real sandock-cpr, end to end: real find, file, zip, killall and /bin/sh; the VM is the fake
// VBoxManage and the Proband is simulated on the exchange directory.
#include "simulated_guest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "sandock/exit_status.h"
#include "sandock/profile.h"
#include "sandock/timefmt.h"

namespace sandock::simulated_guest {
namespace {

const std::string kStars(77, '*');
const std::string kEquals(77, '=');
const std::string kDashes(57, '-');
const std::string kText = "hello analyst\n";
const std::string kBlob = std::string("\x00\x01\x02\xff\xfe\x80\x81 binary", 15);

TypeSetup TextType() {
    TypeSetup t;
    t.name = "text";
    t.overrideSuffix = "txt";
    t.regexEqu = "ASCII text";
    t.suffixes = {""};
    return t;
}

ProfileSetup TwoTypes() {
    ProfileSetup s;
    s.types = {TextType(), BinType()};
    return s;
}

std::vector<std::string> AnalysisHeader(const std::string& path, const std::string& md5,
                                        const std::string& desc, const std::string& type,
                                        const std::string& suffix) {
    return {kStars,
            "Analysing:   " + path,
            "MD5:         " + md5,
            "File-Tool:   " + desc,
            "Sample-Type: " + type,
            "Suffix:      " + suffix,
            kEquals};
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> FindOrder(const std::string& dir) {
    std::vector<std::string> lines;
    std::string out = Capture("find '" + dir + "' -type f");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t lf = out.find('\n', pos);
        lines.push_back(out.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return lines;
}

TEST(WorkerSimulatedGuest, UsageWithoutProfile) {
    Sandbox box;
    ::rmdir(box.profileDir.c_str());
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        RunResult r = box.RunWorker(args, 20);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out.substr(0, 27), "\nsandock-cpr\n===========\n\nV");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 13);
        EXPECT_NE(r.out.find("\nUsage: sandock-cpr _profile_ [force]\n\n"), std::string::npos);
    }
    EXPECT_FALSE(FileExists(box.profileDir));  // nothing created
}

TEST(WorkerSimulatedGuest, NormalRunWithTwoTypesAndAnUnsupportedSample) {
    Sandbox box;
    std::string alpha = box.AddSample("alpha.bin", kText);
    std::string blob = box.AddSample("sub/blob.dat", kBlob);
    ProfileSetup setup = TwoTypes();
    setup.cprLines = {"execute.before = echo %MD5% > %md5%++before.txt",
                      "execute.after = echo %samplesource% > %SAMPLE%++after.txt",
                      "execute.after = echo %Results% >> %sample%++after.txt"};
    box.WriteProfile("run.pref", setup);

    RunResult r = box.RunWorker({"run.pref"}, 90);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");  // with a profile the worker writes nothing to the console

    const std::string md5 = Md5(kText), blobMd5 = Md5(kBlob);
    const std::string p1 = md5 + "++00+text", p2 = md5 + "++00+bin";
    std::vector<std::string> expected = {"sandock-cpr 2.1 (Build 77) started", "Analysis started",
                                         "Checking samplesource", "Analyzing 2 samples"};
    std::vector<std::string> cycle = {"    Executing actions (BEFORE Proband)",
                                      "    Starting VM",
                                      "    Waiting for Proband to execute sample",
                                      "    Waiting for Proband to transfer results",
                                      "    Stopping VM",
                                      "    Executing actions (AFTER Proband BEFORE Zipping)",
                                      "    Reverting VM",
                                      "    Zipping"};
    for (const std::string& path : FindOrder(box.samples)) {
        if (path == alpha) {
            Append(expected, AnalysisHeader(alpha, md5, "ASCII text", "text", ".txt"));
            expected.push_back("Results of this pass: " + box.ResultFolder("run.pref"));  // once per pass
            Append(expected, cycle);
            Append(expected, AnalysisHeader(alpha, md5, "ASCII text", "bin", ".bin"));
            Append(expected, cycle);
            // The second before-script's file has the name the first one filed: it never replaces it.
            expected.push_back("    Already in the result folder, moved to the quarantine folder " +
                               box.results + "quarantine/: " + md5 + "++before.txt");
        } else {
            expected.push_back(blobMd5 + ": Unsupported filetype (data)");
        }
    }
    Append(expected, {"Analysis stopped", "sandock-cpr quitted", kDashes});
    EXPECT_EQ(box.Log("run.pref"), expected);

    // Results: plain files and the zip per analysis in the run's timestamp folder, markers in ready/.
    const std::string folder = box.ResultFolder("run.pref");
    EXPECT_EQ(SortedEntries(folder),
              (std::vector<std::string>{p2 + "++after.txt", p2 + "++procmon.csv", p2 + "++sandock.log2",
                                        p2 + ".zip", p1 + "++after.txt", p1 + "++procmon.csv",
                                        p1 + "++sandock.log2", p1 + ".zip", md5 + "++before.txt",
                                        "_analysis_.txt"}));
    EXPECT_EQ(Capture("unzip -Z1 '" + folder + p1 + ".zip'"),
              p1 + "++procmon.pml\n" + p1 + "++windump.pcap\n" + p1 + "++sample.txt\n");
    EXPECT_EQ(Capture("unzip -Z1 '" + folder + p2 + ".zip'"),
              p2 + "++procmon.pml\n" + p2 + "++windump.pcap\n" + p2 + "++sample.bin\n");
    EXPECT_EQ(Capture("unzip -p '" + folder + p1 + ".zip' '" + p1 + "++sample.txt'"), kText);
    EXPECT_EQ(ReadFile(folder + p1 + "++after.txt"), box.samples + "\n" + box.results + "\n");
    EXPECT_EQ(ReadFile(folder + md5 + "++before.txt"), md5 + "\n");
    EXPECT_EQ(ReadFile(folder + "_analysis_.txt"),
              "configuration = run.pref\nrundescription = simulated-guest run\n");
    EXPECT_EQ(SortedEntries(box.results + "ready/"),
              (std::vector<std::string>{p2 + "++ready.rdy", p2 + "++start.rdy", p1 + "++ready.rdy",
                                        p1 + "++start.rdy"}));
    EXPECT_EQ(ReadFile(box.results + "ready/" + p1 + "++ready.rdy"), "Ready!\r\n");

    // The exchange directory holds only the operator's tool again.
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});

    RunStatus st = box.Status("run.pref");
    EXPECT_EQ(st.progressmax, 2);
    EXPECT_EQ(st.progressact, 2);
    EXPECT_EQ(st.actual, "");
    EXPECT_EQ(st.last, FindOrder(box.samples).back());
    EXPECT_EQ(st.quit, 0);
    EXPECT_NE(st.starttime, 0);
    EXPECT_FALSE(FileExists(box.ProfilePath("run.pref.bak")));
    EXPECT_FALSE(FileExists(box.profileDir + "sandock-cpr.ins"));
    EXPECT_FALSE(Probe(box.instancePort, 500));

    // The VM commands ran without a shell, "%vmid%" in quotes staying one argument.
    auto calls = box.Invocations();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], "startvm|Test VM\t");
    EXPECT_EQ(calls[1], "controlvm|Test VM|poweroff\t");
    EXPECT_EQ(calls[2], "snapshot|Test VM|restorecurrent\t");
}

TEST(WorkerSimulatedGuest, ResumeAfterLastAndLastThatNoLongerExists) {
    Sandbox box;
    box.AddSample("a.bin", "first sample\n");
    box.AddSample("b.bin", "second sample\n");
    box.AddSample("c.bin", "third sample\n");
    auto order = FindOrder(box.samples);
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.statusLines = {"last = " + order[0], "quit = 0", "progressmax = 3", "progressact = 1"};
    box.WriteProfile("resume.pref", setup);

    EXPECT_EQ(box.RunWorker({"resume.pref"}, 60).exitStatus, 0);
    auto log = box.Log("resume.pref");
    EXPECT_EQ(Count(log, "Checking samplesource"), 0);  // progress set: no new count
    EXPECT_TRUE(
        ContainsInOrder(log, {"Analysis started", "Fast forward to last position", "Analysing:   " + order[1],
                              "Analysing:   " + order[2], "Analysis stopped"}));
    EXPECT_EQ(Count(log, kStars), 2);
    RunStatus st = box.Status("resume.pref");
    EXPECT_EQ(st.progressact, 3);
    EXPECT_EQ(st.progressmax, 3);
    EXPECT_EQ(st.last, order[2]);

    setup.statusLines = {"last = " + box.samples + "gone.bin", "quit = 0", "progressact = 1"};
    box.WriteProfile("gone.pref", setup);
    EXPECT_EQ(box.RunWorker({"gone.pref"}, 30).exitStatus, 0);
    log = box.Log("gone.pref");
    EXPECT_TRUE(ContainsInOrder(log, {"Fast forward to last position", "Analysis stopped"}));
    EXPECT_EQ(Count(log, kStars), 0);
    EXPECT_EQ(box.Status("gone.pref").progressact, 1);
}

TEST(WorkerSimulatedGuest, AlreadyDoneAndOverrideInSingleFileMode) {
    Sandbox box;
    std::string sample = box.AddSample("one.bin", kText);
    ProfileSetup setup;
    setup.samplesource = sample;
    setup.types = {BinType()};
    setup.timestampSubfolders = false;
    box.WriteProfile("single.pref", setup);
    const std::string prefix = Md5(kText) + "++00+bin";

    EXPECT_EQ(box.RunWorker({"single.pref"}, 30).exitStatus, 0);
    EXPECT_EQ(box.Status("single.pref").progressmax, 1);
    EXPECT_EQ(box.Status("single.pref").progressact, 1);
    EXPECT_TRUE(FileExists(box.results + prefix + ".zip"));  // no timestamp folder
    EXPECT_TRUE(FileExists(box.results + "_analysis_.txt"));

    // Single-file mode processes its file once per run; the ready marker makes it "Already done".
    EXPECT_EQ(box.RunWorker({"single.pref"}, 30).exitStatus, 0);
    auto log = box.Log("single.pref");
    EXPECT_EQ(Count(log, kStars), 1);
    EXPECT_EQ(Count(log, prefix + ": Already done"), 1);
    EXPECT_EQ(box.Status("single.pref").progressact, 2);

    setup.override = true;
    box.WriteProfile("single.pref", setup);
    EXPECT_EQ(box.RunWorker({"single.pref"}, 30).exitStatus, 0);
    log = box.Log("single.pref");
    EXPECT_EQ(Count(log, kStars), 2);
    EXPECT_EQ(Count(log, prefix + ": Already done"), 1);
}

TEST(WorkerSimulatedGuest, PersistentRunEndsThroughQuit) {
    Sandbox box;
    box.AddSample("p.bin", kText);
    ProfileSetup setup;
    setup.persistence = true;
    setup.types = {BinType()};
    box.WriteProfile("persist.pref", setup);

    pid_t pid = box.StartWorker({"persist.pref"});
    ASSERT_TRUE(box.WaitForLog("persist.pref", "    Zipping", 30));
    // The end of the first pass resets the progress; a sample added then is found by the second pass,
    // which skips the first sample silently.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (box.Status("persist.pref").progressact != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    box.AddSample("q.bin", "added later\n");
    ASSERT_TRUE(box.WaitForLog("persist.pref", "    Zipping", 30, 2));
    box.SetQuit("persist.pref", 1);
    RunResult r = box.WaitWorker(pid, 30);
    EXPECT_EQ(r.exitStatus, 0);
    auto log = box.Log("persist.pref");
    EXPECT_EQ(Count(log, "Checking samplesource"), 0);
    EXPECT_EQ(Count(log, kStars), 2);
    EXPECT_EQ(Count(log, "Analysing:   " + box.samples + "q.bin"), 1);
    for (const auto& l : log) EXPECT_EQ(l.find("Already done"), std::string::npos);
    EXPECT_TRUE(ContainsInOrder(log, {"    Zipping", "Analysis stopped", "sandock-cpr quitted", kDashes}));
    EXPECT_FALSE(FileExists(box.profileDir + "sandock-cpr.ins"));
    EXPECT_FALSE(FileExists(box.ProfilePath("persist.pref.bak")));
}

TEST(WorkerSimulatedGuest, StopAfterTheCurrentSample) {
    Sandbox box;
    box.AddSample("a.bin", "first\n");
    box.AddSample("b.bin", "second\n");
    box.SetProband("normal", 1.5);
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.autoreset = true;  // a stopped run keeps its progress all the same
    box.WriteProfile("quit1.pref", setup);
    pid_t pid = box.StartWorker({"quit1.pref"});
    ASSERT_TRUE(box.WaitForLog("quit1.pref", "    Waiting for Proband to transfer results", 30));
    box.SetQuit("quit1.pref", 1);
    EXPECT_EQ(box.WaitWorker(pid, 30).exitStatus, 0);
    auto log = box.Log("quit1.pref");
    EXPECT_EQ(Count(log, kStars), 1);
    EXPECT_TRUE(ContainsInOrder(log, {"    Zipping", "Analysis stopped", "sandock-cpr quitted"}));
    RunStatus st = box.Status("quit1.pref");
    EXPECT_EQ(st.progressact, 1);
    EXPECT_EQ(st.quit, 1);
    EXPECT_FALSE(st.last.empty());
}

TEST(WorkerSimulatedGuest, AutoresetAfterACompleteRun) {
    Sandbox box;
    box.AddSample("a.txt", "plain\n");
    ProfileSetup setup;
    setup.types = {BinType()};  // refuses the sample: no VM needed
    setup.autoreset = true;
    box.WriteProfile("reset.pref", setup);
    EXPECT_EQ(box.RunWorker({"reset.pref"}, 20).exitStatus, 0);
    RunStatus st = box.Status("reset.pref");
    EXPECT_EQ(st.progressact, 0);
    EXPECT_EQ(st.last, "");
    EXPECT_EQ(st.starttime, 0);
    EXPECT_EQ(st.progressmax, 1);
    EXPECT_EQ(Count(box.Log("reset.pref"), Md5("plain\n") + ": Unsupported filetype (ASCII text)"), 1);
}

// A setting that fails a start check would fail it at every pass: a persistent run ends too, with the
// status systemd is told not to restart on.
TEST(WorkerSimulatedGuest, PersistentRunFailingAStartCheckEndsWithTheConfigurationStatus) {
    Sandbox box;
    ProfileSetup setup;
    setup.persistence = true;
    setup.types = {BinType()};
    setup.ftpPath = box.root + "missing/";
    box.WriteProfile("check.pref", setup);

    EXPECT_EQ(box.RunWorker({"check.pref"}, 20).exitStatus, exit_status::kConfiguration);
    EXPECT_EQ(box.Log("check.pref"),
              (std::vector<std::string>{"sandock-cpr 2.1 (Build 77) started", "Analysis started",
                                        "FTP-path not found! ... Aborting.", "Analysis stopped",
                                        "sandock-cpr quitted", kDashes}));
    EXPECT_FALSE(FileExists(box.profileDir + "sandock-cpr.ins"));
}

TEST(WorkerSimulatedGuest, StartChecksInOrder) {
    Sandbox box;
    std::string empty = box.AddSample("empty.bin", "");
    // Each configuration abort with its exit status (the table in docs/operations.md).
    struct Case {
        const char* name;
        std::function<void(ProfileSetup&)> change;
        std::string message;
        int exitStatus = exit_status::kConfiguration;
    } cases[] = {
        {"types", [](ProfileSetup& s) { s.types.clear(); }, "No sampletypes defined! ... Aborting."},
        {"source", [&](ProfileSetup& s) { s.samplesource = " "; }, "No samplesource defined! ... Aborting."},
        {"ftp", [&](ProfileSetup& s) { s.ftpPath = box.root + "nope/"; },
         "FTP-path not found! ... Aborting."},
        {"results", [&](ProfileSetup& s) { s.resultsDirectory = box.root + "nope/"; },
         "Resultsdirectory not found! ... Aborting."},
        {"empty", [&](ProfileSetup& s) { s.samplesource = empty; },
         "Samplesourcefile is empty! ... Aborting."},
        {"missing", [&](ProfileSetup& s) { s.samplesource = box.samples + "nothing.bin"; },
         "Samplesourcefile not found! ... Aborting."},
        {"queue password",
         [&](ProfileSetup& s) { s.generalLines = {"samplequeue = postgresql://h:secret@db.example/q"}; },
         "Samplequeue not usable (the queue text holds a password, and the profile is copied into the guest: "
         "keep the password out of the profile (a password file of the database client))! ... Aborting."},
        {"queue file",
         [&](ProfileSetup& s) { s.generalLines = {"samplequeue = sqlite:" + box.root + "nope/queue.db"}; },
         "Sample queue could not be opened (" + box.root +
             "nope/queue.db: create: No such file or directory)! "
             "... No samples."},
    };
    for (const auto& c : cases) {
        ProfileSetup setup;
        setup.types = {BinType()};
        c.change(setup);
        std::string profile = std::string(c.name) + ".pref";
        box.WriteProfile(profile, setup);
        EXPECT_EQ(box.RunWorker({profile}, 20).exitStatus, c.exitStatus) << c.name;
        auto log = box.Log(profile);
        if (c.message.starts_with("Sample queue could not be opened")) {
            // The queue is opened after the start checks; its address is the run log's line before.
            ASSERT_GE(log.size(), 4u) << c.name;
            log.erase(log.begin() + 2, log.end() - 4);
        }
        EXPECT_EQ(log,
                  (std::vector<std::string>{"sandock-cpr 2.1 (Build 77) started", "Analysis started",
                                            c.message, "Analysis stopped", "sandock-cpr quitted", kDashes}))
            << c.name;
    }
    // A profile without any section counts as one without sample-types. (A name that is no profile at
    // all is refused on the console before anything is logged: WorkerOperator.CommandLineTypedByHand.)
    WriteFile(box.ProfilePath("blank.pref"), "");
    EXPECT_EQ(box.RunWorker({"blank.pref"}, 20).exitStatus, exit_status::kConfiguration);
    EXPECT_EQ(Count(box.Log("blank.pref"), "No sampletypes defined! ... Aborting."), 1);
}

TEST(WorkerSimulatedGuest, FileToolThatCannotBeStarted) {
    Sandbox box;
    box.AddSample("a.xyz", kText);
    box.AddSample("b.xyz", kBlob);
    ProfileSetup setup;
    TypeSetup t = TextType();
    t.fileTool = "no-such-file-tool";
    TypeSetup off = BinType();
    off.active = false;
    setup.types = {t, off};
    box.WriteProfile("tool.pref", setup);
    EXPECT_EQ(box.RunWorker({"tool.pref"}, 20).exitStatus, 0);
    auto log = box.Log("tool.pref");
    int toolLines = 0;
    for (const auto& l : log)
        toolLines += l.find("\"no-such-file-tool\" could not be started") != std::string::npos;
    EXPECT_EQ(toolLines, 1);  // one line per pass, not per sample
    EXPECT_EQ(Count(log, Md5(kText) + ": Unsupported filetype ()"), 1);
    EXPECT_EQ(Count(log, Md5(kBlob) + ": Unsupported filetype ()"), 1);
    EXPECT_EQ(box.Status("tool.pref").progressact, 2);
}

TEST(WorkerSimulatedGuest, ListingWithoutFind) {
    Sandbox box;
    box.AddSample("a.bin", kText);
    // A PATH that has the file tool but no find.
    std::string bin = box.root + "bin/";
    ::mkdir(bin.c_str(), 0755);
    std::string file = Capture("command -v file");
    file.pop_back();  // the line feed
    ASSERT_EQ(::symlink(file.c_str(), (bin + "file").c_str()), 0);
    box.pathOverride = bin.substr(0, bin.size() - 1);
    ProfileSetup setup;
    setup.types = {BinType()};
    box.WriteProfile("nofind.pref", setup);
    EXPECT_EQ(box.RunWorker({"nofind.pref"}, 20).exitStatus, 0);
    EXPECT_EQ(box.Log("nofind.pref"),
              (std::vector<std::string>{
                  "sandock-cpr 2.1 (Build 77) started", "Analysis started", "Checking samplesource",
                  "Samplesource could not be listed: find could not be started! ... No samples.",
                  "Analyzing 0 samples", "Analysis stopped", "sandock-cpr quitted", kDashes}));
}

TEST(WorkerSimulatedGuest, HostileSampleNameCannotRewriteStatus) {
    Sandbox box;
    box.AddSample("a.xyz", "one\n");
    box.AddSample("evil\rquit = 2\ractual = x.xyz", "two\n");
    box.AddSample("b.xyz", "three\n");
    ProfileSetup setup;
    setup.types = {BinType()};  // refuses every sample: no VM needed
    box.WriteProfile("names.pref", setup);
    EXPECT_EQ(box.RunWorker({"names.pref"}, 20).exitStatus, 0);
    auto log = box.Log("names.pref");
    EXPECT_EQ(Count(log, "Sample skipped, its path holds a line break: " + box.samples +
                             "evil?quit = 2?actual = x.xyz"),
              1);
    EXPECT_EQ(Count(log, Md5("one\n") + ": Unsupported filetype (ASCII text)"), 1);
    EXPECT_EQ(Count(log, Md5("three\n") + ": Unsupported filetype (ASCII text)"), 1);
    EXPECT_EQ(ReadFile(box.ProfilePath("names.pref")).find('\r'), std::string::npos);
    EXPECT_EQ(box.Status("names.pref").progressact, 3);
    EXPECT_EQ(box.Status("names.pref").quit, 0);
}

TEST(WorkerSimulatedGuest, ResultsThatCannotBeFiledGoToTheQuarantineFolder) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    // A plain file where the year folder of the run should be: the result folder cannot be made.
    WriteFile(box.results + FormatTime("%yyyy", LocalNowSeconds()), "in the way");
    ProfileSetup setup;
    setup.types = {BinType()};
    box.WriteProfile("keep.pref", setup);
    EXPECT_EQ(box.RunWorker({"keep.pref"}, 40).exitStatus, 0);

    const std::string prefix = Md5(kText) + "++00+bin";
    const std::string quarantine = box.results + "quarantine/";
    const std::vector<std::string> kept = {prefix + "++procmon.csv", prefix + "++sandock.log2",
                                           prefix + ".zip"};
    auto log = box.Log("keep.pref");
    for (const auto& name : kept) {
        bool reported = false;
        const std::string tail = ", moved to the quarantine folder " + quarantine + ": " + name;
        for (const auto& l : log) {
            reported |= l.rfind("    Filing failed (", 0) == 0 && l.size() > tail.size() &&
                        l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        }
        EXPECT_TRUE(reported) << name;
        EXPECT_TRUE(FileExists(quarantine + name)) << name;
    }
    // Nothing stays where the next guest could fetch it over FTP.
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
    // Stored in the quarantine counts as stored: the ready marker is handed over.
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
}

TEST(WorkerSimulatedGuest, ResultsThatCannotBePackedAreFiledUnpacked) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.timestampSubfolders = false;
    // A zip that cannot write its archive (full disk, say).
    ::mkdir((box.root + "bin").c_str(), 0755);
    WriteFile(box.root + "bin/zip", "#!/bin/sh\nexit 15\n");
    ::chmod((box.root + "bin/zip").c_str(), 0755);
    box.pathOverride = box.root + "bin:" + std::string(std::getenv("PATH"));
    box.WriteProfile("nozip.pref", setup);
    EXPECT_EQ(box.RunWorker({"nozip.pref"}, 40).exitStatus, 0);
    const std::string prefix = Md5(kText) + "++00+bin";
    auto log = box.Log("nozip.pref");
    for (const std::string entry : {"procmon.pml", "windump.pcap", "sample.bin"}) {
        EXPECT_EQ(Count(log, "    Zipping failed, filed unpacked: " + prefix + "++" + entry), 1) << entry;
        EXPECT_EQ(ReadFile(box.results + prefix + "++" + entry).empty(), false) << entry;
    }
    EXPECT_EQ(ReadFile(box.results + prefix + "++sample.bin"), kText);
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
}

TEST(WorkerSimulatedGuest, EmergencyStopWhileWaitingForResults) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_finish");
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 60;
    setup.types = {t};
    setup.killall[0] = setup.killall[3] = 1;  // the emergency stop runs no kill workaround
    box.WriteProfile("stop.pref", setup);

    pid_t pid = box.StartWorker({"stop.pref"});
    ASSERT_TRUE(box.WaitForLog("stop.pref", "    Waiting for Proband to transfer results", 30));
    EXPECT_TRUE(FileExists(box.ftp + "sandock.pref"));
    EXPECT_TRUE(FileExists(box.ftp + "shady.bin"));
    box.SetQuit("stop.pref", 2);
    EXPECT_EQ(box.WaitWorker(pid, 20).exitStatus, 0);

    auto log = box.Log("stop.pref");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"    Waiting for Proband to transfer results", "Analysis stopped",
                                        "sandock-cpr quitted", kDashes}));
    auto calls = box.Invocations();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].substr(0, 9), "controlvm");
    EXPECT_EQ(calls[2].substr(0, 8), "snapshot");
    EXPECT_FALSE(FileExists(box.ftp + "sandock.pref"));
    EXPECT_FALSE(FileExists(box.ftp + "shady.bin"));
    EXPECT_FALSE(FileExists(box.profileDir + "sandock-cpr.ins"));
    EXPECT_FALSE(FileExists(box.ProfilePath("stop.pref.bak")));
    EXPECT_EQ(box.Status("stop.pref").progressact, 0);  // not counted as finished
    EXPECT_EQ(box.Status("stop.pref").actual, box.samples + "x.bin");
}

TEST(WorkerSimulatedGuest, ProbandThatNeverStartsIsRestartedUntilQuit) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_start");
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.timeoutStart = 1;
    // The fake stop and revert answer at once; time-outs with room keep a loaded machine from forcing them.
    setup.timeoutStop = 10;
    setup.timeoutRevert = 10;
    box.WriteProfile("restart.pref", setup);

    pid_t pid = box.StartWorker({"restart.pref"});
    ASSERT_TRUE(box.WaitForLog("restart.pref", "    Starting VM", 60, 3));
    box.SetQuit("restart.pref", 2);
    EXPECT_EQ(box.WaitWorker(pid, 60).exitStatus, 0);
    auto log = box.Log("restart.pref");
    const std::vector<std::string> round = {"    Starting VM", "    Waiting for Proband to execute sample",
                                            "    Re-Stopping VM", "    Re-Reverting VM"};
    std::vector<std::string> twice = round;
    Append(twice, round);
    twice.push_back("    Starting VM");
    EXPECT_TRUE(ContainsInOrder(log, twice));
    EXPECT_EQ(Count(log, "    Force needed!"), 0) << ::testing::PrintToString(log);
    EXPECT_TRUE(ContainsInOrder(log, {"Analysis stopped", "sandock-cpr quitted"}));
    // The copies stayed for the next attempt; the emergency stop removed them.
    EXPECT_FALSE(FileExists(box.ftp + "shady.bin"));
    int starts = 0;
    for (const auto& c : box.Invocations()) starts += c.rfind("startvm|", 0) == 0;
    EXPECT_GE(starts, 3);
}

TEST(WorkerSimulatedGuest, ProbandThatStartsOnTheSecondAttempt) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_start_once");
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.timeoutStart = 1;
    box.WriteProfile("again.pref", setup);
    EXPECT_EQ(box.RunWorker({"again.pref"}, 60).exitStatus, 0);
    auto log = box.Log("again.pref");
    EXPECT_TRUE(ContainsInOrder(
        log, {"    Starting VM", "    Re-Stopping VM", "    Re-Reverting VM", "    Starting VM",
              "    Waiting for Proband to transfer results", "    Zipping"}));
    EXPECT_TRUE(FileExists(box.ResultFolder("again.pref") + Md5(kText) + "++00+bin.zip"));
}

TEST(WorkerSimulatedGuest, ProbandThatNeverFinishesNeedsEmergencyBreak) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_finish");
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 2;
    setup.types = {t};
    box.WriteProfile("break.pref", setup);
    EXPECT_EQ(box.RunWorker({"break.pref"}, 40).exitStatus, 0);
    auto log = box.Log("break.pref");
    EXPECT_TRUE(
        ContainsInOrder(log, {"    Waiting for Proband to transfer results", "    Emergency break needed!",
                              "    Stopping VM", "    Reverting VM", "Analysis stopped"}));
    EXPECT_EQ(Count(log, "    Zipping"), 0);
    const std::string prefix = Md5(kText) + "++00+bin";
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++start.rdy"));
    EXPECT_FALSE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
    // The sample counts as finished; the exchange directory is clean.
    EXPECT_EQ(box.Status("break.pref").progressact, 1);
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
}

TEST(WorkerSimulatedGuest, VmCommandsThatCannotBeStarted) {
    struct Case {
        const char* name;
        void (*change)(ProfileSetup&);
        const char* message;
    } cases[] = {
        {"start", [](ProfileSetup& s) { s.startCmd = "NoSuchVBoxManage startvm %vmid%"; },
         "VM-Start unsuccessful - check command! ... Aborting."},
        {"stop", [](ProfileSetup& s) { s.stopCmd = ""; },
         "VM-Stop unsuccessful - check command! ... Aborting."},
        {"revert", [](ProfileSetup& s) { s.revertCmd = "/nonexistent/VBoxManage snapshot"; },
         "VM-Revert unsuccessful - check command! ... Aborting."},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.AddSample("x.bin", kText);
        box.AddSample("y.bin", "another\n");
        ProfileSetup setup;
        setup.types = {BinType()};
        c.change(setup);
        box.WriteProfile("vm.pref", setup);
        EXPECT_EQ(box.RunWorker({"vm.pref"}, 40).exitStatus, 0);
        auto log = box.Log("vm.pref");
        EXPECT_TRUE(ContainsInOrder(log, {c.message, "Analysis stopped", "sandock-cpr quitted"})) << c.name;
        // The pass ended at the first sample, which stays unfinished for the next run.
        EXPECT_EQ(Count(log, kStars), 1) << c.name;
        EXPECT_EQ(box.Status("vm.pref").progressact, 0) << c.name;
        EXPECT_EQ(box.Status("vm.pref").last, "") << c.name;
    }
}

TEST(WorkerSimulatedGuest, HangingStopCommandIsForced) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetVmMode("controlvm", "hang");
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.timeoutStop = 1;
    box.WriteProfile("hang.pref", setup);
    // The hung command never returns by itself: the bounded run shows the stop was forced.
    EXPECT_EQ(box.RunWorker({"hang.pref"}, 90).exitStatus, 0);
    auto log = box.Log("hang.pref");
    EXPECT_TRUE(
        ContainsInOrder(log, {"    Stopping VM", "    Force needed!", "    Reverting VM", "    Zipping"}));
    EXPECT_EQ(Count(log, "    Force needed!"), 1);
    // The helper the hung command started was killed with it (its whole process group).
    std::string helpers = ReadFile(box.vm + "helper.pids");
    ASSERT_FALSE(helpers.empty());
    pid_t helper = std::stoi(helpers);
    bool gone = false;
    for (int i = 0; i < 1500 && !gone; ++i) {
        gone = ::kill(helper, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST(WorkerSimulatedGuest, KillWorkaroundSwitchesPerPhase) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    // Stand-ins named like the VM processes, started with the VM.
    WriteFile(box.vm + "dummies", "VirtualBox VBoxXPCOMIPCD VBoxSVC");
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.killall[0] = 1;  // after the stop: VirtualBox
    setup.killall[5] = 1;  // end of the analysis: VBoxSVC
    box.WriteProfile("kill.pref", setup);
    EXPECT_EQ(box.RunWorker({"kill.pref"}, 40).exitStatus, 0);
    auto calls = box.Invocations();
    ASSERT_EQ(calls.size(), 3u);
    // At the revert, VirtualBox is gone (phase 1), VBoxSVC still there (phase 2 comes later).
    EXPECT_EQ(calls[2], "snapshot|Test VM|restorecurrent\tVBoxSVC,VBoxXPCOMIPCD");
    std::string live =
        Capture("for p in $(awk '{print $2}' '" + box.vm +
                "dummy.pids'); do [ -d /proc/$p ] && grep -q '^State:.[^Z]' /proc/$p/status && "
                "cat /proc/$p/comm; done");
    EXPECT_EQ(live, "VBoxXPCOMIPCD\n");
}

TEST(WorkerSimulatedGuest, WhileScriptAndAfterScriptAfterZipping) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    // Long enough for two ticks even where each tick's script takes seconds (sanitizers on a loaded machine).
    box.SetProband("normal", 7);
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 60;
    setup.types = {t};
    setup.cprLines = {"execute.while.every = 1", "execute.while = echo tick >> %sample%++while.txt",
                      "execute.after.after_zipping = 1",
                      "execute.after = ls %SAMPLE%.zip > %md5%++after.txt"};
    box.WriteProfile("scripts.pref", setup);
    EXPECT_EQ(box.RunWorker({"scripts.pref"}, 40).exitStatus, 0);
    auto log = box.Log("scripts.pref");
    int ticks = Count(log, "    Executing actions (WHILE Proband)");
    EXPECT_GE(ticks, 2);
    EXPECT_TRUE(
        ContainsInOrder(log, {"    Waiting for Proband to transfer results",
                              "    Executing actions (WHILE Proband)", "    Stopping VM", "    Reverting VM",
                              "    Zipping", "    Executing actions (AFTER Proband AFTER Zipping)"}));
    const std::string folder = box.ResultFolder("scripts.pref");
    const std::string prefix = Md5(kText) + "++00+bin";
    std::string whileOut = ReadFile(folder + prefix + "++while.txt");
    EXPECT_EQ(static_cast<int>(std::count(whileOut.begin(), whileOut.end(), '\n')), ticks);
    // The after script saw the finished archive.
    EXPECT_EQ(ReadFile(folder + Md5(kText) + "++after.txt"), prefix + ".zip\n");
}

TEST(WorkerSimulatedGuest, SecondInstanceIsRefused) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_finish");
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 60;
    setup.types = {t};
    box.WriteProfile("first.pref", setup);
    box.WriteProfile("second.pref", setup);

    pid_t first = box.StartWorker({"first.pref"});
    ASSERT_TRUE(box.WaitForLog("first.pref", "    Waiting for Proband to transfer results", 30));
    EXPECT_EQ(ReadFile(box.profileDir + "sandock-cpr.ins"), "first.pref\n");
    EXPECT_EQ(box.RunWorker({"second.pref", "force"}, 20).exitStatus, exit_status::kAlreadyRunning);
    EXPECT_EQ(box.Log("second.pref"),
              (std::vector<std::string>{"sandock-cpr 2.1 (Build 77) started", "Analysis started",
                                        "There's already an instance of sandock-cpr running! Aborting ..."}));
    EXPECT_EQ(ReadFile(box.profileDir + "sandock-cpr.ins"), "first.pref\n");
    EXPECT_EQ(box.Status("second.pref").starttime, 0);  // the second worker changed nothing

    // Probes of the GUI (every 5 s in real life) all get through while the worker waits.
    int failures = 0;
    int slow = 0;
    for (int i = 0; i < 1000; ++i) {
        auto start = std::chrono::steady_clock::now();
        failures += Probe(box.instancePort, 3000) ? 0 : 1;
        slow += std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900) ? 1 : 0;
    }
    EXPECT_EQ(failures, 0);
    // A probe whose client port meets a TIME_WAIT of an earlier probe waits for one SYN retry (1 s); that
    // is the loopback stack, seen with any accepting server. A listener that stopped accepting would make
    // every probe after the hundredth time out instead.
    EXPECT_LE(slow, 10);

    box.SetQuit("first.pref", 2);
    EXPECT_EQ(box.WaitWorker(first, 20).exitStatus, 0);
    EXPECT_FALSE(Probe(box.instancePort, 500));
}

// A long Researcher script does not silence the instance port: more probes than the listen queue holds
// all get through while the script runs.
TEST(WorkerSimulatedGuest, ProbesAnsweredWhileAScriptRuns) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_finish");
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 60;
    setup.types = {t};
    setup.cprLines = {"execute.before = sleep 4"};
    box.WriteProfile("p.pref", setup);

    pid_t worker = box.StartWorker({"p.pref", "force"});
    ASSERT_TRUE(box.WaitForLog("p.pref", "    Executing actions (BEFORE Proband)", 30));
    int failures = 0;
    for (int i = 0; i < 150; ++i) failures += Probe(box.instancePort, 3000) ? 0 : 1;
    EXPECT_EQ(failures, 0);
    box.SetQuit("p.pref", 2);
    EXPECT_EQ(box.WaitWorker(worker, 30).exitStatus, 0);
}

// A one-shot HTTP server on 127.0.0.1 that answers every request with a status line: the probe host.
class HttpServer {
  public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[2048];
                (void)!::read(c, buf, sizeof buf);
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                (void)!::write(c, reply, sizeof reply - 1);
                ::close(c);
            }
        });
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WorkerSimulatedGuest, OnlineWithAndWithoutForce) {
    Sandbox box;
    HttpServer server;
    box.probeHost = "127.0.0.1:" + std::to_string(server.port());
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.samplesource = " ";  // the pass ends at its first check
    box.WriteProfile("online.pref", setup);

    EXPECT_EQ(box.RunWorker({"online.pref", "now"}, 40).exitStatus, 0);
    EXPECT_EQ(
        box.Log("online.pref"),
        (std::vector<std::string>{
            "sandock-cpr 2.1 (Build 77) started", "Alert: Sandock is online! Checking how to continue ...",
            "Startup of analysis has been cancelled because of missing force-parameter!",
            "sandock-cpr quitted", kDashes}));

    box.WriteProfile("forced.pref", setup);
    EXPECT_EQ(box.RunWorker({"forced.pref", "-FORCEd"}, 40).exitStatus, exit_status::kConfiguration);
    EXPECT_EQ(
        box.Log("forced.pref"),
        (std::vector<std::string>{"sandock-cpr 2.1 (Build 77) started",
                                  "Alert: Sandock is online! Checking how to continue ...",
                                  "Sandock has been forced to analyze though it is connected to the public "
                                  "Internet!",
                                  "Analysis started", "No samplesource defined! ... Aborting.",
                                  "Analysis stopped", "sandock-cpr quitted", kDashes}));
}

TEST(WorkerSimulatedGuest, FatalSignalLeavesErrorReportAndNextStartKeepsSavedEditsOrRestoresALostProfile) {
    Sandbox box;
    box.AddSample("x.bin", kText);
    box.SetProband("never_finish");
    ProfileSetup setup;
    TypeSetup t = BinType();
    t.timeoutResult = 60;
    setup.types = {t};
    box.WriteProfile("crash.pref", setup);
    const std::string original = ReadFile(box.ProfilePath("crash.pref"));

    pid_t pid = box.StartWorker({"crash.pref"});
    ASSERT_TRUE(box.WaitForLog("crash.pref", "    Waiting for Proband to transfer results", 30));
    ::kill(pid, SIGSEGV);
    EXPECT_EQ(box.WaitWorker(pid, 20).exitStatus, 0);

    std::string report = ReadFile(box.profileDir + "sandock.error");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 6);
    EXPECT_EQ(report.rfind("ErrorAddress(): ", 0), 0u);
    EXPECT_NE(report.find("\nErrorCode(): 11\n"), std::string::npos);
    EXPECT_NE(report.find("\nActualThreadLine: 0\n"), std::string::npos);
    // Nothing else was cleaned up: the instance file and the backup stay.
    EXPECT_TRUE(FileExists(box.profileDir + "sandock-cpr.ins"));
    EXPECT_TRUE(FileExists(box.ProfilePath("crash.pref.bak")));
    EXPECT_NE(ReadFile(box.ProfilePath("crash.pref")), original);  // [status] changed during the run

    // The analyst saves an edit after the kill: the next start keeps it and sets the older backup aside.
    const std::string path = box.ProfilePath("crash.pref");
    const std::string backupBytes = ReadFile(path + ".bak");
    {
        Profile p;
        ASSERT_TRUE(p.Open(path));
        p.SelectGroup("general");
        p.WriteText("rundescription", "edited after the kill");
        ASSERT_TRUE(p.Close());
    }
    box.SetProband("normal");
    EXPECT_EQ(box.RunWorker({"crash.pref"}, 40).exitStatus, 0);
    auto log = box.Log("crash.pref");
    EXPECT_TRUE(ContainsInOrder(
        log, {"    Waiting for Proband to transfer results", "sandock-cpr 2.1 (Build 77) started",
              "Analysis started",
              "Forced quit last time: the configuration file is intact and stays as saved; its older backup "
              "was set aside as " +
                  path + ".bak.old",
              "Checking samplesource"}));
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Configuration file has been restored due to a forced quit last time!"),
              0);
    EXPECT_NE(ReadFile(path).find("rundescription = edited after the kill\n"), std::string::npos);
    EXPECT_EQ(ReadFile(path + ".bak.old"), backupBytes);
    EXPECT_FALSE(FileExists(path + ".bak"));

    // A profile that lost its content (empty) is what the backup protects: it is restored.
    WriteFile(path + ".bak", backupBytes);
    WriteFile(path, "");
    EXPECT_EQ(box.RunWorker({"crash.pref"}, 40).exitStatus, 0);
    log = box.Log("crash.pref");
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Configuration file has been restored due to a forced quit last time!"),
              1);
    EXPECT_NE(ReadFile(path).find("[type-"), std::string::npos);
    EXPECT_FALSE(FileExists(path + ".bak"));
}

}  // namespace
}  // namespace sandock::simulated_guest
