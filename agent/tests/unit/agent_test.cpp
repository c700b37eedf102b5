// The agent's run against the fake platform: log, transfers, the run sequence, sample launching,
// banner, set-up check, tools and settings.
#include "sandock/agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_platform.h"

using namespace sandock::agent;
using sandock::agent::test::FakePlatform;

namespace {

// Each test gets a fresh fake platform and an agent working in the fake's work directory, with the
// agent's FTP settings already matching the fake server's, so transfers log in unless a test
// changes one side.
class AgentTest : public ::testing::Test {
  protected:
    AgentTest() : agent(fake, fake.workDir) {
        agent.settings = {fake.ftpServer, fake.ftpUser, fake.ftpPassword};
    }
    // The log's entries as (elapsed, message) pairs.
    static std::vector<std::pair<std::string, std::string>> Entries(const std::string& log) {
        // Splits the log on its "<---- " headers: the 7 characters after the header are the
        // elapsed field, and the body runs from the header's line end to the next header, less the
        // trailing blank line. For example "<---- 0001234 ---\r\ntwo\r\nlines\r\n\r\n" gives
        // ("0001234", "two\r\nlines").
        std::vector<std::pair<std::string, std::string>> out;
        const std::string head = "<---- ";
        size_t pos = 0;
        while ((pos = log.find(head, pos)) != std::string::npos) {
            const size_t bodyStart = log.find("\r\n", pos) + 2;
            size_t next = log.find(head, bodyStart);
            if (next == std::string::npos) next = log.size();
            // pos + 6 skips "<---- ", and the 4 dropped characters are the "\r\n\r\n" that ends
            // every entry.
            out.emplace_back(log.substr(pos + 6, 7), log.substr(bodyStart, next - bodyStart - 4));
            pos = next;
        }
        return out;
    }
    // Declared before agent on purpose: members are built in declaration order, and agent is
    // constructed from fake.
    FakePlatform fake;
    Agent agent;
};

TEST_F(AgentTest, LogHeadersResetAndMultiLineMessages) {
    // A stale log from before must not survive: the first entry replaces it rather than being
    // appended.
    fake.PutLocal("sandock.log2", "stale");
    agent.Log("first");
    fake.now += 1234;
    agent.Log("two\r\nlines");
    // Each header is "<---- ", seven zero-padded elapsed milliseconds, a space and 51 dashes; a
    // message with its own line breaks stays one entry.
    EXPECT_EQ(fake.Local("sandock.log2"), "<---- 0000000 " + std::string(51, '-') + "\r\nfirst\r\n\r\n" +
                                              "<---- 0001234 " + std::string(51, '-') +
                                              "\r\ntwo\r\nlines\r\n\r\n");
    fake.now += 500;
    // "*reset*" starts the log over: it is not written itself, and the next entry's elapsed time
    // restarts at 0 although 1200 ms passed.
    agent.Log("*reset*");
    fake.now += 700;
    agent.Log("x");
    EXPECT_EQ(fake.Local("sandock.log2"), "<---- 0000000 " + std::string(51, '-') + "\r\nx\r\n\r\n");
}

TEST_F(AgentTest, FetchKeepsOnlyMissingNamesAndRetriesEverySecond) {
    fake.PutRemote("a", "A");
    // The hook gets the 0-based number of the transfer about to run, so "b" appears on the server
    // only for the third transfer.
    fake.beforeTransfer = [&](int transfer) {
        if (transfer == 2) fake.PutRemote("b", "B");
    };
    agent.AddGet("a");
    agent.AddGet("b");
    const uint32_t start = fake.now;
    // With this budget the fetch goes on until the list is empty: transfer 0 gets only "a",
    // transfer 1 gets nothing, transfer 2 gets "b".
    EXPECT_TRUE(agent.FtpGet(-65535));
    ASSERT_EQ(fake.ftpScripts.size(), 3u);
    EXPECT_NE(fake.ftpScripts[0].find("get a\r\nget b\r\n"), std::string::npos);
    // Names already received are dropped from the next script, so the second attempt asks only for
    // "b".
    EXPECT_EQ(fake.ftpScripts[1].find("get a"), std::string::npos);
    EXPECT_NE(fake.ftpScripts[1].find("get b\r\n"), std::string::npos);
    // Three attempts with one second of waiting between each pair: 2 × 1000 ms.
    EXPECT_EQ(fake.now - start, 2000u);
    EXPECT_EQ(fake.Local("b"), "B");
    EXPECT_TRUE(agent.GetList().empty());
}

TEST_F(AgentTest, BudgetZeroIsOneAttemptAndEmptyFilesDoNotCount) {
    fake.PutRemote("empty", "");
    agent.AddGet("empty");
    agent.AddGet("missing");
    const uint32_t start = fake.now;
    // A zero budget is a single attempt with no waiting, and a zero-length download does not count
    // as received, so both names stay queued.
    EXPECT_FALSE(agent.FtpGet(0));
    EXPECT_EQ(fake.ftpScripts.size(), 1u);
    EXPECT_EQ(fake.now, start);
    EXPECT_EQ(agent.GetList(), (std::vector<std::string>{"empty", "missing"}));

    // A budget of 3 gives three attempts; an empty list still runs one transfer without "get" lines.
    EXPECT_FALSE(agent.FtpGet(3));
    // One transfer from the zero budget plus three from this one makes four, again with 2 s of
    // waiting between the three.
    EXPECT_EQ(fake.ftpScripts.size(), 4u);
    EXPECT_EQ(fake.now - start, 2000u);
    // Cleared so the count below sees only the second agent's transfer; that agent shares the same
    // fake.
    AgentTest::fake.ftpScripts.clear();
    Agent other(fake, fake.workDir);
    other.settings = agent.settings;
    EXPECT_TRUE(other.FtpGet(-65535));
    ASSERT_EQ(fake.ftpScripts.size(), 1u);
    EXPECT_EQ(fake.ftpScripts[0].find("get "), std::string::npos);
}

// A non-empty file already in the work directory satisfies its name, so even a single attempt
// succeeds.
TEST_F(AgentTest, LocalFileWithContentCountsAsReceived) {
    fake.PutLocal("here", "x");
    agent.AddGet("here");
    EXPECT_TRUE(agent.FtpGet(0));
}

TEST_F(AgentTest, TranscriptsAreLoggedWithoutPasswordAndScriptIsRemoved) {
    // The agent still opens "researcher", which no longer matches, so the fake fails the
    // connection and writes to both transcript files.
    fake.ftpServer = "elsewhere";  // the client writes to both outputs: unknown host, not connected
    agent.AddPut("nothing");
    agent.FtpPut();
    // The put list is emptied whether or not the transfer succeeded.
    EXPECT_TRUE(agent.PutList().empty());
    const auto entries = Entries(fake.Local("sandock.log2"));
    // Standard output and standard error of the client each become one log entry, in that order.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].second.find("ftp> put nothing"), std::string::npos);
    EXPECT_NE(entries[1].second.find("Unknown host researcher."), std::string::npos);
    // The script, which holds the password, is deleted after the transfer; the batch file that
    // redirects the client's output stays.
    EXPECT_FALSE(fake.LocalExists("sandock-cpp.ftp"));
    EXPECT_EQ(fake.Local("sandock-cpp.bat"),
              "ftp -s:sandock-cpp.ftp > sandock-cpp.out 2> sandock-cpp.out2\r\n");
    // The password stood in the script the client read, and nowhere after it.
    EXPECT_NE(fake.ftpScripts[0].find(fake.ftpPassword), std::string::npos);

    // A client that echoes the password does not get it into the log either.
    fake.ftpServer = "researcher";
    // The fake now echoes user and password into its transcript, so the agent has to mask the
    // password before logging; "********" is what it puts in its place.
    fake.echoLogin = true;
    agent.AddPut("nothing");
    agent.FtpPut();
    EXPECT_EQ(fake.Local("sandock.log2").find(fake.ftpPassword), std::string::npos);
    EXPECT_NE(fake.Local("sandock.log2").find("********"), std::string::npos);
}

TEST_F(AgentTest, ExitWindowShownDuringFlaggedFetchAndClosingEndsTheAgent) {
    // With the flag set, the agent shows the exit window while it waits on a fetch; the fake
    // closes the window at its second poll.
    agent.exitWindowFlag = true;
    fake.closeExitWindowAtPoll = 2;
    agent.AddGet("never");
    EXPECT_FALSE(agent.FtpGet(-65535));
    EXPECT_EQ(fake.exitWindowOpened, 1);
    // Closing the window ends the agent once, after two transfers and with the fetch unsuccessful.
    EXPECT_EQ(fake.exitCalls, 1);
    EXPECT_EQ(fake.ftpScripts.size(), 2u);

    // A separate platform and agent: here the file arrives on the first transfer.
    FakePlatform other;
    Agent second(other, other.workDir);
    second.exitWindowFlag = true;
    second.settings = {other.ftpServer, other.ftpUser, other.ftpPassword};
    other.PutRemote("x", "1");
    second.AddGet("x");
    EXPECT_TRUE(second.FtpGet(-65535));
    // A fetch that succeeds clears the flag and never opens the window, so nothing exits.
    EXPECT_FALSE(second.exitWindowFlag);
    EXPECT_FALSE(other.exitWindowOpen);
    EXPECT_EQ(other.exitCalls, 0);
}

// A whole run: profile arrives late, tool and sample are fetched, actions run, results go back in order.
TEST_F(AgentTest, RunSequenceSendsMarkersResultsSampleLogAndReadyInOrder) {
    // The key "Define.Result" is still taken as define.result (missing.txt is queued below), while
    // "define.results" is unknown and only warned about. Section [status] selects type "exe", so
    // [type-pdf] is ignored; {DIR} in a command becomes the work directory.
    const std::string profile =
        "[general]\nsamplename = shady\n[cpp]\ndefine.tool = helper.dll\ndefine.result = [procmon.pml]\n"
        "define.result = screenshot.png\nDefine.Result = missing.txt\ndefine.results = oops\n"
        "execute.before = {DIR}\\sleep.exe 1\nexecute.after = screenshot screenshot.png\n"
        "[type-exe]\nscript = %sample%\ntimeout_sample = 10\ntimeout_sample_plus = 5\n"
        "[type-pdf]\nscript = x\n[status]\nsuffix = exe\ntype = exe\n";
    const std::string sample = "MZ-sample-bytes";
    // Transfer numbers are 0-based: the profile shows up for the third transfer, and the tool and
    // the sample for the fourth.
    fake.beforeTransfer = [&](int transfer) {
        if (transfer == 2) fake.PutRemote("sandock.pref", profile);
        if (transfer == 3) {
            fake.PutRemote("helper.dll", "dll");
            fake.PutRemote("shady.exe", sample);
        }
    };
    // The started sample counts as running for 3000 ms of fake time.
    fake.lifetimes["shady.exe"] = 3000;
    // Result files are created only by the "after" batch, so they exist only once the actions have
    // run; the ".old" file is not a defined result and is never uploaded.
    fake.onBatch = [&](const std::string& text) {
        if (text.find("screenshot screenshot.png") != std::string::npos) {
            fake.PutLocal("procmon.pml", "pml");
            fake.PutLocal("screenshot.png", "png");
            fake.PutLocal("screenshot.png.old", "");
        }
    };
    agent.RunSequence();

    // Results are named digest of the sample, "++", vmno, "+", type; the profile has no vmno and
    // the prefix shows "00".
    const std::string prefix = fake.Md5Hex(sample) + "++00+exe";
    // Upload order: start marker, results in definition order, the sample under the name
    // sample.exe, the log, then the ready marker. missing.txt has no upload because the fake fails
    // its put.
    EXPECT_EQ(fake.uploads, (std::vector<std::string>{prefix + "++start.rdy", prefix + "++procmon.pml",
                                                      prefix + "++screenshot.png", prefix + "++sample.exe",
                                                      prefix + "++sandock.log2", prefix + "++ready.rdy"}));
    // The missing result is still queued; the client merely fails on it.
    EXPECT_NE(
        fake.ftpScripts.back().find("put " + prefix + "++missing.txt\r\nput " + prefix + "++sample.exe"),
        std::string::npos);
    EXPECT_EQ(fake.Local(prefix + "++start.rdy"), "Start!\r\n");
    EXPECT_EQ(fake.Local(prefix + "++ready.rdy"), "Ready!\r\n");
    EXPECT_EQ(fake.Local(prefix + "++sample.exe"), sample);
    EXPECT_EQ(fake.exitCalls, 1);
    EXPECT_EQ(fake.exitWindowOpened, 1);
    // Three threads are started here: the banner and one console minimizer each for the before and
    // after batches.
    EXPECT_EQ(fake.threads.size(), 3u);  // banner and two console minimizers

    // Only the before and after actions are batches; a single-line "%sample%" script starts the
    // sample directly, as fake.started shows.
    ASSERT_EQ(fake.batches.size(), 2u);
    EXPECT_EQ(fake.batches[0].text,
              "C:\r\ncd C:\\Users\\probe\\Temp\r\nC:\\Users\\probe\\Temp\\sleep.exe 1\r\n");
    EXPECT_TRUE(fake.batches[0].wait);
    EXPECT_FALSE(fake.batches[0].hidden);  // the profile's commands run in a console the sample can see
    // Every FTP batch ran hidden.
    EXPECT_EQ(fake.ftpHidden, std::vector<bool>(fake.ftpScripts.size(), true));
    EXPECT_EQ(fake.started, (std::vector<std::string>{"shady.exe"}));
    // Direct mode: the sample ended after 3 s, so it got its 5 s of additional time.
    EXPECT_EQ(fake.batches[1].at - fake.batches[0].at, 8000u);

    // The copy of the log that was sent, not the log left behind.
    const auto entries = Entries(fake.Local(prefix + "++sandock.log2"));
    ASSERT_GE(entries.size(), 10u);
    // The sent log starts at elapsed 0 with the profile's arrival.
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"0000000", "Received sandock.pref"}));
    std::vector<std::string> messages;
    for (const auto& e : entries)
        if (e.second.rfind("ftp> ", 0) != 0) messages.push_back(e.second);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Received sandock.pref", "Reading sandock.pref ...",
                                        "WARNING: Unknown command 'define.results'!", "  Done.",
                                        "Fetching files ...", "  Done.", "Executing actions 'before'",
                                        "  Done.", "Executing sample", "  Done.", "Executing actions 'after'",
                                        "  Done.", "WARNING: Result file missing.txt is missing!"}));
    // The transcripts of the sample fetch and of the start marker's send are in the sent log.
    EXPECT_NE(fake.Local(prefix + "++sandock.log2").find("ftp> get shady.exe"), std::string::npos);
    // The start marker's transfer is logged before the log is sent, so its transcript is in the
    // sent copy.
    EXPECT_NE(fake.Local(prefix + "++sandock.log2").find("ftp> put " + prefix + "++start.rdy"),
              std::string::npos);
    // The last transfer's transcript went into a new log that is never sent.
    EXPECT_NE(fake.Local("sandock.log2").find("put " + prefix + "++ready.rdy"), std::string::npos);
    // After the whole run no FTP script is left in the work directory.
    EXPECT_FALSE(fake.LocalExists("sandock-cpp.ftp"));
}

