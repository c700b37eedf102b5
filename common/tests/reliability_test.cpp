// The promises of the status mailbox under load and under SIGKILL, with real child processes. The
// figures they print are the ones docs/reliability.md reports. Counts can be raised for a long run:
// SANDOCK_LOAD_ROUNDS (default 10000) and SANDOCK_LOCK_KILLS (default 60).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "sandock/default_profile.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/temp_files.h"
#include "test_support.h"

namespace sandock {
namespace {

int EnvCount(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string HeadOf(const std::string& bytes) {
    return bytes.substr(0, bytes.find("[status]"));
}

// Two processes, each writing its own status key and a run-log line per round and reading the key back
// at once: no update is ever lost, no line is torn or interleaved.
TEST(Reliability, TwoProcessesOfStatusWritesAndLogLines) {
    const int rounds = EnvCount("SANDOCK_LOAD_ROUNDS", 10000);
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    test::WriteFile(path, std::string(kDefaultProfile));
    const std::string pad(120, 'x');
    pid_t kids[2];
    for (int c = 0; c < 2; ++c) {
        kids[c] = fork();
        if (kids[c] != 0) continue;
        for (int i = 0; i < rounds; ++i) {
            const std::string value = "child" + std::to_string(c) + "-" + std::to_string(i);
            StatusUpdate u;
            if (c == 0)
                u.actual = value;
            else
                u.last = value;
            if (!WriteStatus(path, u)) _exit(4);
            auto st = ReadStatus(path);
            if (!st || (c == 0 ? st->actual : st->last) != value) _exit(5);  // lost update
            if (!WriteRunLog(path, value + " " + pad)) _exit(6);
        }
        _exit(0);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "4: write failed, 5: update lost, 6: log line failed";
    }
    EXPECT_EQ(HeadOf(test::ReadFile(path)), HeadOf(std::string(kDefaultProfile)));
    std::istringstream log(test::ReadFile(RunLogPath(path)));
    std::string line;
    int next[2] = {0, 0};
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        // "yyyy/mm/dd - hh:ii:ss | childC-N xxx..." in each child's order.
        ASSERT_GT(line.size(), 22u + 3 + pad.size()) << line;
        ASSERT_EQ(line.substr(21, 8), " | child") << line;
        const int c = line[29] - '0';
        ASSERT_TRUE(c == 0 || c == 1) << line;
        ASSERT_EQ(line, line.substr(0, 21) + " | child" + std::to_string(c) + "-" + std::to_string(next[c]) +
                            " " + pad);
        ++next[c];
    }
    EXPECT_EQ(lines, 2 * rounds);
    std::printf("load: %d status writes, %d read-backs and %d log lines, 0 lost, 0 torn\n", 2 * rounds,
                2 * rounds, lines);
}

// A status-writing loop killed with SIGKILL at random moments: whatever the moment, the lock it may
// leave holds its time-to-live and is broken once that has passed (simulated by backdating), every
// later WriteStatus succeeds, the bytes before the status tail never change, and the temporary files
// a kill leaves are removed by the start-up sweep.
TEST(Reliability, StatusWriterKilledAtRandomMoments) {
    const int kills = EnvCount("SANDOCK_LOCK_KILLS", 60);
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    const std::string lockDir = LockDirectoryFor(path);
    test::WriteFile(path, std::string(kDefaultProfile));
    const std::string head = HeadOf(std::string(kDefaultProfile));
    std::mt19937 random(14);
    int leftHeld = 0;
    int leftTemp = 0;
    for (int k = 0; k < kills; ++k) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            for (int64_t n = 0;; ++n) {
                // Killed at a random moment: what counts is what it leaves, checked below.
                (void)WriteStatus(
                    path, {.actual = "kill" + std::to_string(k) + "-" + std::to_string(n), .progressact = n});
                if (n == 0) (void)!write(ready[1], "r", 1);
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        struct stat st {};
        if (lstat(lockDir.c_str(), &st) == 0) {
            ++leftHeld;
            // A lock is never visible without its time-to-live.
            ASSERT_EQ(test::ReadFile(TtlFileFor(lockDir)), std::string("\x0a\x00\x00\x00", 4))
                << "kill " << k;
            test::BackdateFile(TtlFileFor(lockDir), kProfileLockTtl + 1);
        }
        // The next writer gets through (in a child, so that a hang fails the test instead of blocking it).
        pid_t writer = fork();
        if (writer == 0) {
            alarm(30);
            _exit(WriteStatus(path, {.quit = 0}) ? 0 : 1);
        }
        int ws = 0;
        waitpid(writer, &ws, 0);
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "WriteStatus after kill " << k;
        const std::string bytes = test::ReadFile(path);
        ASSERT_EQ(HeadOf(bytes), head) << "kill " << k;
        auto status = ReadStatus(path);
        ASSERT_TRUE(status);
        ASSERT_TRUE(status->actual.starts_with("kill") || status->actual.empty()) << status->actual;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (name[0] != '.') continue;
        ++leftTemp;
        test::BackdateFile(e.path(), kStaleTempSeconds + 60);
    }
    RemoveStaleTempFiles(dir.path(), "");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    std::printf(
        "lock kill proof: %d kills, %d left the lock held (all broken after their ttl), %d "
        "temporary files left (all swept), every later WriteStatus succeeded\n",
        kills, leftHeld, leftTemp);
}

}  // namespace
}  // namespace sandock
