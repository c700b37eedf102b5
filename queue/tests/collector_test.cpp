// sandock-collect against a private server: the central tree's layout, idempotence, names it refuses,
// SIGKILLs of the real program at seeded random moments, a server restart under --follow, and hostile
// rows that a host taken over could write.
#include "sandock/queue/collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char** environ;

#include "pg_cluster.h"
#include "sandock/exchange.h"
#include "sandock/exit_status.h"
#include "sandock/fs.h"
#include "sandock/process.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"

#ifndef SANDOCK_COLLECT_PATH
#error "SANDOCK_COLLECT_PATH must name the sandock-collect binary"
#endif

namespace sandock::queue {
namespace {

using Clock = std::chrono::steady_clock;

test::PgCluster* cluster = nullptr;

std::string Md5For(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n + 0xabc000);
    return buf;
}

std::string ToUpperHex(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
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
        // The collector logs in with a role of its own, as docs/scale-out.md sets it up; the fixture
        // writes the hosts' rows as the owner.
        ASSERT_TRUE(cluster->Admin("CREATE ROLE collector LOGIN IN ROLE sandock_collector"))
            << cluster->error();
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
        ASSERT_TRUE(CheckSchema(*conn_, &error)) << error;
        ASSERT_TRUE(conn_->ExecScript("TRUNCATE analyses, result_files", &error)) << error;
        // Each case collects into a tree of its own (the operator's way to move the central tree).
        ASSERT_TRUE(conn_->ExecScript("DELETE FROM queue_meta WHERE key = 'central_tree'", &error)) << error;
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
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root.path(),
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
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root.path(),
                        [](const std::string&) {});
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
        Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), unusable, log);
        EXPECT_EQ(collector.Run(false, stop, std::chrono::seconds(30)), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(unusable), std::string::npos) << lines[0];
    }
    lines.clear();
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), unusable, log);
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
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root.path(),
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
    const std::vector<std::string> names{"../" + md5 + "++x", md5 + "/../../escape", "not-the-md5++x",
                                         md5 + "++a\nb"};
    // The schema refuses such names; an owner role that was subverted could still write them.
    for (const std::string& name : names)
        EXPECT_FALSE(conn_
                         ->Exec("INSERT INTO result_files VALUES ($1, 'exe', $2, 1, 'x', 'h:/p')",
                                {Param::Text(md5), Param::Text(name)})
                         .ok())
            << name;
    std::string error;
    ASSERT_TRUE(conn_->ExecScript("ALTER TABLE result_files DROP CONSTRAINT result_files_name_form", &error))
        << error;
    for (const std::string& name : names) {
        ASSERT_TRUE(conn_
                        ->Exec("INSERT INTO result_files VALUES ($1, 'exe', $2, 1, 'x', 'h:/p')",
                               {Param::Text(md5), Param::Text(name)})
                        .ok());
    }
    ASSERT_TRUE(
        conn_->Exec("INSERT INTO analyses VALUES ($1, 'exe', 1, 'h', 'h:1:p', 1, 0)", {Param::Text(md5)})
            .ok());
    std::vector<std::string> lines;
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root.path(),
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