TEST_F(AgentTest, ResultPrefixUsesVmnoAndEmptyDigestForUnreadableSample) {
    // An empty suffix with no samplename; the profile sets vmno 03 and type t.
    AgentProfile p =
        ParseAgentProfile("[status]\nsuffix =\nvmno = 03\ntype = t\n[type-t]\nscript = x\n", "C:\\W");
    // While the sample file cannot be read, the digest part is empty but the separators remain.
    EXPECT_EQ(agent.ResultPrefix(p), "++03+t");
    fake.PutLocal("abcd", "");
    // Once an empty sample file exists, its MD5 digest is used, so a readable but empty sample
    // still gets a digest.
    EXPECT_EQ(agent.ResultPrefix(p), "d41d8cd98f00b204e9800998ecf8427e++03+t");
}

struct WaitCase {
    const char* name;
    const char* sampleFile;
    std::vector<std::string> script;
    int64_t timeout, plus;
    // With 0 no lifetime is registered, so the fake's watch reports the program as not running
    // from the moment it starts.
    uint32_t lifetime;  // 0: program not startable
    // Fake milliseconds that ExecuteSample advances in total.
    uint32_t expectedMs;
    size_t expectedStarts;
};

class ExecuteSampleWaits : public AgentTest, public ::testing::WithParamInterface<WaitCase> {};

