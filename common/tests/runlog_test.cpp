/*
 * Tests the run log, time formatting and the shell-script runner. Run-log lines are checked for
 * their exact layout and for the lock file they leave behind. Scripts are checked for running as
 * one shell in the current directory, for a log line on failure and for a message when they cannot
 * start. Mount-namespace cases run in a forked child that reports back through a pipe, and the
 * parent skips them when such a namespace cannot be made.
 */
#include "sandock/runlog.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "sandock/shell_script.h"
#include "sandock/timefmt.h"
#include "test_support.h"

namespace sandock {
namespace {

TEST(RunLog, LineFormat) {
    // 2010-03-07 14:05:09 as local wall-clock seconds.
    EXPECT_EQ(FormatRunLogLine(1267970709, "Analysis started"), "2010/03/07 - 14:05:09 | Analysis started");
    // Epoch 0 gives "19700101-000000", and the unknown placeholder "%x" is copied through
    // unchanged.
    EXPECT_EQ(FormatTime("%yyyy%mm%dd-%hh%ii%ss %x", 0), "19700101-000000 %x");
}

TEST(RunLog, AppendsLinesUnderItsLock) {
    test::TempDir dir;
    const std::string profile = dir.path() + "default.pref";
    ASSERT_TRUE(WriteRunLog(profile, "first"));
    ASSERT_TRUE(WriteRunLog(profile, "second | with bar"));
    std::string log = test::ReadFile(profile + ".log");
    // Each line has a 24-byte prefix: "2010/03/07 - 14:05:09" is 21 bytes, plus " | " for 3. That
    // makes two prefixes plus both messages with their line ends.
    ASSERT_EQ(log.size(), 2 * 24 + std::string("first\nsecond | with bar\n").size());
    // Offset 21 is just past the date and time of the first line, so this checks the separator,
    // the message and the line end.
    EXPECT_EQ(log.substr(21, 9), " | first\n");
    // The lock taken for appending is gone once the write returns.
    EXPECT_FALSE(test::FileExists(dir.path() + "lockfilemod_default.pref.log"));
}

TEST(ShellCommand, RunsAMultiLineScriptInTheCurrentDirectory) {
    test::TempDir dir;
    auto old = std::filesystem::current_path();
    // The script has to run in the process's current directory, so the test switches into the
    // temporary folder first.
    std::filesystem::current_path(dir.path());
    // Three lines, one shell: a variable set on the first line is seen by the third.
    EXPECT_TRUE(ShellCommand(
        "X=from-one-shell\npwd > where.txt\necho \"$X $$\" > out.txt\necho \"$0\" > self.txt", ""));
    // The working directory is put back before the checks; the reads below use absolute paths and
    // do not need it.
    std::filesystem::current_path(old);
    std::string where = test::ReadFile(dir.path() + "where.txt");
    // The last byte is the newline from pwd, so it is cut off. Both sides are made canonical
    // because $TMPDIR may reach the folder through a symbolic link.
    EXPECT_EQ(std::filesystem::canonical(where.substr(0, where.size() - 1)),
              std::filesystem::canonical(dir.path()));
    EXPECT_TRUE(test::ReadFile(dir.path() + "out.txt").starts_with("from-one-shell "));
    // The private script is gone afterwards.
    std::string self = test::ReadFile(dir.path() + "self.txt");
    EXPECT_TRUE(self.starts_with("/tmp/ConsoleCommand.")) << self;
    // $0 named the script file; without its newline, that path must no longer exist.
    EXPECT_FALSE(test::FileExists(self.substr(0, self.size() - 1)));
}

TEST(ShellCommand, FailedScriptsGetOneLogLine) {
    test::TempDir dir;
    const std::string profile = dir.path() + "p.pref";
    // A script that succeeds writes no log file at all.
    EXPECT_TRUE(ShellCommand("true\necho fine > /dev/null", profile));
    EXPECT_FALSE(test::FileExists(profile + ".log"));
    // ShellCommand still returns true for a non-zero exit; the failure shows only in the log.
    EXPECT_TRUE(ShellCommand("tcpdump-missing-here -r x 2>/dev/null\nexit 3", profile));
    // The third argument lets the caller wait on the Child itself, and a death by signal is still
    // logged the same way.
    EXPECT_TRUE(ShellCommand("kill -9 $$", profile,
                             [](Child& c) { (void)c.Wait(); }));  // a caller's own wait reports alike
    const std::string log = test::ReadFile(profile + ".log");
    EXPECT_NE(
        log.find(" | Script \"tcpdump-missing-here -r x 2>/dev/null\" (and further lines) ended with exit "
                 "status 3\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(" | Script \"kill -9 $$\" was ended by signal 9 ("), std::string::npos) << log;
    // Exactly two lines: one per failed script, none for the successful one.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// In a private mount namespace "/tmp/" is a noexec tmpfs, as on hardened Researchers: the script still
// runs. With "/tmp/" read-only the script cannot even be written, and that is said.
TEST(ShellCommand, RunsFromANoexecTmpAndReportsWhenItCannotStart) {
    // Two runs: once with /tmp noexec, where the script must still run, and once read-only, where
    // it cannot be created.
    for (unsigned long flags :
         {static_cast<unsigned long>(MS_NOEXEC), static_cast<unsigned long>(MS_RDONLY)}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const uid_t uid = getuid();
            const gid_t gid = getgid();
            // Exit code 77 marks "no namespace available"; the parent turns it into a skip instead
            // of a failure.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
            // Writing "deny" to setgroups has to come before the gid map in an unprivileged user
            // namespace. Each map makes the caller's own id root inside the namespace.
            test::WriteFile("/proc/self/setgroups", "deny");
            test::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            test::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            if (mount("none", "/tmp", "tmpfs", flags, nullptr) != 0) _exit(77);
            // The script writes to descriptor 9, so that descriptor is pointed at the pipe the
            // parent reads.
            dup2(fds[1], 9);
            // Failures are reported on standard error here: capture it through the pipe as well.
            dup2(fds[1], 2);
            bool started = ShellCommand("echo ran >&9", "");
            _exit(started ? 0 : 1);
        }
        // The parent closes its write end so that read reaches end of file once the child and its
        // script have closed theirs.
        close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        // The skip ends the whole test, including the second flag.
        if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace here";
        if (flags == MS_NOEXEC) {
            EXPECT_EQ(WEXITSTATUS(st), 0);
            EXPECT_EQ(out, "ran\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(st), 1);
            EXPECT_TRUE(
                out.starts_with("Script \"echo ran >&9\" could not be started: cannot create "
                                "/tmp/ConsoleCommand."))
                << out;
        }
    }
}

}  // namespace
}  // namespace sandock
