// The agent under faults: a sample script that outlives the sample time, the password around failed and
// interrupted transfers, leftovers of a trial run, registry views, a full disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_platform.h"
#include "sandock/agent/agent.h"

using namespace sandock::agent;
using sandock::agent::test::FakePlatform;

namespace {

class AgentFaults : public ::testing::Test {
  protected:
    AgentFaults() : agent(fake, fake.workDir) {
        agent.settings = {fake.ftpServer, fake.ftpUser, fake.ftpPassword};
    }

    // Names of the files in the work directory that hold the password.
    std::vector<std::string> FilesWithPassword() {
        std::vector<std::string> found;
        for (const std::string& name : fake.ListFiles(fake.workDir))
            if (fake.Local(name).find(fake.ftpPassword) != std::string::npos) found.push_back(name);
        return found;
    }

    FakePlatform fake;
    Agent agent;
};

const char kPingOk[] = "Reply from 127.0.0.1: bytes=32 time<1ms TTL=128\r\n";

TEST_F(AgentFaults, SampleScriptAndAfterActionsUseTwoBatchFiles) {
    AgentProfile p = ParseAgentProfile(
        "[type-bat]\nscript = sleep.exe 9\nscript = echo SCRIPT2\ntimeout_sample = 2\n[status]\nsuffix = "
        "bat\n",
        "C:\\Users\\probe\\Temp");
    agent.ExecuteSample(p);
    agent.RunActions({"echo AFTER1", "echo AFTER2"});
    const std::string header = "C:\r\ncd C:\\Users\\probe\\Temp\r\n";
    // The script's batch still runs while the after-actions are written: its file stays as it was.
    EXPECT_EQ(fake.Local("sandock-sample.bat"), header + "sleep.exe 9\r\necho SCRIPT2\r\n");
    EXPECT_EQ(fake.Local("sandock.bat"), header + "echo AFTER1\r\necho AFTER2\r\n");
    ASSERT_EQ(fake.batches.size(), 2u);
    EXPECT_FALSE(fake.batches[0].wait);
    EXPECT_TRUE(fake.batches[1].wait);
}

TEST_F(AgentFaults, TranscriptOfAFailedLoginKeepsNoPassword) {
    // A server that cannot be reached: the client echoes the login answers as commands.
    agent.settings.server = "unreachable";
    agent.AddGet("sandock.pref");
    agent.FtpGet(0);
    EXPECT_NE(fake.ftpScripts[0].find(fake.ftpPassword), std::string::npos);
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
    EXPECT_NE(fake.Local("sandock-cpp.out").find("ftp> ********"), std::string::npos);
    EXPECT_NE(fake.Local("sandock.log2").find("ftp> ********"), std::string::npos);

    // A client that shows the password it sent.
    agent.settings.server = fake.ftpServer;
    fake.echoLogin = true;
    agent.FtpGet(0);
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
}

TEST_F(AgentFaults, QuitDuringACheckTransferEndsItAndLeavesNoPassword) {
    fake.pingOutput = kPingOk;
    fake.hangTransfers = true;
    agent.settings.server = "unreachable";  // the transcript echoes the password
    std::string status;
    std::thread check([&] { status = agent.ConfigCheck([](const std::string&) {}); });
    while (!fake.transferHanging) std::this_thread::yield();
    EXPECT_TRUE(fake.LocalExists("sandock-cpp.ftp"));

    agent.EndTransfers();  // the main thread, on a confirmed quit
    EXPECT_FALSE(fake.LocalExists("sandock-cpp.ftp"));
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
    check.join();
    EXPECT_EQ(fake.abortCalls, 1);
    EXPECT_EQ(fake.ftpScripts.size(), 1u);  // the check's fetch did not start another client
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
    EXPECT_EQ(status, "Error! Couldn't transfer to/from ftp-server unreachable.");

    // Nothing transfers any more.
    agent.AddPut("x");
    agent.FtpPut();
    EXPECT_EQ(fake.ftpScripts.size(), 1u);
    EXPECT_FALSE(fake.LocalExists("sandock-cpp.ftp"));
}

TEST_F(AgentFaults, FatalErrorInsideATransferStillRemovesTheScript) {
    // The end comes on the thread that runs the transfer (a fatal error while it waits).
    bool scriptWasThere = false;
    fake.beforeTransfer = [&](int) {
        scriptWasThere = fake.LocalExists("sandock-cpp.ftp");
        agent.EndTransfers();
    };
    agent.AddPut("x");
    agent.FtpPut();
    EXPECT_TRUE(scriptWasThere);
    EXPECT_FALSE(fake.LocalExists("sandock-cpp.ftp"));
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
}

TEST_F(AgentFaults, GoRemovesLeftoversOfATrialRun) {
    fake.PutLocal(
        "sandock.pref",
        "[general]\nsamplename = shady\n[cpp]\ndefine.tool = helper.dll\n[type-exe]\nscript = %sample%\n"
        "[status]\nsuffix = exe\n");
    const std::string prefix = std::string(32, 'a') + "++00+exe";
    const std::vector<std::string> leftovers = {"shady.exe",
                                                prefix + "++start.rdy",
                                                prefix + "++ready.rdy",
                                                prefix + "++sample.exe",
                                                prefix + "++sandock.log2",
                                                "++00+exe++sample.exe",
                                                "sandock.bat",
                                                "sandock-sample.bat",
                                                "sandock-cpp.bat",
                                                "sandock-cpp.out",
                                                "sandock-cpp.out2",
                                                "sandock-cpp.ftp"};
    const std::vector<std::string> kept = {
        "helper.dll",    "sleep.exe", "notepad++.exe", "procmon.exe", "sandock-cpp-check.pref",
        "screenshot.png"};
    for (const std::string& name : leftovers) fake.PutLocal(name, "old " + fake.ftpPassword);
    for (const std::string& name : kept) fake.PutLocal(name, "keep");
    fake.closeExitWindowAtPoll = 1;  // one fetch, then the exit window is closed
    agent.RunSequence();

    EXPECT_FALSE(fake.LocalExists("sandock.pref"));
    // (The fetch made its own batch file and transcripts again.)
    for (const std::string& name : leftovers)
        EXPECT_EQ(fake.Local(name).find("old"), std::string::npos) << name;
    EXPECT_FALSE(fake.LocalExists("shady.exe"));
    EXPECT_FALSE(fake.LocalExists(prefix + "++start.rdy"));
    EXPECT_EQ(FilesWithPassword(), std::vector<std::string>{});
    for (const std::string& name : kept) EXPECT_EQ(fake.Local(name), "keep") << name;
    // The old profile did not count as received: the agent still waited for one, and sent nothing.
    EXPECT_EQ(fake.ftpScripts.size(), 1u);
    EXPECT_NE(fake.ftpScripts[0].find("get sandock.pref"), std::string::npos);
    EXPECT_TRUE(fake.uploads.empty());
    EXPECT_TRUE(fake.started.empty());
}

TEST_F(AgentFaults, LeftoverProfileNamingACarriedToolKeepsTheTool) {
    fake.PutLocal("sandock.pref", "[general]\nsamplename = SLEEP\n[status]\nsuffix = exe\n");
    fake.PutLocal("sleep.exe", "MZ");
    agent.RemoveLeftovers();
    EXPECT_FALSE(fake.LocalExists("sandock.pref"));
    EXPECT_EQ(fake.Local("sleep.exe"), "MZ");
}

TEST_F(AgentFaults, MachineKeysAreFoundInEitherRegistryView) {
    fake.pingOutput = kPingOk;
    // WinPcap's 32-bit installer on 64-bit Windows; the user keys are not redirected.
    fake.registryKeys32 = {"HKEY_LOCAL_MACHINE\\Software\\WinPcap",
                           "HKEY_CURRENT_USER\\Software\\Macromedia\\FlashPlayer"};
    fake.registryKeys = {"HKEY_CURRENT_USER\\Software\\Adobe\\Acrobat Reader"};
    EXPECT_EQ(agent.ConfigCheck([](const std::string&) {}), "Warning! Macromedia Flash is not installed. ");
    ToolEntry& winpcap = agent.Tools()[3];
    ASSERT_EQ(winpcap.tool, "WinPcap");
    EXPECT_TRUE(agent.ToolInstalled(winpcap));
    fake.registryKeys32.clear();
    fake.viewsAsked.clear();
    EXPECT_FALSE(agent.ToolInstalled(winpcap));
    EXPECT_EQ(fake.viewsAsked, (std::vector<Platform::RegistryView>{Platform::RegistryView::Native,
                                                                    Platform::RegistryView::Wow64_32,
                                                                    Platform::RegistryView::Wow64_64}));
}

TEST_F(AgentFaults, FullDiskFailuresAreInTheSentLog) {
    const std::string sample = "MZ-sample";
    const std::string prefix = FakePlatform::Md5Hex(sample) + "++00+bat";
    fake.PutRemote("sandock.pref",
                   "[general]\nsamplename = shady\n[cpp]\ndefine.result = out.txt\n[type-bat]\nscript = x\n"
                   "[status]\nsuffix = bat\n");
    fake.PutRemote("shady.bat", sample);
    fake.failingWrites = {prefix + "++start.rdy", prefix + "++ready.rdy", prefix + "++sample.bat",
                          "sandock-sample.bat"};
    agent.RunSequence();
    const std::string log = fake.Local(prefix + "++sandock.log2");
    for (const std::string& line : std::vector<std::string>{
             "ERROR: Couldn't copy shady.bat to " + prefix + "++sample.bat (disk full or no access)!",
             "ERROR: Couldn't write " + prefix + "++start.rdy (disk full or no access)!",
             "ERROR: Couldn't write sandock-sample.bat (disk full or no access)!",
             "WARNING: Result file out.txt is missing!",
             "ERROR: Couldn't write " + prefix + "++ready.rdy (disk full or no access)!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The log still went out, in its place before the ready marker.
    ASSERT_GE(fake.uploads.size(), 2u);
    EXPECT_EQ(fake.uploads[fake.uploads.size() - 2], prefix + "++sandock.log2");
    EXPECT_EQ(fake.exitCalls, 1);
}

TEST_F(AgentFaults, ScriptTokensReadOnlyTheHeadOfAFile) {
    fake.PutLocal("big.url", "http://bad.example/\r\n" + std::string(300000, 'x'));
    AgentProfile p = ParseAgentProfile(
        "[type-url]\nscript = start {%sample%}\n[status]\nsuffix = url\n"
        "[general]\nsamplename = big\n",
        "C:\\Users\\probe\\Temp");
    agent.ExecuteSample(p);
    EXPECT_EQ(fake.Local("sandock-sample.bat"),
              "C:\r\ncd C:\\Users\\probe\\Temp\r\nstart http://bad.example/\r\n");
    ASSERT_EQ(fake.headLimits.size(), 1u);
    EXPECT_LE(fake.headLimits[0], 65536u);
}

}  // namespace
