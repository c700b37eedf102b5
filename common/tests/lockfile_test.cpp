#include "sandock/lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"

namespace sandock {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Lockfile, DirectoryNames) {
    EXPECT_EQ(LockDirectoryFor("/home/a/.sandock/default.pref"), "/home/a/.sandock/lockfilemod_default.pref");
    EXPECT_EQ(LockDirectoryFor("/home/a/.sandock/default.pref.log"),
              "/home/a/.sandock/lockfilemod_default.pref.log");
    EXPECT_EQ(LockDirectoryFor("plain"), "/tmp/lockfilemod_plain");
}

TEST(Lockfile, AcquireWritesTtlAndReleaseRemovesBoth) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    LockHandle h = AcquireLock(name, 10, std::nullopt);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(test::ReadFile(LockDirectoryFor(name) + ".ttl"), std::string("\x0a\x00\x00\x00", 4));
    // Held: a second taker with a limit gives up after about the limit.
    auto start = Clock::now();
    EXPECT_EQ(AcquireLock(name, 10, 100), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    ReleaseLock(0);  // ignored
    ReleaseLock(h);
    EXPECT_FALSE(test::FileExists(LockDirectoryFor(name)));
    EXPECT_FALSE(test::FileExists(LockDirectoryFor(name) + ".ttl"));
    ReleaseLock(h);  // a second release changes nothing
}

TEST(Lockfile, StaleLocksAreBrokenByTheirFileAge) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    const std::string lockDir = LockDirectoryFor(name);
    // A lock left by a killed holder: ttl 10, stamped 11 s ago -> broken at once.
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    test::WriteFile(lockDir + "/leftover", "x");
    test::WriteFile(lockDir + ".ttl", std::string("\x0a\x00\x00\x00", 4));
    test::BackdateFile(lockDir + ".ttl", 11);
    LockHandle h = AcquireLock(name, 10, 2000);
    EXPECT_NE(h, 0u);
    ReleaseLock(h);

    // Stamped 8 s ago: only broken once it is 10 s old, so about 2 s of waiting.
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    test::WriteFile(lockDir + ".ttl", std::string("\x0a\x00\x00\x00", 4));
    test::BackdateFile(lockDir + ".ttl", 8);
    EXPECT_EQ(AcquireLock(name, 10, 500), 0u);
    h = AcquireLock(name, 10, 5000);
    EXPECT_NE(h, 0u);
    ReleaseLock(h);

    // A ttl file of the wrong size never makes the lock stale.
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    test::WriteFile(lockDir + ".ttl", std::string("\x01\x00\x00", 3));
    test::BackdateFile(lockDir + ".ttl", 100);
    EXPECT_EQ(AcquireLock(name, 10, 300), 0u);
}

TEST(Lockfile, UncreatableLockGivesUpWithAnError) {
    // A parent that does not exist: the limit ends the wait; the error says why after the give-up time.
    EXPECT_EQ(AcquireLock("/nonexistent-dir/x.pref", 10, 200), 0u);
}

// Several processes taking and releasing one lock in a tight loop: never two holders at once (a
// releaser must not remove the lock the next holder has just created).
TEST(Lockfile, NeverTwoHoldersAtOnce) {
    test::TempDir dir;
    const std::string name = dir.path() + "race";
    const std::string marker = dir.path() + "inside";
    pid_t kids[3];
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            for (int i = 0; i < 300; ++i) {
                LockHandle h = AcquireLock(name, 10, std::nullopt);
                int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) _exit(3);
                close(fd);
                unlink(marker.c_str());
                ReleaseLock(h);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "two holders at once";
    }
}

TEST(Lockfile, MakeTempFileSkipsExistingNames) {
    test::TempDir dir;
    test::WriteFile(dir.path() + "tmp00000.tmp", "keep me");
    std::string p = MakeTempFile(dir.path());
    EXPECT_EQ(p, dir.path() + "tmp00001.tmp");
    EXPECT_EQ(test::ReadFile(dir.path() + "tmp00000.tmp"), "keep me");
    EXPECT_EQ(test::ReadFile(p), "");
    // A planted symlink is skipped, never followed.
    ASSERT_EQ(symlink((dir.path() + "target").c_str(), (dir.path() + "tmp00002.tmp").c_str()), 0);
    EXPECT_EQ(MakeTempFile(dir.path()), dir.path() + "tmp00003.tmp");
    EXPECT_FALSE(test::FileExists(dir.path() + "target"));
    EXPECT_EQ(MakeTempFile("/nonexistent-dir/"), "");
}

}  // namespace
}  // namespace sandock
