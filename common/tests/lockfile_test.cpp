#include "sandock/lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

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

const std::string kTtl10("\x0a\x00\x00\x00", 4);

TEST(Lockfile, AcquireWritesTtlInsideAndReleaseRemovesAll) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    LockHandle h = AcquireLock(name, 10, std::nullopt);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(TtlFileFor(LockDirectoryFor(name)), dir.path() + "lockfilemod_p.pref/lockfilemod_p.pref.ttl");
    EXPECT_EQ(test::ReadFile(TtlFileFor(LockDirectoryFor(name))), kTtl10);
    EXPECT_EQ(test::SortedEntries(dir.path()), std::vector<std::string>{"lockfilemod_p.pref"});
    // Held: a second taker with a limit gives up after about the limit.
    auto start = Clock::now();
    EXPECT_EQ(AcquireLock(name, 10, 100), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    ReleaseLock(0);  // ignored
    ReleaseLock(h);
    EXPECT_TRUE(test::SortedEntries(dir.path()).empty());
    ReleaseLock(h);  // a second release changes nothing
}

// A stale lock of every form a dead holder or an older version can leave.
struct StaleForm {
    const char* name;
    void (*make)(const std::string& lockDir);
};
const StaleForm kStaleForms[] = {
    {"ttl inside, stamped 11 s ago",
     [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         test::WriteFile(TtlFileFor(d), kTtl10);
         test::BackdateFile(TtlFileFor(d), 11);
     }},
    {"older layout: ttl beside the directory",
     [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         test::WriteFile(d + "/leftover", "x");
         test::WriteFile(d + ".ttl", kTtl10);
         test::BackdateFile(d + ".ttl", 11);
     }},
    {"killed before its ttl was written: directory older than the longest ttl",
     [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         test::BackdateFile(d, kLongestLockTtl + 1);
     }},
    {"ttl of the wrong size: judged by the directory's age",
     [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         test::WriteFile(TtlFileFor(d), std::string("\x01\x00\x00", 3));
         test::BackdateFile(d, kLongestLockTtl + 1);
     }},
};

TEST(Lockfile, StaleLocksOfEveryFormAreBroken) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    const std::string lockDir = LockDirectoryFor(name);
    for (const StaleForm& form : kStaleForms) {
        form.make(lockDir);
        LockHandle h = AcquireLock(name, 10, 3000);
        EXPECT_NE(h, 0u) << form.name;
        ReleaseLock(h);
        EXPECT_TRUE(test::SortedEntries(dir.path()).empty()) << form.name;
    }
}

TEST(Lockfile, YoungLocksAreKept) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    const std::string lockDir = LockDirectoryFor(name);
    // Stamped 8 s ago: only broken once it is 10 s old, so about 2 s of waiting.
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    test::WriteFile(TtlFileFor(lockDir), kTtl10);
    test::BackdateFile(TtlFileFor(lockDir), 8);
    EXPECT_EQ(AcquireLock(name, 10, 500), 0u);
    LockHandle h = AcquireLock(name, 10, 5000);
    EXPECT_NE(h, 0u);
    ReleaseLock(h);
    // Without a ttl but young: kept.
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    EXPECT_EQ(AcquireLock(name, 10, 300), 0u);
    EXPECT_TRUE(test::FileExists(lockDir));
}

// Three waiters on one stale lock, round after round: exactly one of them breaks it, and no two ever
// hold the lock together.
TEST(Lockfile, ThreeWaitersOnAStaleLockNeverHoldTogether) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    const std::string marker = dir.path() + "inside";
    const std::string lockDir = LockDirectoryFor(name);
    int doubleHolders = 0;
    for (int round = 0; round < 300; ++round) {
        const StaleForm& form = kStaleForms[round % std::size(kStaleForms)];
        form.make(lockDir);
        pid_t kids[3];
        for (pid_t& k : kids) {
            k = fork();
            if (k == 0) {
                // The wait limit is slack for a loaded machine (sanitizer builds fork slowly); a stale
                // lock is taken over at once.
                LockHandle h = AcquireLock(name, 10, 120000);
                if (h == 0) _exit(4);
                int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) _exit(3);
                for (int i = 0; i < 200; ++i) sched_yield();
                close(fd);
                unlink(marker.c_str());
                ReleaseLock(h);
                _exit(0);
            }
        }
        for (pid_t k : kids) {
            int st = 0;
            waitpid(k, &st, 0);
            ASSERT_TRUE(WIFEXITED(st)) << form.name;
            if (WEXITSTATUS(st) == 3) ++doubleHolders;
            ASSERT_NE(WEXITSTATUS(st), 4) << "lock never taken: " << form.name;
        }
        ASSERT_TRUE(test::SortedEntries(dir.path()).empty()) << "left behind after round " << round;
    }
    EXPECT_EQ(doubleHolders, 0);
}

// A waiter held up longer than a lock may live says so once in the run log of the lock's profile.
TEST(Lockfile, LongWaitIsLoggedOnce) {
    test::TempDir dir;
    const std::string name = dir.path() + "p.pref";
    const std::string lockDir = LockDirectoryFor(name);
    ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
    test::WriteFile(TtlFileFor(lockDir), std::string("\x10\x27\x00\x00", 4));  // 10000 s
    EXPECT_EQ(AcquireLock(name, 10, (kLockWaitReportSeconds + 2) * 1000), 0u);
    const std::string log = test::ReadFile(name + ".log");
    EXPECT_NE(log.find(" | Waiting for the lock " + lockDir + ": "), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// A folder that refuses every lock of this user: no holder's release would change that, so the lock
// fails at once with the folder's cause, also while another holds a lock there. The read-only rows need
// a user whom permissions stop (CTest runs this case as "nobody" when it runs as root).
struct RefusingFolder {
    const char* name;
    bool needsUnprivileged;
    const char* cause;
    // Makes the folder refuse locks; returns the lock's name.
    std::string (*make)(const std::string& dir);
};
const RefusingFolder kRefusingFolders[] = {
    {"missing folder", false, "No such file or directory",
     [](const std::string& dir) { return dir + "missing/p.pref"; }},
    {"a file where the folder should be", false, "Not a directory",
     [](const std::string& dir) {
         test::WriteFile(dir + "file", "x");
         return dir + "file/p.pref";
     }},
    {"read-only folder", true, "Permission denied",
     [](const std::string& dir) {
         EXPECT_EQ(chmod(dir.c_str(), 0555), 0);
         return dir + "p.pref";
     }},
    {"read-only folder with a lock held by another", true, "Permission denied",
     [](const std::string& dir) {
         const std::string lockDir = LockDirectoryFor(dir + "p.pref");
         EXPECT_EQ(mkdir(lockDir.c_str(), 0700), 0);
         test::WriteFile(TtlFileFor(lockDir), std::string("\x10\x27\x00\x00", 4));  // 10000 s
         EXPECT_EQ(chmod(dir.c_str(), 0555), 0);
         return dir + "p.pref";
     }},
};

TEST(Lockfile, FolderThatRefusesLocksFailsAtOnce) {
    for (const RefusingFolder& c : kRefusingFolders) {
        if (c.needsUnprivileged && geteuid() == 0) continue;
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string name = c.make(dir.path());
        const auto start = Clock::now();
        // The limit only keeps a wrong wait for a held lock from lasting for ever.
        EXPECT_EQ(AcquireLock(name, 10, 2 * kLockGiveUpSeconds * 1000), 0u);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(kLockGiveUpSeconds / 2));  // no give-up wait
        EXPECT_EQ(LastLockError(), "Cannot create lock directory " + LockDirectoryFor(name) + ": " + c.cause);
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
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
