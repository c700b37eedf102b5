// sandock-collect against a private server: the central tree's layout, idempotence, names it refuses,
// SIGKILLs of the real program at seeded random moments, and a server restart under --follow.
#include "sandock/pgqueue/collector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "pg_cluster.h"
#include "sandock/fs.h"
#include "sandock/pgqueue/schema.h"
#include "sandock/process.h"

#ifndef SANDOCK_COLLECT_PATH
#error "SANDOCK_COLLECT_PATH must name the sandock-collect binary"
#endif

namespace sandock::pgqueue {
namespace {

using Clock = std::chrono::steady_clock;

test::PgCluster* cluster = nullptr;

std::string Md5For(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n + 0xabc000);
    return buf;
}

std::string Prefix(int n) {
    return Md5For(n) + "++00+exe";
}

// The files one analysis sends: two results, the agent's log and both markers.
std::vector<std::pair<std::string, std::string>> FilesOf(int n, size_t resultSize) {
    std::string p = Prefix(n);
    std::string big(resultSize, static_cast<char>('a' + n % 26));
    return {{p + "++procmon.csv", big},
            {p + ".zip", "zip of " + p},
            {p + "++sandock.log2", "log of " + p},
            {p + "++start.rdy", "Start!"},
            {p + "++ready.rdy", "Ready!"}};
}

class CollectorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::PgCluster::BinDir().empty()) return;
        cluster = new test::PgCluster();
        ASSERT_TRUE(cluster->Create()) << cluster->error();
    }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override {
        if (!cluster) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        ASSERT_TRUE(cluster->Start()) << cluster->error();
        conn_ = std::make_unique<Connection>(*ParseQueueUri(cluster->Uri(), nullptr), LogLine{});
        std::string error;
        ASSERT_TRUE(EnsureSchema(*conn_, kSchemaVersion, &error)) << error;
        ASSERT_TRUE(conn_->ExecScript("TRUNCATE analyses, result_files", &error)) << error;
    }

    // What a worker's completion leaves in the database for analysis n, as host.
    void Finished(int n, const std::string& host, size_t resultSize = 64, bool leftOnHost = false) {
        std::string error;
        auto md5 = Md5For(n);
        for (const auto& [name, bytes] : FilesOf(n, resultSize)) {
            bool stays = leftOnHost && name.ends_with("procmon.csv");
            ASSERT_TRUE(conn_
                            ->Exec("INSERT INTO result_files VALUES ($1, 'exe', $2, $3, $4, $5)",
                                   {Param::Text(md5), Param::Text(name),
                                    Param::Int(static_cast<long long>(bytes.size())),
                                    stays ? Param::Null() : Param::Bytes(bytes),
                                    Param::Text(host + ":/srv/results/" + name)})
                            .ok())
                << conn_->lastError();
        }
        ASSERT_TRUE(conn_
                        ->Exec("INSERT INTO analyses VALUES ($1, 'exe', 1, $2, $3, 1, 0)",
                               {Param::Text(md5), Param::Text(host), Param::Text(host + ":42:default.pref")})
                        .ok())
            << conn_->lastError();
    }

    long long Pending() {
        return conn_->Exec("SELECT count(*) FROM analyses WHERE collected_ms = 0").integer(0, 0);
    }

    // Every ready marker in the tree has all the files of its analysis beside it, complete.
    static void ExpectCompleteWhereReady(const std::string& root, int count, size_t resultSize) {
        for (int n = 0; n < count; ++n) {
            if (!test::FileExists(root + "ready/" + Prefix(n) + "++ready.rdy")) continue;
            for (const auto& [name, bytes] : FilesOf(n, resultSize)) {
                bool marker = name.ends_with(".rdy");
                EXPECT_EQ(test::ReadFile(root + (marker ? "ready/" : "") + name), bytes) << name;
            }
            EXPECT_NE(test::ReadFile(root + "hosts/" + Md5For(n) + "+exe.txt").find("host = "),
                      std::string::npos);
        }
    }

    std::unique_ptr<Connection> conn_;
};

