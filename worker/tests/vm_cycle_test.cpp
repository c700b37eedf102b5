/*
 * Tests VmCycle::StopAndRevert by swapping the stop, revert and killall commands for tiny shell
 * scripts that each append a line to one journal file. The fixture puts its own bin directory
 * first on PATH, so the killall that runs is the journaling one. Each case then compares what
 * StopAndRevert returned, the journal's lines in order, the messages in the profile's run log, and
 * the forced() flag. A separate test gives a hanging stop a one-second limit to show the forced
 * path.
 */
#include "sandock/worker/vm_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "sandock/fs.h"
#include "sandock/runlog.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

// A journal that was never written reads as an empty list, so a case whose expected journal is {}
// passes when no command ran.
std::vector<std::string> Lines(const std::string& path) {
    const IoResult<std::string> text = ReadWholeFile(path);
    if (!text) return {};
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The run log's messages, without the time stamp that begins each line.
std::vector<std::string> Messages(const std::string& profilePath) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(RunLogPath(profilePath))) {
        // Only the first " | " splits a line; a line without one is kept whole.
        const size_t at = line.find(" | ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

// Every way the VM is stopped and reverted runs through one sequence: the VM commands and a killall of
// our own (first on PATH) write into one journal, so the order and what was left out show there.
class StopAndRevert : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeTool("stop.sh", "echo stop >> " + journal_));
        ASSERT_TRUE(MakeTool("revert.sh", "echo revert >> " + journal_));
        // exec replaces the shell with sleep, so "stop" is journaled before the command hangs for
        // far longer than any limit the tests set.
        ASSERT_TRUE(MakeTool("hang.sh", "echo stop >> " + journal_ + "\nexec sleep 300"));
        ASSERT_TRUE(::mkdir(bin_.c_str(), 0755) == 0);
        ASSERT_TRUE(MakeTool("bin/killall", "echo \"killall $*\" >> " + journal_));
        s_.timeoutStop = 30;
        s_.timeoutRevert = 30;
        // With killall set this way, the expected journals below show two "killall -9" lines after
        // the stop, except in the emergency-stop case.
        s_.killall[0][0] = 1;
        s_.killall[0][1] = 0;
        s_.killall[0][2] = 1;
    }
    bool MakeTool(const std::string& name, const std::string& body) {
        const std::string path = dir_ + name;
        // Returns false if either the write or the chmod fails, and SetUp asserts on each call.
        return WriteTextFile(path, "#!/bin/sh\n" + body + "\n") && ::chmod(path.c_str(), 0755) == 0;
    }

    test::TempDir tmp_{"sandock-vm-cycle-test"};
    const std::string dir_ = tmp_.path();
    const std::string journal_ = dir_ + "journal";
    const std::string bin_ = dir_ + "bin";
    const std::string profile_ = dir_ + "test.pref";
    // getenv can return null, so an unset PATH leaves just the bin directory and a trailing colon.
    test::ScopedEnv path_{"PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    InstancePort port_;
    // The log writes to the run log of profile_, which Messages reads back through RunLogPath.
    WorkerLog log_{profile_};
    PassSettings s_;
};

// The "between" line comes from the callback passed to StopAndRevert, so each journal shows where
// that callback ran relative to the stop, the killall lines and the revert.
TEST_F(StopAndRevert, OneSequenceForEveryPath) {
    const std::string missing = dir_ + "no-such-command";
    const std::vector<std::string> killed = {"killall -9 VirtualBox", "killall -9 VBoxSVC"};
    struct Case {
        const char* what;
        VmReset how;
        std::string stop, revert;
        bool returned;
        std::vector<std::string> journal, messages;
    } cases[] = {
        {"after an analysis",
         {"    Stopping VM", "    Reverting VM", LimitRule::Reached, VmFailure::Abort, false, true},
         dir_ + "stop.sh",
         dir_ + "revert.sh",
         true,
         {"stop", killed[0], killed[1], "between", "revert"},
         {"    Stopping VM", "    Reverting VM"}},
        {"a stop that cannot start ends the analysis",
         {"    Stopping VM", "    Reverting VM", LimitRule::Reached, VmFailure::Abort, false, true},
         missing,
         dir_ + "revert.sh",
         false,
         {},
         {"    Stopping VM", "VM-Stop unsuccessful - check command! ... Aborting."}},
        {"a revert that cannot start ends the analysis",
         {"    Stopping VM", "    Reverting VM", LimitRule::Reached, VmFailure::Abort, false, true},
         dir_ + "stop.sh",
         missing,
         false,
         {"stop", killed[0], killed[1], "between"},
         {"    Stopping VM", "    Reverting VM", "VM-Revert unsuccessful - check command! ... Aborting."}},
        {"after an unclean end the run goes on",
         {nullptr, nullptr, LimitRule::Reached, VmFailure::GoOn, false, true},
         missing,
         missing,
         true,
         {killed[0], killed[1], "between"},
         {"VM-Stop unsuccessful - check command! ... Going on.",
          "VM-Revert unsuccessful - check command! ... Going on."}},
        {"the emergency stop: no kill workaround, no lines of its own",
         {nullptr, nullptr, LimitRule::Reached, VmFailure::Quiet, true, false},
         missing,
         dir_ + "revert.sh",
         true,
         {"between", "revert"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)RemoveFile(journal_);
        (void)RemoveFile(RunLogPath(profile_));
        // A path to a missing file yields a command that cannot start, which is how the failure
        // cases are made.
        s_.stop = PrepareVmCommand(c.stop, "");
        s_.revert = PrepareVmCommand(c.revert, "");
        VmCycle vm(port_, log_, s_);
        // In the first case the journal reads stop, two killall lines, between, revert: the
        // callback runs after the kill lines and before the revert. With Abort and a stop that
        // cannot start, the journal stays empty, so nothing after the stop ran.
        const bool returned = vm.StopAndRevert(c.how, [&] {
            const std::string text = ReadWholeFile(journal_).value_or("");
            ASSERT_TRUE(WriteTextFile(journal_, text + "between\n"));
        });
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(Lines(journal_), c.journal);
        EXPECT_EQ(Messages(profile_), c.messages);
        // None of these cases is forced, because each command either ends at once or never starts.
        EXPECT_FALSE(vm.forced());
    }
}

TEST_F(StopAndRevert, AHungStopIsForcedAndTheRevertStillRuns) {
    s_.stop = PrepareVmCommand(dir_ + "hang.sh", "");
    s_.revert = PrepareVmCommand(dir_ + "revert.sh", "");
    // hang.sh sleeps far past this one-second limit, so the stop is killed and "Force needed!" is
    // logged, yet the revert still runs and true is returned.
    s_.timeoutStop = 1;
    VmCycle vm(port_, log_, s_);
    EXPECT_TRUE(vm.StopAndRevert(
        {"    Stopping VM", "    Reverting VM", LimitRule::Reached, VmFailure::Abort, false, false}));
    EXPECT_TRUE(vm.forced());
    // No callback is passed, and with this VmReset the journal holds no killall lines.
    EXPECT_EQ(Lines(journal_), (std::vector<std::string>{"stop", "revert"}));
    EXPECT_EQ(Messages(profile_),
              (std::vector<std::string>{"    Stopping VM", "    Force needed!", "    Reverting VM"}));
    // The forced flag stays set after the call until ClearForced resets it.
    vm.ClearForced();
    EXPECT_FALSE(vm.forced());
}

}  // namespace
}  // namespace sandock::worker
