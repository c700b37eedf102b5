#include "sandock/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace sandock {
namespace {

TEST(Spawn, ReportsProgramsThatCannotBeStarted) {
    const auto missing = Spawn({"sandock-no-such-program"}, {});
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.cause(), "sandock-no-such-program: not found or not executable");
    test::TempDir dir;
    test::WriteFile(dir.path() + "noexec", "#!/bin/sh\n");
    EXPECT_FALSE(Spawn({dir.path() + "noexec"}, {}));
    const auto noFolder = Spawn({"true"}, {.cwd = dir.path() + "missing"});
    EXPECT_FALSE(noFolder);
    EXPECT_EQ(noFolder.errorNumber(), ENOENT) << noFolder.cause();
    EXPECT_EQ(Spawn({}, {}).cause(), "no program given");
}

TEST(Spawn, PassesArgumentsVerbatimAndCapturesOutput) {
    const std::string hostile = "a b \"c\" $(touch pwned) `id` ;rm -rf x\n*";
    auto child = Spawn({"printf", "%s|", hostile, "two"}, {.captureStdout = true});
    ASSERT_TRUE(child);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    child->Wait();
    EXPECT_EQ(out, hostile + "|two|");
}

TEST(Spawn, KillEndsTheWholeProcessGroup) {
    test::TempDir dir;
    const std::string pidFile = dir.path() + "grandchild.pid";
    auto child =
        Spawn({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, {.newProcessGroup = true});
    ASSERT_TRUE(child);
    for (int i = 0; i < 200 && test::ReadFile(pidFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t grandchild = std::stoi(test::ReadFile(pidFile));
    EXPECT_TRUE(child->running());
    child->Kill(SIGKILL);
    child->Wait();
    EXPECT_FALSE(child->running());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the helper the child started survived";
}

TEST(Spawn, DetachedChildOutlivesAndIsNotOurs) {
    test::TempDir dir;
    auto child = Spawn({"/bin/sh", "-c", "echo $PPID > " + dir.path() + "ppid"}, {.detach = true});
    ASSERT_TRUE(child);
    for (int i = 0; i < 200 && test::ReadFile(dir.path() + "ppid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(std::stoi(test::ReadFile(dir.path() + "ppid")), getpid());
    EXPECT_FALSE(Spawn({"sandock-no-such-program"}, {.detach = true}));
}

}  // namespace
}  // namespace sandock