TEST_F(CollectorTest, WritesTheLayoutOfAResultFolderOnceAndMarksItCollected) {
    test::TempDir root;
    Finished(1, "alpha");
    Finished(2, "beta", 64, true);
    std::vector<std::string> lines;
    Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), root.path(),
                        [&](const std::string& l) { lines.push_back(l); });
    CollectStats stats;
    ASSERT_TRUE(collector.CollectPending(&stats));
    EXPECT_EQ(stats.analyses, 2);
    EXPECT_EQ(stats.elsewhere, 1);
    ExpectCompleteWhereReady(root.path(), 2, 64);
    // The left-behind file is named with its host and path instead of being copied.
    EXPECT_FALSE(test::FileExists(root.path() + Prefix(2) + "++procmon.csv"));
    std::string where = test::ReadFile(root.path() + "hosts/" + Md5For(2) + "+exe.txt");
    EXPECT_NE(where.find("host = beta\n"), std::string::npos) << where;
    EXPECT_NE(where.find("elsewhere = " + Prefix(2) + "++procmon.csv beta:/srv/results/"), std::string::npos)
        << where;
    EXPECT_TRUE(test::FileExists(root.path() + "_analysis_.txt"));
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(conn_->Exec("SELECT count(*) FROM result_files").integer(0, 0), 0)
        << "collected bytes stay in the database";
    // A second round finds nothing and changes nothing.
    auto before = test::SortedEntries(root.path());
    CollectStats again;
    ASSERT_TRUE(collector.CollectPending(&again));
    EXPECT_EQ(again.analyses, 0);
    EXPECT_EQ(test::SortedEntries(root.path()), before);
}

// More analyses than one batch, read by both readers: each collected once. The bytes of an analysis
// that a killed run marked collected but had not yet deleted (its ready marker in the tree) go too, and
// a sample analysed again after its collection is collected again, from its new host.
TEST_F(CollectorTest, CollectsManyBatchesOnceAndClearsWhatWasCollected) {
    constexpr int kAnalyses = 230;
    test::TempDir root;
    for (int n = 0; n < kAnalyses; ++n) Finished(n, n % 2 ? "alpha" : "beta", 512 + n);
    Finished(kAnalyses, "alpha");
    ASSERT_TRUE(
        conn_->Exec("UPDATE analyses SET collected_ms = 5 WHERE md5 = $1", {Param::Text(Md5For(kAnalyses))})
            .ok());
    ASSERT_EQ(::mkdir((root.path() + "ready").c_str(), 0755), 0);
    ASSERT_TRUE(test::WriteFile(root.path() + "ready/" + Prefix(kAnalyses) + "++ready.rdy", "Ready!"));
    Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), root.path(), [](const std::string&) {});
    CollectStats stats;
    ASSERT_TRUE(collector.CollectPending(&stats));
    EXPECT_EQ(stats.analyses, kAnalyses);
    EXPECT_EQ(stats.files, 5 * kAnalyses);
    for (int n = 0; n < kAnalyses; ++n) {
        ASSERT_TRUE(test::FileExists(root.path() + "ready/" + Prefix(n) + "++ready.rdy")) << n;
        EXPECT_EQ(test::ReadFile(root.path() + Prefix(n) + "++procmon.csv"), FilesOf(n, 512 + n)[0].second);
    }
    EXPECT_FALSE(test::FileExists(root.path() + Prefix(kAnalyses) + "++procmon.csv"))
        << "an analysis already collected is not written again";
    EXPECT_EQ(conn_->Exec("SELECT count(*) FROM result_files").integer(0, 0), 0);
    // Analysed again, on another host: its new files are not taken for collected ones.
    ASSERT_TRUE(conn_->Exec("DELETE FROM analyses WHERE md5 = $1", {Param::Text(Md5For(3))}).ok());
    Finished(3, "gamma", 512 + 3);
    CollectStats again;
    ASSERT_TRUE(collector.CollectPending(&again));
    EXPECT_EQ(again.analyses, 1);
    EXPECT_NE(test::ReadFile(root.path() + "hosts/" + Md5For(3) + "+exe.txt").find("host = gamma\n"),
              std::string::npos);
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(conn_->Exec("SELECT count(*) FROM result_files").integer(0, 0), 0);
}

