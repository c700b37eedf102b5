// Real sandock-cpr workers of two hosts (each its own home, exchange directory and results tree) on one
// PostgreSQL queue, fed by one of them only: every sample is analysed exactly once, the other host gets
// its samples' bytes through the database, and sandock-collect gathers one complete result set per
// analysis into the central tree.
#include <sys/wait.h>

#include "pg_cluster.h"
#include "sandock/exit_status.h"
#include "sandock/process.h"
#include "sandock/queue/connection.h"
#include "simulated_guest.h"

#ifndef SANDOCK_COLLECT_PATH
#error "SANDOCK_COLLECT_PATH must name the sandock-collect binary"
#endif

namespace sandock::simulated_guest {
namespace {

using Clock = std::chrono::steady_clock;

void UseQueue(Sandbox& box, const std::string& profile, const std::string& uri) {
    std::string text = ReadFile(box.ProfilePath(profile));
    size_t at = text.find("[general]\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 10, "samplequeue = " + uri + "\n");
    ASSERT_TRUE(WriteFile(box.ProfilePath(profile), text));
}

TEST(PostgresqlHosts, TwoHostsAnalyseEverySampleOnceAndTheCollectorGathersThem) {
    if (test::PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
    test::PgCluster cluster;
    ASSERT_TRUE(cluster.Create()) << cluster.error();
    const std::string uri = cluster.Uri();
    constexpr int kSamples = 8;

    Sandbox feeder, other;
    std::vector<std::string> md5s;
    for (int i = 0; i < kSamples; ++i) {
        std::string content = "sample number " + std::to_string(i) + "\n";
        feeder.AddSample("s" + std::to_string(i) + ".bin", content);
        md5s.push_back(Md5(content));
    }
    for (Sandbox* box : {&feeder, &other}) {
        ProfileSetup setup;
        setup.types = {BinType()};
        setup.timestampSubfolders = false;
        box->WriteProfile("run.pref", setup);
        UseQueue(*box, "run.pref", uri);
        box->SetProband("normal", 0.3);
    }
    pid_t first = feeder.StartWorker({"run.pref"});
    // The second host starts once the first has fed the queue.
    queue::Connection conn(*queue::ParseQueueUri(uri, nullptr), {});
    auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
        auto r = conn.Exec("SELECT count(*) FROM samples");
        if (r.ok() && r.integer(0, 0) == kSamples) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pid_t second = other.StartWorker({"run.pref"});
    EXPECT_EQ(feeder.WaitWorker(first, 600).exitStatus, 0);
    EXPECT_EQ(other.WaitWorker(second, 600).exitStatus, 0);

    int byOther = 0;
    for (const auto& md5 : md5s) {
        const std::string marker = "ready/" + md5 + "++00+bin++ready.rdy";
        bool a = FileExists(feeder.results + marker), b = FileExists(other.results + marker);
        EXPECT_TRUE(a != b) << md5 << " analysed " << (a && b ? "twice" : "never");
        byOther += b;
    }
    EXPECT_GT(byOther, 0) << "the second host analysed nothing";
    auto done = conn.Exec("SELECT count(*) FROM samples WHERE state = 'done'");
    EXPECT_EQ(done.integer(0, 0), kSamples);

    test::TempDir central("sandock-central");
    SpawnOptions options;
    options.nullStdout = true;
    auto collect = Spawn({SANDOCK_COLLECT_PATH, uri, central.path()}, options);
    ASSERT_TRUE(collect);
    int status = collect->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& md5 : md5s) {
        const std::string p = md5 + "++00+bin";
        EXPECT_EQ(ReadFile(central.path() + "ready/" + p + "++ready.rdy").rfind("Ready!", 0), 0u) << p;
        EXPECT_TRUE(FileExists(central.path() + p + "++sandock.log2")) << p;
        EXPECT_TRUE(FileExists(central.path() + p + "++procmon.csv")) << p;
        EXPECT_TRUE(FileExists(central.path() + p + ".zip")) << p;
        EXPECT_NE(ReadFile(central.path() + "hosts/" + md5 + "+bin.txt").find("host = "), std::string::npos);
    }
    EXPECT_EQ(conn.Exec("SELECT count(*) FROM analyses WHERE collected_ms = 0").integer(0, 0), 0);
}

// A persistent worker that the queue's server refuses ends at once, with the status the units tell
// systemd not to restart on, instead of trying again every pass: a role the server does not know, a
// database that holds no queue.
TEST(PostgresqlHosts, AWorkerTheServerRefusesEndsAtOnceWithItsExitStatus) {
    if (test::PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
    test::PgCluster cluster;
    ASSERT_TRUE(cluster.Create()) << cluster.error();
    ASSERT_TRUE(cluster.Admin("CREATE DATABASE noqueue OWNER sandock")) << cluster.error();
    std::string noQueue = cluster.Uri();
    noQueue = noQueue.substr(0, noQueue.rfind('/') + 1) + "noqueue";
    struct Case {
        std::string uri, cause;
    } cases[] = {
        {cluster.Uri("nobody_known"), "nobody_known"},
        {noQueue, "no such queue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Sandbox box;
        box.AddSample("a.bin", "a");
        ProfileSetup setup;
        setup.types = {BinType()};
        setup.persistence = true;
        box.WriteProfile("run.pref", setup);
        UseQueue(box, "run.pref", c.uri);
        EXPECT_EQ(box.RunWorker({"run.pref"}, 120).exitStatus, exit_status::kRefusedByQueue);
        int opened = 0;
        for (const std::string& line : box.Log("run.pref")) {
            if (!line.starts_with("Sample queue could not be opened (")) continue;
            ++opened;
            EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        }
        EXPECT_EQ(opened, 1);
    }
}

}  // namespace
}  // namespace sandock::simulated_guest
