// Cases of the real sandock-cpr against the simulated guest for what an operator meets outside the demo: the
// command line typed by hand, directories without their final "/", stops by signal and after a killed run, VM
// commands that fail, a guest that never arms, and a guest that sends no monitoring results.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sandock/profile.h"
#include "sandock/text.h"
#include "sandock/timefmt.h"
#include "sandock/worker/command_line.h"
#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

ProfileSetup BinSetup() {
    ProfileSetup setup;
    setup.types = {BinType()};
    return setup;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutSeconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST(WorkerOperator, CommandLineTypedByHand) {
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        std::string out;  // part of standard output
        std::string err;  // part of standard error
    };
    Sandbox box;
    box.WriteProfile("real.pref", BinSetup());
    const Case cases[] = {
        {{"--help"}, 0, "Usage: sandock-cpr _profile_ [force]", ""},
        {{"-h", "force"}, 0, "Usage: sandock-cpr _profile_ [force]", ""},
        {{"missing.pref", "force"},
         worker::kExitNoProfile,
         "",
         "no profile \"missing.pref\" in " + box.profileDir},
        {{box.profileDir + "real.pref"}, worker::kExitNoProfile, "", "not a path"},
        {{"--verbose"}, worker::kExitNoProfile, "", "unknown option \"--verbose\""},
    };
    for (const Case& c : cases) {
        RunResult r = box.RunWorker(c.args, 30);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[0];
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    }
    // Nothing was started: no log of a profile named after an option, no online check, no run.
    EXPECT_EQ(SortedEntries(box.profileDir), std::vector<std::string>{"real.pref"});
}

TEST(WorkerOperator, DirectoriesWithoutTheirFinalSlashAreUsedInside) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    ProfileSetup setup = BinSetup();
    setup.ftpPath = box.ftp.substr(0, box.ftp.size() - 1);
    setup.resultsDirectory = box.results.substr(0, box.results.size() - 1);
    setup.timestampSubfolders = false;
    box.WriteProfile("slash.pref", setup);
    EXPECT_EQ(box.RunWorker({"slash.pref"}, 90).exitStatus, 0);

    const std::string prefix = Md5("one") + "++00+bin";
    auto log = box.Log("slash.pref");
    EXPECT_TRUE(
        ContainsInOrder(log, {"Results of this pass: " + box.results, "    Zipping", "Analysis stopped"}));
    EXPECT_TRUE(FileExists(box.results + prefix + ".zip"));
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
    // Nothing beside the two folders.
    EXPECT_FALSE(FileExists(box.root + "ftpshady.bin"));
    EXPECT_FALSE(FileExists(box.root + "ftpsandock.pref"));
    EXPECT_FALSE(FileExists(box.root + "resultsready"));
}

TEST(WorkerOperator, ATimestampFolderAnotherWorkerTookIsPassedByAndTheLogNamesTheOneUsed) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    box.WriteProfile("taken.pref", BinSetup());
    // Another worker sharing the results directory holds every second of the coming minute.
    const int64_t now = LocalNowSeconds();
    for (int64_t t = now; t < now + 60; ++t)
        std::filesystem::create_directories(box.results + FormatTime("%yyyy/%mm/%dd/%hh%ii%ss", t));
    EXPECT_EQ(box.RunWorker({"taken.pref"}, 90).exitStatus, 0);

    const int64_t used = box.Status("taken.pref").starttime;  // the status names the folder filed into
    EXPECT_GE(used, now + 60);
    const std::string folder = box.ResultFolder("taken.pref");
    const std::string prefix = Md5("one") + "++00+bin";
    EXPECT_TRUE(FileExists(folder + prefix + ".zip"));
    EXPECT_TRUE(FileExists(folder + "_analysis_.txt"));
    // The report finds a pass's results by this line.
    EXPECT_TRUE(ContainsInOrder(box.Log("taken.pref"), {"Results of this pass: " + folder, "    Zipping"}));
    for (int64_t t = now; t < now + 60; ++t)
        EXPECT_TRUE(SortedEntries(box.results + FormatTime("%yyyy/%mm/%dd/%hh%ii%ss/", t)).empty());
}

TEST(WorkerOperator, StopSignalsStopAndRevertTheVmAndEndTheRun) {
    for (int signal : {SIGTERM, SIGINT}) {
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        Sandbox box;
        box.AddSample("one.bin", "one");
        box.WriteProfile("sig.pref", BinSetup());
        box.SetProband("never_finish");
        pid_t pid = box.StartWorker({"sig.pref"});
        ASSERT_TRUE(box.WaitForLog("sig.pref", "    Waiting for Proband to transfer results", 60)) << name;
        ::kill(pid, signal);
        EXPECT_EQ(box.WaitWorker(pid, 60).exitStatus, 0) << name;

        auto log = box.Log("sig.pref");
        EXPECT_TRUE(ContainsInOrder(
            log, {"Stop requested by " + name + ": handled like quit = 2 (VM stopped and reverted)",
                  "Analysis stopped", "sandock-cpr quitted"}));
        auto calls = box.Invocations();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 2].substr(0, calls[calls.size() - 2].find('\t')),
                  "controlvm|Test VM|poweroff");
        EXPECT_EQ(calls.back().substr(0, calls.back().find('\t')), "snapshot|Test VM|restorecurrent");
        EXPECT_FALSE(FileExists(box.ftp + "sandock.pref")) << name;
        EXPECT_FALSE(FileExists(box.ftp + "shady.bin")) << name;
        EXPECT_FALSE(FileExists(box.profileDir + "sig.pref.bak")) << name;
        EXPECT_FALSE(FileExists(box.results + "ready/" + Md5("one") + "++00+bin++ready.rdy")) << name;
    }
}