// A results folder that cannot be made: a single round ends with status 1 and its line; with --follow
// the collector tries again with back-off instead of spinning.
TEST_F(CollectorTest, AResultsFolderThatCannotBeMadeIsToldAndTriedAgainWithBackoff) {
    test::TempDir root;
    ASSERT_TRUE(test::WriteFile(root.path() + "plain-file", "x"));
    const std::string unusable = root.path() + "plain-file/central/";
    Finished(1, "alpha");
    std::mutex mutex;
    std::vector<std::string> lines;
    auto log = [&](const std::string& l) {
        std::lock_guard lock(mutex);
        lines.push_back(l);
    };
    std::atomic<bool> stop{false};
    {
        Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), unusable, log);
        EXPECT_EQ(collector.Run(false, stop, std::chrono::seconds(30)), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(unusable), std::string::npos) << lines[0];
    }
    lines.clear();
    Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), unusable, log);
    auto start = Clock::now();
    std::thread follow([&] { EXPECT_EQ(collector.Run(true, stop, std::chrono::seconds(30)), 0); });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return lines.size();
    };
    while (count() < 4 && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    follow.join();
    ASSERT_GE(lines.size(), 4u);
    // Three waits of 0.25, 0.5 and 1 s at least between the first four attempts.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1750));
    EXPECT_EQ(Pending(), 1);
}

// Files that cannot be written (as on a full disk): their analyses stay pending and are tried again
// each round, said in one line, not once per analysis and round; said again after a round that wrote
// everything.
TEST_F(CollectorTest, FilesThatCannotBeWrittenAreSaidOnceAndCollectedLater) {
    test::TempDir root;
    std::vector<std::string> lines;
    Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), root.path(),
                        [&](const std::string& l) { lines.push_back(l); });
    auto written = [&] {
        int n = 0;
        for (const auto& l : lines) n += l.find("cannot be written") != std::string::npos;
        return n;
    };
    // A folder in the way of each result file: the rename onto it fails.
    auto block = [&](int n) {
        const std::string folder = root.path() + Prefix(n) + "++procmon.csv/";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(test::WriteFile(folder + "in-the-way", "x"));
    };
    for (int n = 0; n < 3; ++n) {
        Finished(n, "alpha");
        block(n);
    }
    for (int round = 0; round < 2; ++round) {
        CollectStats stats;
        ASSERT_TRUE(collector.CollectPending(&stats));
        EXPECT_EQ(stats.analyses, 0);
    }
    ASSERT_EQ(written(), 1);
    EXPECT_NE(lines.back().find("3 analyses not collected"), std::string::npos) << lines.back();
    EXPECT_EQ(Pending(), 3);
    EXPECT_TRUE(test::SortedEntries(root.path() + "ready/").empty()) << "no marker without its files";

    for (int n = 0; n < 3; ++n) ASSERT_TRUE(RemoveTree(root.path() + Prefix(n) + "++procmon.csv"));
    CollectStats stats;
    ASSERT_TRUE(collector.CollectPending(&stats));
    EXPECT_EQ(stats.analyses, 3);
    EXPECT_EQ(Pending(), 0);
    // Blocked again after a clean round: said again.
    Finished(3, "alpha");
    block(3);
    ASSERT_TRUE(collector.CollectPending(&stats));
    EXPECT_EQ(written(), 2);
}

TEST_F(CollectorTest, ANameThatIsNotAPlainResultNameNeverBecomesAFile) {
    test::TempDir root;
    auto md5 = Md5For(7);
    for (const std::string& name : std::vector<std::string>{"../" + md5 + "++x", md5 + "/../../escape",
                                                            "not-the-md5++x", md5 + "++a\nb"}) {
        ASSERT_TRUE(conn_
                        ->Exec("INSERT INTO result_files VALUES ($1, 'exe', $2, 1, 'x', 'h:/p')",
                               {Param::Text(md5), Param::Text(name)})
                        .ok());
    }
    ASSERT_TRUE(
        conn_->Exec("INSERT INTO analyses VALUES ($1, 'exe', 1, 'h', 'h:1:p', 1, 0)", {Param::Text(md5)})
            .ok());
    std::vector<std::string> lines;
    Collector collector(*ParseQueueUri(cluster->Uri(), nullptr), root.path(),
                        [&](const std::string& l) { lines.push_back(l); });
    CollectStats stats;
    ASSERT_TRUE(collector.CollectPending(&stats));
    // The analysis is refused whole, in one line, and stays for the operator.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refused, left pending"), std::string::npos) << lines[0];
    EXPECT_EQ(stats.refused, 1);
    EXPECT_EQ(Pending(), 1);
    EXPECT_EQ(test::SortedEntries(root.path()),
              (std::vector<std::string>{"_analysis_.txt", "hosts", "ready"}));
    EXPECT_TRUE(test::SortedEntries(root.path() + "ready").empty());
    EXPECT_TRUE(test::SortedEntries(root.path() + "hosts").empty());
}

