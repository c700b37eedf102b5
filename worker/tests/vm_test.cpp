#include "sandock/worker/vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sandock/worker/util.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(VmCommand, PreparationTable) {
    struct Case {
        const char* stored;
        const char* vmid;
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {"VBoxManage startvm %vmid%", "xp", "VBoxManage", {"startvm", "xp"}},
        {"VBoxManage startvm \"%vmid%\" --type headless",
         "Win XP",
         "VBoxManage",
         {"startvm", "Win XP", "--type", "headless"}},
        {"VBoxManage startvm %vmid%", "Win XP", "VBoxManage", {"startvm", "Win", "XP"}},
        {"VBoxManage  controlvm\t%vmid%\npoweroff", "a", "VBoxManage", {"controlvm", "a", "poweroff"}},
        {"tool --opt{equ}1 %VMID%", "a", "tool", {"--opt=1", "%VMID%"}},
        {"/opt/vb/VBoxManage", "a", "/opt/vb/VBoxManage", {}},
        {"tool \"unclosed arg", "a", "tool", {"unclosed arg"}},
        {"", "a", "", {}},
    };
    for (const auto& c : cases) {
        VmCommand cmd = PrepareVmCommand(c.stored, c.vmid);
        EXPECT_EQ(cmd.program, c.program) << c.stored;
        EXPECT_EQ(cmd.args, c.args) << c.stored;
    }
}

class Watched : public ::testing::Test {
  protected:
    test::TempDir tmp_{"sandock-vm-test"};
    const std::string dir_ = tmp_.path();
    InstancePort port_;
};

TEST_F(Watched, EndedCommandIsNotKilled) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand("true", ""), 5, LimitRule::Reached), WatchResult::Ended);
    // One poll of a second, not the whole limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand("no-such-program-here", ""), 5, LimitRule::Reached),
              WatchResult::NotStarted);
}

TEST_F(Watched, LimitRulesAndGroupKill) {
    // A command that starts a helper and hangs: the kill must take the helper with it.
    std::string pidFile = dir_ + "helper.pid";
    std::string script = dir_ + "hang.sh";
    ASSERT_TRUE(WriteTextFile(script, "#!/bin/sh\nsleep 300 &\necho $! > " + pidFile + "\nwait\n"));
    ::chmod(script.c_str(), 0755);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand(script, ""), 1, LimitRule::Reached), WatchResult::Killed);
    auto reached = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand(script, ""), 1, LimitRule::Exceeded), WatchResult::Killed);
    auto exceeded = std::chrono::steady_clock::now() - start;
    // Reaching a limit of 1 takes one poll, exceeding it two.
    EXPECT_LT(reached, std::chrono::milliseconds(1800));
    EXPECT_GE(exceeded, std::chrono::milliseconds(1900));

    std::ifstream in(pidFile);
    pid_t helper = 0;
    in >> helper;
    ASSERT_GT(helper, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(helper, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the hung command's helper survived";
}

}  // namespace
}  // namespace sandock::worker