TEST(WorkerOperator, AfterAKilledRunTheVmIsStoppedAndRevertedBeforeTheFirstAnalysis) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    box.WriteProfile("kill.pref", BinSetup());
    box.SetProband("never_finish");
    pid_t pid = box.StartWorker({"kill.pref"});
    ASSERT_TRUE(box.WaitForLog("kill.pref", "    Waiting for Proband to transfer results", 60));
    ::kill(pid, SIGKILL);
    box.WaitWorker(pid, 30);
    const size_t callsBefore = box.Invocations().size();

    box.SetProband("normal");
    EXPECT_EQ(box.RunWorker({"kill.pref"}, 90).exitStatus, 0);
    EXPECT_TRUE(
        ContainsInOrder(box.Log("kill.pref"),
                        {"The last run did not end cleanly: stopping and reverting the VM before the "
                         "first analysis",
                         "Analysing:   " + box.samples + "one.bin", "    Zipping", "Analysis stopped"}));
    auto calls = box.Invocations();
    ASSERT_GT(calls.size(), callsBefore + 2);
    auto command = [&](size_t i) { return calls[i].substr(0, calls[i].find('\t')); };
    EXPECT_EQ(command(callsBefore), "controlvm|Test VM|poweroff");
    EXPECT_EQ(command(callsBefore + 1), "snapshot|Test VM|restorecurrent");
    EXPECT_EQ(command(callsBefore + 2), "startvm|Test VM");
    EXPECT_TRUE(FileExists(box.ResultFolder("kill.pref") + Md5("one") + "++00+bin.zip"));
}

TEST(WorkerOperator, FailingStartCommandIsLoggedAndQuitOneEndsTheRestarts) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    ProfileSetup setup = BinSetup();
    setup.timeoutStart = 1;
    setup.timeoutStop = 1;
    setup.timeoutRevert = 1;
    box.WriteProfile("fail.pref", setup);
    box.SetVmMode("startvm", "fail");
    pid_t pid = box.StartWorker({"fail.pref"});
    const std::string hint =
        "    The Proband has not signalled its start after 3 starts: run the VM commands (start, stop, "
        "revert) "
        "by hand as this user and check that the agent is armed in the snapshot";
    ASSERT_TRUE(box.WaitForLog("fail.pref", hint, 90));
    box.SetQuit("fail.pref", 1);
    EXPECT_EQ(box.WaitWorker(pid, 90).exitStatus, 0);

    auto log = box.Log("fail.pref");
    EXPECT_TRUE(ContainsInOrder(
        log,
        {"    Starting VM",
         "    VM command failed with exit status 1: VBoxManage startvm \"Test VM\" -- VBoxManage: error: "
         "Could not find a registered machine named 'Test VM'",
         "    Re-Stopping VM", hint,
         "    Stop requested while the Proband has not started: VM stopped and reverted, sample left for "
         "the next run",
         "Analysis stopped"}));
    EXPECT_EQ(Count(log, hint), 1);
    EXPECT_FALSE(FileExists(box.ftp + "sandock.pref"));
    EXPECT_FALSE(FileExists(box.ftp + "shady.bin"));
    EXPECT_TRUE(box.Status("fail.pref").last.empty());  // the sample is left for the next run
}

TEST(WorkerOperator, ResultsTheGuestDidNotSendAreLogged) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    box.WriteProfile("unmon.pref", BinSetup());
    box.SetProband("unmonitored");
    EXPECT_EQ(box.RunWorker({"unmon.pref"}, 90).exitStatus, 0);
    auto log = box.Log("unmon.pref");
    EXPECT_TRUE(ContainsInOrder(
        log, {"    Waiting for Proband to transfer results",
              "    Result missing, the Proband did not send it: procmon.pml",
              "    Result missing, the Proband did not send it: procmon.csv",
              "    Result missing, the Proband did not send it: windump.pcap", "    Stopping VM"}));

    Sandbox full;
    full.AddSample("one.bin", "one");
    full.WriteProfile("mon.pref", BinSetup());
    EXPECT_EQ(full.RunWorker({"mon.pref"}, 90).exitStatus, 0);
    for (const std::string& line : full.Log("mon.pref"))
        EXPECT_EQ(line.find("Result missing"), std::string::npos) << line;
}