// The real program, SIGKILLed at seeded random moments and restarted each time: every ready marker that
// has appeared has its complete files beside it, and in the end everything is collected exactly once.
TEST_F(CollectorTest, SurvivesSigkillsAtRandomMoments) {
    constexpr int kAnalyses = 60;
    constexpr size_t kSize = 256 * 1024;
    int kills = std::getenv("SANDOCK_KILLS") ? std::atoi(std::getenv("SANDOCK_KILLS")) : 30;
    test::TempDir root;
    for (int n = 0; n < kAnalyses; ++n) Finished(n, n % 2 ? "alpha" : "beta", kSize);
    std::mt19937 random(20261214);
    std::string out = root.path() + "collect.log";
    for (int k = 0; k < kills && Pending() > 0; ++k) {
        SpawnOptions options;
        options.nullStdout = true;
        auto child = Spawn({SANDOCK_COLLECT_PATH, cluster->Uri(), root.path(), "--follow"}, options);
        ASSERT_TRUE(child);
        // Once it has made progress, at a random moment within the next files.
        size_t before = test::SortedEntries(root.path() + "ready").size();
        auto until = Clock::now() + std::chrono::seconds(60);
        while (test::SortedEntries(root.path() + "ready").size() == before && Clock::now() < until &&
               Pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
        child->Kill(SIGKILL);
        (void)child->Wait();
        ExpectCompleteWhereReady(root.path(), kAnalyses, kSize);
    }
    SpawnOptions options;
    options.nullStdout = true;
    auto last = Spawn({SANDOCK_COLLECT_PATH, cluster->Uri(), root.path()}, options);
    ASSERT_TRUE(last);
    int status = last->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Pending(), 0);
    ExpectCompleteWhereReady(root.path(), kAnalyses, kSize);
    EXPECT_EQ(test::SortedEntries(root.path() + "ready").size(), 2u * kAnalyses);
    for (const auto& name : test::SortedEntries(root.path()))
        EXPECT_FALSE(name.starts_with(sandock::kCopyTempPrefix))
            << "a killed collector's temporary file stayed: " << name;
}

TEST_F(CollectorTest, FollowWaitsOutAServerRestartAndGoesOn) {
    test::TempDir root;
    Finished(1, "alpha");
    SpawnOptions options;
    options.captureStdout = true;
    auto child = Spawn({SANDOCK_COLLECT_PATH, cluster->Uri(), root.path(), "--follow"}, options);
    ASSERT_TRUE(child);
    auto waitFor = [&](const std::string& path) {
        auto until = Clock::now() + std::chrono::seconds(60);
        while (!test::FileExists(path) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return test::FileExists(path);
    };
    ASSERT_TRUE(waitFor(root.path() + "ready/" + Prefix(1) + "++ready.rdy"));
    ASSERT_TRUE(cluster->StopImmediate());
    ASSERT_TRUE(cluster->Start());
    conn_ = std::make_unique<Connection>(*ParseQueueUri(cluster->Uri(), nullptr), LogLine{});
    Finished(2, "beta");
    EXPECT_TRUE(waitFor(root.path() + "ready/" + Prefix(2) + "++ready.rdy"));
    child->Kill(SIGTERM);
    (void)child->Wait();
    std::string log;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stdoutFd(), buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    size_t outages = 0;
    for (size_t at = 0; (at = log.find("unreachable", at)) != std::string::npos; ++at) ++outages;
    EXPECT_LE(outages, 1u) << log;
    ExpectCompleteWhereReady(root.path(), 3, 64);
}

}  // namespace
}  // namespace sandock::pgqueue
