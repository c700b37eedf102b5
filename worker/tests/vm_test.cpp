/*
 * Tests how a stored VM command line becomes a program and its arguments, and how RunWatched and
 * RunVmCommand run it. RunWatched polls once a second against a limit, and on timeout it kills the
 * command together with any helper it started. A failure is described by exit status or signal,
 * the stored command, and the first non-blank line the command wrote to stderr. Scripts are
 * written into the fixture's temp directory and made executable before use.
 */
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

// %vmid% is replaced before the line is split: unquoted, "Win XP" becomes two arguments, while
// quoted it stays one and the quotes are dropped. Runs of spaces, tabs and newlines separate
// words, an unclosed quote runs to the end, {equ} becomes "=", and only the lower-case token is
// replaced.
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
    // A program that cannot be found is reported as NotStarted, not as Ended.
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand("no-such-program-here", ""), 5, LimitRule::Reached),
              WatchResult::NotStarted);
}

TEST_F(Watched, LimitRulesAndGroupKill) {
    // A command that starts a helper and hangs: the kill must take the helper with it.
    std::string pidFile = dir_ + "helper.pid";
    std::string script = dir_ + "hang.sh";
    // The script starts sleep in the background, writes its pid, then waits on it, so it never
    // ends by itself.
    ASSERT_TRUE(WriteTextFile(script, "#!/bin/sh\nsleep 300 &\necho $! > " + pidFile + "\nwait\n"));
    ::chmod(script.c_str(), 0755);

    auto start = std::chrono::steady_clock::now();
    // Both runs with a limit of 1 must end as Killed rather than run for the full 300 seconds.
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand(script, ""), 1, LimitRule::Reached), WatchResult::Killed);
    auto reached = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunWatched(port_, PrepareVmCommand(script, ""), 1, LimitRule::Exceeded), WatchResult::Killed);
    auto exceeded = std::chrono::steady_clock::now() - start;
    // Reaching a limit of 1 takes one poll, exceeding it two.
    EXPECT_LT(reached, std::chrono::milliseconds(1800));
    EXPECT_GE(exceeded, std::chrono::milliseconds(1900));

    // The second run overwrote the pid file, so this is the helper of the Exceeded run.
    std::ifstream in(pidFile);
    pid_t helper = 0;
    in >> helper;
    ASSERT_GT(helper, 0);
    bool gone = false;
    // kill with signal 0 only probes whether the pid exists; up to 100 probes 20 ms apart give the
    // helper about 2 seconds to vanish.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(helper, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the hung command's helper survived";
}

TEST_F(Watched, FailuresNameTheCommandItsStatusAndItsFirstErrorLine) {
    const std::string script = dir_ + "tool.sh";
    // The script writes a line to stdout, then a blank line and a blank-looking line to stderr,
    // then the real error and a second line, and exits with its second argument.
    ASSERT_TRUE(WriteTextFile(script,
                              "#!/bin/sh\necho \"stdout is not it\"\nprintf '\\n  \\n' >&2\n"
                              "echo \"tool: error: $1 is unknown\" >&2\necho second >&2\nexit \"$2\"\n"));
    ::chmod(script.c_str(), 0755);
    struct Case {
        std::string stored;
        std::string failure;  // "" when the command succeeded
    };
    // With exit 3, the failure names the status, the stored command and the first non-blank stderr
    // line, skipping both stdout and the blank lines. The shell that kills itself with signal 9
    // wrote nothing to stderr, so the message says "(no error output)".
    const Case cases[] = {
        {script + " \"My VM\" 0", ""},
        {script + " \"My VM\" 3", "    VM command failed with exit status 3: " + script +
                                      " \"My VM\" 3 -- tool: error: My VM is unknown"},
        {"/bin/sh -c \"kill -9 $$\"",
         "    VM command was ended by signal 9: /bin/sh -c \"kill -9 $$\" -- (no error output)"},
    };
    for (const Case& c : cases) {
        // The out-string is filled beforehand to show that every call overwrites it, with "" on
        // success.
        std::string failure = "left over";
        // RunVmCommand returns true whenever the command ran, even when it failed; it returns
        // false only when the program cannot be started.
        ASSERT_TRUE(RunVmCommand(port_, PrepareVmCommand(c.stored, ""), &failure)) << c.stored;
        EXPECT_EQ(failure, c.failure);
        failure = "left over";
        EXPECT_EQ(RunWatched(port_, PrepareVmCommand(c.stored, ""), 10, LimitRule::Reached, &failure),
                  WatchResult::Ended);
        EXPECT_EQ(failure, c.failure);
    }
    std::string failure;
    EXPECT_FALSE(RunVmCommand(port_, PrepareVmCommand("no-such-program-here x", ""), &failure));
}

}  // namespace
}  // namespace sandock::worker