TEST(WorkerOperator, AReadyMarkerOlderThanTheStartMarkerIsNotAccepted) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    ProfileSetup setup = BinSetup();
    setup.types[0].timeoutResult = 60;
    box.WriteProfile("stale.pref", setup);
    box.SetProband("normal", 6);
    pid_t pid = box.StartWorker({"stale.pref"});
    ASSERT_TRUE(box.WaitForLog("stale.pref", "    Waiting for Proband to transfer results", 60));
    const std::string ready = Md5("one") + "++00+bin++ready.rdy";
    WriteFile(box.ftp + ready, "Ready!\r\n");
    ASSERT_TRUE(test::BackdateFile(box.ftp + ready, 3600));
    EXPECT_EQ(box.WaitWorker(pid, 90).exitStatus, 0);

    auto log = box.Log("stale.pref");
    EXPECT_TRUE(
        ContainsInOrder(log, {"    Waiting for Proband to transfer results",
                              "    Ready marker older than this analysis's start marker, moved to the "
                              "quarantine folder " +
                                  box.results + "quarantine/: " + ready,
                              "    Zipping"}));
    EXPECT_TRUE(WaitUntil([&] { return FileExists(box.results + "ready/" + ready); }, 5));
    EXPECT_NE(Capture("unzip -l " + box.ResultFolder("stale.pref") + Md5("one") + "++00+bin.zip"), "");
}

TEST(WorkerOperator, TheGuestGetsOnlyWhatItsAgentReads) {
    Sandbox box;
    box.AddSample("one.bin", "one");
    ProfileSetup setup = BinSetup();
    setup.cprLines = {"execute.before = curl -H 'token: s3cr3t' https://intranet.example.invalid/"};
    box.WriteProfile("guest.pref", setup);
    box.SetProband("never_finish");
    pid_t pid = box.StartWorker({"guest.pref"});
    ASSERT_TRUE(box.WaitForLog("guest.pref", "    Waiting for Proband to transfer results", 60));
    const std::string copy = ReadFile(box.ftp + "sandock.pref");
    box.SetQuit("guest.pref", 2);
    EXPECT_EQ(box.WaitWorker(pid, 60).exitStatus, 0);

    for (const std::string& hidden : {std::string("s3cr3t"), std::string("[cpr]"), box.ftp, box.results,
                                      box.samples, std::string("command_startvm"), std::string("Test VM")})
        EXPECT_EQ(copy.find(hidden), std::string::npos) << hidden << " in\n" << copy;
    for (const std::string& kept :
         {std::string("samplename = shady\n"), std::string("define.tool = tool.exe\n"),
          std::string("define.result = [procmon.pml]\n"), std::string("[type-bin]\n"),
          std::string("script = %sample%\n"), std::string("type = bin\n"), std::string("suffix = bin\n")})
        EXPECT_NE(copy.find(kept), std::string::npos) << kept << " missing in\n" << copy;
}

// The plain-QEMU example profile as shipped, with its paths and time-outs moved into the sandbox: the
// fake emulator loads the image's internal snapshot "armed" and runs the simulated Proband; the revert
// applies the snapshot to the image again once the emulator has let go of it.
TEST(WorkerOperator, QemuExampleProfileStartsFromTheArmedSnapshotAndRevertsTheImage) {
    Sandbox box;
    const std::string sample = box.AddSample("tool.url", "http://example.invalid/\n");
    const std::string image = box.vm + "proband.qcow2";
    WriteFile(image, "qcow2 image");
    WriteFile(image + ".snapshots", "armed\n");
    ASSERT_TRUE(UseExampleProfile(
        box, SANDOCK_EXAMPLES_DIR "/profiles/qemu.pref", "qemu.pref", 10, 10, [&](Profile& p) {
            for (const char* key : {"command_startvm", "command_stopvm", "command_revertvm"})
                p.WriteText(key, ReplaceAll(p.ReadText(key, ""), "/run/sandock/", box.vm));
            p.WriteText("vmid", image);
        }));
    EXPECT_EQ(box.RunWorker({"qemu.pref"}, 120).exitStatus, 0);

    const std::string prefix = Md5("http://example.invalid/\n") + "++00+URL";
    auto log = box.Log("qemu.pref");
    EXPECT_TRUE(ContainsInOrder(
        log, {"Analysing:   " + sample, "    Starting VM", "    Waiting for Proband to transfer results",
              "    Stopping VM", "    Reverting VM", "    Zipping", "Analysis stopped"}));
    for (const std::string& line : log) EXPECT_EQ(line.find("VM command"), std::string::npos) << line;
    const std::string calls = ReadFile(box.vm + "qemu.log");
    EXPECT_NE(
        calls.find("-drive|file=" + image + ",if=virtio|-loadvm|armed|-pidfile|" + box.vm + "proband.pid"),
        std::string::npos)
        << calls;
    EXPECT_NE(calls.find("img|snapshot|-a|armed|" + image + "\n"), std::string::npos) << calls;
    EXPECT_FALSE(FileExists(box.vm + "proband.pid"));  // the emulator has ended
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
    EXPECT_TRUE(FileExists(box.results + prefix + ".zip"));
}

}  // namespace
}  // namespace sandock::simulated_guest