// Builds a one-type profile by hand, so only the script lines, timeouts and file name decide the
// mode.
TEST_P(ExecuteSampleWaits, WaitsAsTheModeDemands) {
    const WaitCase& c = GetParam();
    AgentProfile p;
    p.sampleFile = c.sampleFile;
    // The extension is whatever follows the last dot, here kept in its original case.
    p.extension = p.sampleFile.substr(p.sampleFile.rfind('.') + 1);
    AgentSampleType t;
    t.id = "t";
    t.script = c.script;
    t.timeoutSample = c.timeout;
    t.timeoutSamplePlus = c.plus;
    p.types.push_back(t);
    p.selected = 0;
    if (c.lifetime) fake.lifetimes[c.sampleFile] = c.lifetime;
    const uint32_t start = fake.now;
    agent.ExecuteSample(p);
    EXPECT_EQ(fake.now - start, c.expectedMs);
    EXPECT_EQ(fake.started.size(), c.expectedStarts);
    // In every mode the agent marks the sample as running once ExecuteSample returns.
    EXPECT_TRUE(agent.sampleRunning);
}

// Worked cases: exiting after 3 s of a 60 s timeout waits 3000 + 60000 = 63000 ms; still running
// at 60 s stops at 60000 with no extra time; a token with odd case and spaces is still direct
// mode; a pdf starts nothing and waits only the extra 7 s; a zero timeout waits not at all; a
// script that is not exactly "%sample%", or has two lines, waits the timeout alone and starts
// nothing directly.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExecuteSampleWaits,
    ::testing::Values(WaitCase{"ExitsEarlyGetsPlus", "shady.exe", {"%sample%"}, 60, 60, 3000, 63000, 1},
                      WaitCase{"StillRunningNoPlus", "shady.exe", {" %Sample% "}, 60, 60, 100000, 60000, 1},
                      WaitCase{"UpperCaseExe", "shady.EXE", {"%sample%"}, 5, 2, 1000, 3000, 1},
                      WaitCase{"NotExeRunsNothing", "doc.pdf", {"%sample%"}, 60, 7, 0, 7000, 0},
                      WaitCase{"NotStartable", "shady.exe", {"%sample%"}, 60, 4, 0, 4000, 1},
                      WaitCase{"ZeroTimeoutNoWaitAtAll", "shady.exe", {"%sample%"}, 0, 60, 3000, 0, 1},
                      WaitCase{"ScriptModeNoPlus", "shady.dll", {"rundll32.exe %sample%"}, 6, 60, 0, 6000, 0},
                      WaitCase{
                          "TwoLinesIsScriptMode", "shady.exe", {"%sample%", "echo"}, 2, 9, 1000, 2000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, ScriptModeBatchIsNotWaitedForAndResolvesTokens) {
    // Only the first line of the file is substituted for "{%sample%}".
    fake.PutLocal("shady.url", "http://bad.example/landing\r\nsecond line");
    AgentProfile p = ParseAgentProfile(
        "[type-URL]\nscript = \"%ProgramFiles%\\Internet Explorer\\iexplore.exe\" \"{%sample%}\"\n"
        "script = echo {nofile}.\ntimeout_sample = 6\n[status]\nsuffix = url\ntype = "
        "URL\n[general]\nsamplename = shady\n",
        "C:\\Users\\probe\\Temp");
    // The type named "URL" is found from the status type of the same name.
    agent.ExecuteSample(p);
    ASSERT_EQ(fake.batches.size(), 1u);
    // In script mode the batch is started without waiting for it.
    EXPECT_FALSE(fake.batches[0].wait);
    EXPECT_EQ(
        fake.batches[0].text,
        "C:\r\ncd C:\\Users\\probe\\Temp\r\n"
        "\"%ProgramFiles%\\Internet Explorer\\iexplore.exe\" \"http://bad.example/landing\"\r\necho .\r\n");
    // "{nofile}" names no existing file and becomes empty, giving "echo ."; "%ProgramFiles%" is
    // left for the console to expand.
    EXPECT_EQ(fake.threads.size(), 1u);  // the console minimizer
    // The only thread started is the console minimizer.
    EXPECT_EQ(fake.stdoutText, "\n\n------\n\n");
}

TEST_F(AgentTest, ConsoleMinimizerWaitsForANewWindow) {
    fake.env["windir"] = "C:\\WINNT";
    // The fake returns these handles in turn and repeats the last one: 7 is the console already
    // open, and the minimizer polls until a different handle, 9, appears.
    fake.windowLookups = {7, 7, 7, 9};
    agent.MinimizeConsole();
    ASSERT_EQ(fake.threads.size(), 1u);
    EXPECT_TRUE(fake.minimized.empty());
    // The fake only stores started threads, so the test runs the minimizer itself; nothing is
    // minimized before that.
    fake.threads[0]();
    EXPECT_EQ(fake.minimized, (std::vector<uintptr_t>{9}));
    // The window title it searches for is built from windir: "%windir%\system32\cmd.exe".
    EXPECT_EQ(fake.titlesLookedUp.front(), "C:\\WINNT\\system32\\cmd.exe");
    EXPECT_EQ(fake.titlesLookedUp.size(), 4u);
}

TEST_F(AgentTest, BannerShowsRuntimeOnlyOnceTheSampleRuns) {
    uint32_t start = 0;
    // start is passed by reference for the banner to keep its own state between steps.
    agent.BannerStep(start);
    EXPECT_EQ(fake.desktopTexts.back().find("sample-runtime"), std::string::npos);
    EXPECT_EQ(fake.desktopTexts.back().rfind("sandock_cpp.exe (build 57)", 0), 0u);
    agent.sampleRunning = true;
    agent.BannerStep(start);
    fake.now += 2999;
    agent.BannerStep(start);
    // The runtime is shown only while sampleRunning is set, counting from the first step that saw
    // it set.
    EXPECT_EQ(fake.desktopTexts[1].substr(fake.desktopTexts[1].size() - 24), " | sample-runtime: 0 sec");
    // 2999 ms shows as 2 sec: the seconds are truncated, not rounded.
    EXPECT_EQ(fake.desktopTexts[2].substr(fake.desktopTexts[2].size() - 24), " | sample-runtime: 2 sec");
}

struct CheckCase {
    const char* name;
    bool pingStarts;
    const char* pingOutput;
    const char* password;
    std::vector<std::string> keys;
    const char* expected;
    size_t transfers;
};

class ConfigCheckOutcomes : public AgentTest, public ::testing::WithParamInterface<CheckCase> {};

// A successful reply in English; the "OtherLanguage" case below shows that a reply in another
// language is not taken as success.
const char kPingOk[] = "Reply from 10.0.0.1: bytes=32 time<1ms TTL=128\r\n";
const std::vector<std::string> kAllKeys = {"HKEY_LOCAL_MACHINE\\Software\\WinPcap",
                                           "HKEY_CURRENT_USER\\Software\\Adobe\\Acrobat Reader",
                                           "HKEY_CURRENT_USER\\Software\\Macromedia\\FlashPlayer"};

TEST_P(ConfigCheckOutcomes, StatusText) {
    const CheckCase& c = GetParam();
    fake.pingStarts = c.pingStarts;
    fake.pingOutput = c.pingOutput;
    fake.registryKeys.insert(c.keys.begin(), c.keys.end());
    agent.settings.password = c.password;
    std::vector<std::string> statuses;
    // Every status shown along the way is collected; the first is always "Checking ..." and the
    // last equals the returned text.
    const std::string final = agent.ConfigCheck([&](const std::string& s) { statuses.push_back(s); });
    EXPECT_EQ(final, c.expected);
    EXPECT_EQ(statuses.back(), c.expected);
    EXPECT_EQ(statuses[0], "Checking ...");
    // No transfers when ping fails; once ping succeeds there are two transfers, even when the
    // login is rejected.
    EXPECT_EQ(fake.ftpScripts.size(), c.transfers);
    // The check leaves nothing queued for later fetches.
    EXPECT_TRUE(agent.GetList().empty());
}

// Missing tools are reported in a fixed order (WinPcap, Acrobat Reader, Flash), each sentence
// followed by a space.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConfigCheckOutcomes,
    ::testing::Values(CheckCase{"PingNotStartable", false, "", "s3cret-pass", kAllKeys,
                                "Error! Couldn't run ping-tool. ()", 0},
                      CheckCase{"Unreachable", true, "Request timed out.\r\n", "s3cret-pass", kAllKeys,
                                "Error! Couldn't ping researcher.", 0},
                      CheckCase{"OtherLanguage", true, "Antwort von 10.0.0.1: Bytes=32 Zeit<1 ms, TTL=128",
                                "s3cret-pass", kAllKeys, "Error! Couldn't ping researcher.", 0},
                      CheckCase{"FtpLoginFails", true, kPingOk, "wrong", kAllKeys,
                                "Error! Couldn't transfer to/from ftp-server researcher.", 2},
                      CheckCase{"AllPresent", true, kPingOk, "s3cret-pass", kAllKeys, "OK", 2},
                      CheckCase{"FlashMissing",
                                true,
                                kPingOk,
                                "s3cret-pass",
                                {kAllKeys[0], kAllKeys[1]},
                                "Warning! Macromedia Flash is not installed. ",
                                2},
                      CheckCase{"WinPcapAndAcrobatMissing",
                                true,
                                kPingOk,
                                "s3cret-pass",
                                {kAllKeys[2]},
                                "Warning! WinPcap is not installed. Acrobat Reader is not installed. ",
                                2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, CheckPingsTheHostOfAServerWithPortAndLeavesTheFileBehind) {
    // A server given as "host port" is pinged by its host part only, while FTP still gets the
    // whole value.
    fake.ftpServer = "127.0.0.1 2121";
    agent.settings.server = fake.ftpServer;
    fake.pingOutput = kPingOk;
    EXPECT_EQ(agent.ConfigCheck([](const std::string&) {}),
              "Warning! WinPcap is not installed. Acrobat Reader is not installed. Macromedia Flash is not "
              "installed. ");
    EXPECT_EQ(fake.pingCalls, (std::vector<std::string>{"ping 127.0.0.1"}));
    // The check file is uploaded to the server and also left in the work directory.
    EXPECT_TRUE(std::filesystem::exists(fake.remote / "sandock-cpp-check.pref"));
    EXPECT_TRUE(fake.LocalExists("sandock-cpp-check.pref"));
}

TEST_F(AgentTest, ToolsInstalledByFileOrRegistry) {
    fake.PutLocal("minimize.exe", "MZ");
    fake.PutLocal("sleep.exe", "MZ");
    fake.registryKeys.insert("HKEY_LOCAL_MACHINE\\Software\\WinPcap");
    std::vector<bool> installed;
    // Six entries: the two files make entries 0 and 1 installed, the registry key makes entry 3
    // (WinPcap) installed, and entries 2, 4 and 5 are not installed.
    for (ToolEntry& e : agent.Tools()) installed.push_back(agent.ToolInstalled(e));
    EXPECT_EQ(installed, (std::vector<bool>{true, true, false, true, false, false}));
    // ToolInstalled also records its answer in the entry.
    EXPECT_TRUE(agent.Tools()[0].installed);
    EXPECT_EQ(agent.Tools()[3].tool, "WinPcap");
    EXPECT_EQ(agent.Tools()[0].download.rfind("data:", 0), 0u);

    fake.env["ProgramFiles"] = "C:\\Program Files";
    // The relative path climbs out of the work directory, so in the fake it lands at C:\Program
    // Files\Tool\tool.exe.
    fake.PutLocal("..\\..\\..\\Program Files\\Tool\\tool.exe", "MZ");
    // Environment names and hive names match regardless of case; an unset variable, the HKLM
    // abbreviation, or a hive with no key path counts as not installed.
    const std::pair<std::string, bool> cases[] = {
        {"%programfiles%\\Tool\\tool.exe", true},
        {"%PROGRAMDATA%\\Tool\\tool.exe", false},
        {"hkey_local_machine\\Software\\WinPcap", true},
        {"HKLM\\Software\\WinPcap", false},
        {"HKEY_LOCAL_MACHINE", false},
    };
    for (const auto& [location, expected] : cases) {
        ToolEntry e{"t", "c", "s", "https://x", location};
        EXPECT_EQ(agent.ToolInstalled(e), expected) << location;
    }
}

TEST_F(AgentTest, SettingsFileCreatedWithDefaultsAndWrittenWithoutPassword) {
    const std::string path = "C:\\Users\\probe\\sandock-cpp.ini";
    AgentSettings s;
    // A missing settings file is created, and the defaults researcher and sandock are used.
    LoadSettings(fake, path, s);
    EXPECT_TRUE(fake.Exists(path));
    EXPECT_EQ(s.server, "researcher");
    EXPECT_EQ(s.user, "sandock");
    s = {"10.0.2.2", "analyst", "topsecret"};
    ASSERT_TRUE(SaveSettings(fake, path, s));
    std::string text;
    ASSERT_TRUE(fake.ReadBytes(path, text));
    // Only server and user are saved under [FTP]; the password is never written.
    EXPECT_EQ(text, "[FTP]\r\nserver = 10.0.2.2\r\nuser = analyst\r\n");

    // A lower-case [ftp] section and an upper-case USER key are still read, and the server falls
    // back to its default.
    ASSERT_TRUE(fake.WriteBytes(path, "[Other]\r\nkeep = 1\r\n[ftp]\r\nUSER = old\r\n"));
    AgentSettings read;
    LoadSettings(fake, path, read);
    EXPECT_EQ(read.server, "researcher");
    EXPECT_EQ(read.user, "old");
    ASSERT_TRUE(SaveSettings(fake, path, s));
    ASSERT_TRUE(fake.ReadBytes(path, text));
    // Saving keeps the other sections of the file and still leaves the password out.
    EXPECT_NE(text.find("keep = 1"), std::string::npos);
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    AgentSettings again;
    LoadSettings(fake, path, again);
    EXPECT_EQ(again.user, "analyst");
    EXPECT_EQ(again.server, "10.0.2.2");
}

}  // namespace