// Each abort of the program with its documented exit status: a server that answers and refuses (a role
// it does not know, a database without a queue) ends it at once with one line, and a restart would not
// help; an unusable address or folder is wrong usage.
TEST_F(CollectorTest, EachAbortEndsAtOnceWithItsExitStatus) {
    test::TempDir root;
    ASSERT_TRUE(cluster->Admin("DROP DATABASE IF EXISTS noqueue")) << cluster->error();
    ASSERT_TRUE(cluster->Admin("CREATE DATABASE noqueue OWNER sandock")) << cluster->error();
    std::string noQueue = cluster->Uri("collector");
    noQueue = noQueue.substr(0, noQueue.rfind('/') + 1) + "noqueue";
    struct Case {
        std::string address, folder, line;
        int status;
    } cases[] = {
        {cluster->Uri("nobody_known"), root.path(), "refused this collector", exit_status::kRefusedByQueue},
        {noQueue, root.path(), "no such queue", exit_status::kRefusedByQueue},
        {cluster->Uri("collector"), root.path() + "missing", "does not exist", exit_status::kWrongUsage},
        {"mysql://db/q", root.path(), "cannot be used", exit_status::kWrongUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string command = std::string("'") + SANDOCK_COLLECT_PATH + "' '" + c.address + "' '" +
                                    c.folder + "' 2>&1; echo \"exit $?\"";
        std::string out;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("exit " + std::to_string(c.status) + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("unreachable"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // one line, then the status
    }
}

// One collector per queue: the first records its tree; a collector with another tree is refused with one
// line and collects nothing, the first goes on.
TEST_F(CollectorTest, ASecondTreeIsRefusedAndTakesNothingFromTheFirst) {
    test::TempDir first, second;
    Finished(1, "alpha");
    auto run = [](const std::string& folder) {
        const std::string command = std::string("'") + SANDOCK_COLLECT_PATH + "' '" +
                                    cluster->Uri("collector") + "' '" + folder + "' 2>&1; echo \"exit $?\"";
        std::string out;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        return out;
    };
    std::string out = run(first.path());
    EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
    Finished(2, "alpha");
    out = run(second.path());
    EXPECT_NE(out.find("one collector per queue"), std::string::npos) << out;
    EXPECT_NE(out.find(first.path()), std::string::npos) << out;
    EXPECT_NE(out.find("exit " + std::to_string(exit_status::kConfiguration) + "\n"), std::string::npos)
        << out;
    EXPECT_TRUE(test::SortedEntries(second.path()).empty());
    EXPECT_EQ(Pending(), 1);
    out = run(first.path());
    EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
    EXPECT_EQ(Pending(), 0);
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
        auto child =
            Spawn({SANDOCK_COLLECT_PATH, cluster->Uri("collector"), root.path(), "--follow"}, options);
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
    auto last = Spawn({SANDOCK_COLLECT_PATH, cluster->Uri("collector"), root.path()}, options);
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
    auto child = Spawn({SANDOCK_COLLECT_PATH, cluster->Uri("collector"), root.path(), "--follow"}, options);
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

// A statement the server keeps refusing (here: the collector's role may no longer read the analyses)
// ends a single round after the limit given for an unreachable server, with one line, instead of
// retrying forever.
TEST_F(CollectorTest, ASingleRoundWhoseStatementsAreRefusedGivesUp) {
    test::TempDir root;
    Finished(1, "alpha");
    auto admin = std::make_unique<Connection>(*ParseQueueUri(cluster->Uri("postgres"), nullptr), LogLine{});
    ASSERT_TRUE(admin->ExecScript("REVOKE SELECT ON analyses FROM sandock_collector")) << admin->lastError();
    std::vector<std::string> lines;
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root.path(),
                        [&](const std::string& l) { lines.push_back(l); });
    std::atomic<bool> stop{false};
    EXPECT_EQ(collector.Run(false, stop, std::chrono::seconds(1)), 1);
    ASSERT_TRUE(admin->ExecScript("GRANT SELECT ON analyses TO sandock_collector")) << admin->lastError();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("giving up"), std::string::npos) << lines.back();
    EXPECT_EQ(Pending(), 1);
}

// What psql alone lets a host that was taken over write: one analysis per row of the table, inserted
// by the database's owner with the form checks dropped (a subverted database). The real program, in one
// run, collects every honest analysis behind them, writes nothing outside its tree, changes no file it
// did not make, refuses each hostile analysis in one line and leaves it pending, ends with status 1,
// and stays under its stated peak memory.
TEST_F(CollectorTest, HostileRowsAreRefusedAndHonestAnalysesBehindThemCollected) {
    constexpr int64_t kFileLimit = 1 << 20;  // the per-file limit of this run
    constexpr int kHonest = 5;
    test::TempDir parent;
    const std::string root = parent.path() + "central/";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((parent.path() + "outside").c_str(), 0755), 0);
    // Files that a hostile row aims at: outside the tree, and the tree's own description.
    const std::string pwned = parent.path() + "outside/pwned+exe.txt";
    const std::string analysisFile = root + "_analysis_.txt";
    ASSERT_TRUE(test::WriteFile(pwned, "mine\n"));
    ASSERT_TRUE(test::WriteFile(analysisFile, "configuration = central\n"));
    ASSERT_EQ(::chmod(pwned.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(analysisFile.c_str(), 0600), 0);
    auto state = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
        return std::to_string(st.st_mode) + ":" + test::ReadFile(path);
    };
    const std::string pwnedBefore = state(pwned), analysisBefore = state(analysisFile);
    // Everything under the parent but the tree itself.
    auto outsideListing = [&] {
        std::vector<std::string> all;
        for (const std::string& name : test::SortedEntries(parent.path()))
            if (name != "central") all.push_back(name);
        for (const std::string& name : test::SortedEntries(parent.path() + "outside"))
            all.push_back("outside/" + name);
        return all;
    };
    const auto outsideBefore = outsideListing();

    auto admin = std::make_unique<Connection>(*ParseQueueUri(cluster->Uri("postgres"), nullptr), LogLine{});
    std::string error;
    for (const char* table : {"samples", "analyses", "result_files"})
        for (const char* form : {"md5_form", "type_form", "name_form", "text_limits"})
            ASSERT_TRUE(admin->ExecScript(
                std::string("ALTER TABLE ") + table + " DROP CONSTRAINT IF EXISTS " + table + "_" + form,
                &error))
                << error;
    auto literal = [](const std::string& text) { return "'" + ReplaceAll(text, "'", "''") + "'"; };
    // One hostile analysis: its key and texts as SQL expressions, its files as (name, bytes, host_path).
    struct File {
        std::string name, bytes = "'\\x41'::bytea", path = "'h:/p'";
    };
    auto hostile = [&](const std::string& md5, const std::string& type, const std::vector<File>& files,
                       const std::string& host = "'mallory'", const std::string& owner = "'mallory:1:x'",
                       long long collected = 0) {
        std::string sql;
        for (const File& f : files)
            sql += "INSERT INTO result_files (md5, sample_type, name, size, bytes, host_path) VALUES (" +
                   md5 + ", " + type + ", " + f.name + ", 1, " + f.bytes + ", " + f.path + ");";
        sql +=
            "INSERT INTO analyses (md5, sample_type, attempt, host, owner, finished_ms, collected_ms) VALUES "
            "(" +
            md5 + ", " + type + ", 1, " + host + ", " + owner + ", 0, " + std::to_string(collected) + ");";
        ASSERT_TRUE(admin->ExecScript(sql, &error)) << error;
    };
    auto md5Of = [](int n) {
        char buf[33];
        std::snprintf(buf, sizeof buf, "%032x", n + 0xdead0000);
        return std::string(buf);
    };
    auto own = [&](int n, const std::string& rest, const std::string& type = "exe") {
        return literal(md5Of(n) + "++00+" + type + rest);
    };
    // Each row one attack; `said` is what its one line holds.
    struct Case {
        std::string what, said;
    };
    std::vector<Case> cases;
    auto add = [&](std::string what, std::string said) {
        cases.push_back({std::move(what), std::move(said)});
    };
    hostile("'../../outside/pwned'", "'exe'", {{"'../../outside/pwned++00+exe++x'"}});
    add("a path in the md5", "MD5 \"../../outside/pwned\"");
    hostile(literal(md5Of(1)), "'../../x'", {{own(1, "++x", "../../x")}});
    add("a path in the type", "sample-type \"../../x\"");
    hostile(literal(md5Of(2)), "'exe\nforged: line'", {{own(2, "++x")}});
    add("a line feed in the type", "sample-type \"exe?forged: line\"");
    hostile(literal(ToUpperHex(md5Of(3))), "'exe'", {{literal(ToUpperHex(md5Of(3)) + "++00+exe++x")}});
    add("an md5 in capitals", "MD5 \"" + ToUpperHex(md5Of(3)) + "\"");
    hostile("''", "'exe'", {{"'_analysis_.txt'"}});
    add("an empty md5", "MD5 \"\" (0 bytes)");
    hostile(literal(md5Of(4)), "'exe'", {{own(4, "++../../escape")}, {own(4, "++ready.rdy")}});
    add("a path in a name", md5Of(4) + "+exe (attempt 1) from mallory refused");
    hostile(literal(md5Of(5)), "'exe'", {{own(5, "++a;b")}});
    add("a name with ';'", md5Of(5) + "+exe (attempt 1)");
    // The dll analysis of an honest sample carries the honest exe analysis's log and ready marker.
    hostile(literal(Md5For(0)), "'dll'",
            {{literal(Prefix(0) + "++sandock.log2"), "'\\x666f72676564'::bytea"},
             {literal(Prefix(0) + "++ready.rdy")}});
    add("another analysis's names", Md5For(0) + "+dll (attempt 1)");
    hostile(literal(md5Of(6)), "'exe'", {{literal(md5Of(7) + "++00+exe++ready.rdy")}});
    add("the ready marker of a sample never analysed", md5Of(6) + "+exe (attempt 1)");
    hostile(literal(md5Of(8)), "'exe'",
            {{own(8, "++big"), "convert_to(repeat('x', 96 << 20), 'UTF8')"}, {own(8, "++ready.rdy")}});
    add("96 MiB that compress to little, declared as 1 byte", md5Of(8) + "+exe (attempt 1)");
    hostile(literal(md5Of(9)), "'exe'", {{own(9, "++far"), "NULL", "repeat('p', 64 << 20)"}});
    add("a host path of 64 MiB", md5Of(9) + "+exe (attempt 1)");
    hostile(literal(md5Of(10)), "'exe'", {{own(10, "++x")}}, "repeat('h', 64 << 20)");
    add("a host text of 64 MiB", md5Of(10) + "+exe (attempt 1) from a host text of");
    hostile(literal(md5Of(11)), "'exe'", {{own(11, "++x")}}, "'mallory'", "repeat('o', 5000)");
    add("an owner text over 4 KiB", md5Of(11) + "+exe (attempt 1)");
    hostile(literal(md5Of(12)), "'exe'", {{own(12, "++a\tb")}}, "'mallory\nforged: line'");
    add("line feeds and tabs in the host and a name",
        md5Of(12) +
            "+exe (attempt 1) from mallory?forged: line refused, left pending: a result name is not one "
            "of its own: " +
            md5Of(12) + "++00+exe++a?b");
    // More than twice a batch of analyses ahead of the honest ones whose names are too long to be a
    // file, and some whose names are blocked by a folder in the way (as on a broken disk).
    constexpr int kLong = 210, kBlocked = 20;
    for (int n = 100; n < 100 + kLong; ++n) {
        hostile(literal(md5Of(n)), "'exe'", {{own(n, "++" + std::string(300, 'n'))}});
        add("a name of 300 bytes", md5Of(n) + "+exe (attempt 1)");
    }
    for (int n = 400; n < 400 + kBlocked; ++n) {
        hostile(literal(md5Of(n)), "'exe'", {{own(n, "++blocked")}, {own(n, "++ready.rdy")}});
        const std::string folder = root + md5Of(n) + "++00+exe++blocked/";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(test::WriteFile(folder + "in-the-way", "x"));
    }
    // A forged collected mark: never written, and its bytes stay.
    hostile(literal(md5Of(13)), "'exe'", {{own(13, "++x")}, {own(13, "++ready.rdy")}}, "'mallory'", "'m:1:x'",
            1);
    for (int n = 0; n < kHonest; ++n) Finished(n, "honest", 2000);

    test::TempDir logDir;
    const std::string out = logDir.path() + "collect.log";
    int status = -1;
    long peakKiB = 0;
    {
        test::ScopedEnv limit("SANDOCK_RESULT_UPLOAD_LIMIT", std::to_string(kFileLimit));
        // Spawned and reaped here, so that wait4 gives this child's own peak resident memory.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::string program = SANDOCK_COLLECT_PATH, uri = cluster->Uri("collector"), dir = root;
        char* argv[] = {program.data(), uri.data(), dir.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        struct rusage usage {};
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        peakKiB = usage.ru_maxrss;
    }
    const std::string log = test::ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << log;

    // Every honest analysis, complete; the other analysis's name did not replace the honest log.
    for (int n = 0; n < kHonest; ++n) {
        ASSERT_TRUE(test::FileExists(root + "ready/" + Prefix(n) + "++ready.rdy")) << n << "\n" << log;
        for (const auto& [name, bytes] : FilesOf(n, 2000))
            EXPECT_EQ(test::ReadFile(root + (name.ends_with(".rdy") ? "ready/" : "") + name), bytes) << name;
    }
    EXPECT_EQ(outsideListing(), outsideBefore);
    EXPECT_EQ(state(pwned), pwnedBefore);
    EXPECT_EQ(state(analysisFile), analysisBefore);
    // Nothing of a hostile analysis in the tree: only the honest ones' files and the blocking folders.
    for (const std::string& name : test::SortedEntries(root + "ready"))
        EXPECT_TRUE(name.starts_with(Md5For(0).substr(0, 26))) << name;
    for (const std::string& name : test::SortedEntries(root + "hosts"))
        EXPECT_TRUE(name.starts_with(Md5For(0).substr(0, 26))) << name;

    // One line for each hostile analysis, and none that a text from the database forged.
    std::vector<std::string> lines = SplitAtLineFeeds(log, false);
    for (const Case& c : cases) {
        int count = 0;
        for (const std::string& line : lines) count += line.find(c.said) != std::string::npos;
        EXPECT_EQ(count, 1) << c.what << ": " << c.said << "\n" << log;
    }
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("forged")) << line;
    int blockedLines = 0;
    for (const std::string& line : lines) blockedLines += line.find("cannot be written") != std::string::npos;
    EXPECT_EQ(blockedLines, 1) << log;
    EXPECT_NE(log.find(md5Of(13) + "+exe (attempt 1) is marked collected, but its ready marker is not in"),
              std::string::npos)
        << log;
    const int refused = static_cast<int>(cases.size());
    EXPECT_NE(log.find(std::to_string(refused + kBlocked + 1) + " analyses were left in the database (" +
                       std::to_string(refused) + " refused, " + std::to_string(kBlocked) + " not writable"),
              std::string::npos)
        << log;
    // Left pending, their bytes kept; the forged mark's bytes kept too.
    EXPECT_EQ(admin->Exec("SELECT count(*) FROM analyses WHERE collected_ms = 0").integer(0, 0),
              refused + kBlocked);
    EXPECT_EQ(admin->Exec("SELECT count(*) FROM result_files WHERE md5 = $1", {Param::Text(md5Of(13))})
                  .integer(0, 0),
              2);
    EXPECT_EQ(admin->Exec("SELECT count(*) FROM result_files WHERE md5 = $1", {Param::Text(Md5For(0))})
                  .integer(0, 0),
              2)
        << "the honest analysis's bytes went, the hostile dll row's stayed";

    // Peak memory: the oversized values were never fetched.
    const int64_t bound = CollectorMemoryBound(kFileLimit);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("peak resident memory %ld KiB (bound %lld KiB, not judged under the address sanitizer)\n",
                peakKiB, static_cast<long long>(bound >> 10));
#else
    std::printf("peak resident memory %ld KiB (bound %lld KiB)\n", peakKiB,
                static_cast<long long>(bound >> 10));
    EXPECT_LE(int64_t{peakKiB} * 1024, bound);
#endif

    // A collector that goes on says nothing again for the same analyses and attempts.
    test::ScopedEnv limit("SANDOCK_RESULT_UPLOAD_LIMIT", std::to_string(kFileLimit));
    std::vector<std::string> again;
    Collector collector(*ParseQueueUri(cluster->Uri("collector"), nullptr), root,
                        [&](const std::string& l) { again.push_back(l); });
    CollectStats first, second;
    ASSERT_TRUE(collector.CollectPending(&first));
    const size_t said = again.size();
    EXPECT_EQ(first.left(), refused + kBlocked + 1);
    ASSERT_TRUE(collector.CollectPending(&second));
    EXPECT_EQ(again.size(), said) << again.back();
    EXPECT_EQ(second.left(), refused + kBlocked + 1);
}

}  // namespace
}  // namespace sandock::queue
