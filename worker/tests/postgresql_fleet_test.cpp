// Three hosts on one PostgreSQL queue, each a network namespace with a host name of its own (a UTS
// namespace), its own results tree and two real sandock-cpr workers with the fake VM and the simulated
// Proband; the server lives in a namespace of its own, and sandock-collect gathers every host's results
// into one central tree. Every sample must be analysed once, counted done once and reach the central
// tree as one complete result set: through random kills of workers and of the collector and hard stops
// of the server, and through a host's link cut for longer than the lease.
//
//   SANDOCK_KILL_SEED  seed of the kills (default 20261214)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "netns_lab.h"
#include "pg_cluster.h"
#include "sandock/pgqueue/connection.h"
#include "sandock/process.h"
#include "simulated_guest.h"

#ifndef SANDOCK_COLLECT_PATH
#error "SANDOCK_COLLECT_PATH must name the sandock-collect binary"
#endif

namespace sandock::simulated_guest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProfile = "fleet.pref";
constexpr int kHosts = 3, kWorkersPerHost = 2;

std::string SampleContent(int i) {
    return "fleet sample number " + std::to_string(i) + "\n";
}

struct Worker {
    std::unique_ptr<Sandbox> box;
    pid_t pid = -1;
};

struct Host {
    std::string name;  // its host name, as the workers' gethostname() sees it
    test::TempDir results{"sandock-host"};
    std::vector<Worker> workers;
};

class PostgresqlFleet : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!test::NetnsLab::Possible(&why)) GTEST_SKIP() << why;
        if (test::PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        ip_ = FindInPath("ip");
        unshare_ = FindInPath("unshare");
        if (unshare_.empty()) GTEST_SKIP() << "unshare (util-linux) is missing";
        ASSERT_TRUE(lab_.Create(kHosts)) << lab_.error();
        test::PgClusterOptions options;
        options.netns = lab_.serverNs();
        options.listen = "*";
        cluster_ = std::make_unique<test::PgCluster>(options);
        ASSERT_TRUE(cluster_->Create()) << cluster_->error();
    }

    void TearDown() override {
        StopCollector(SIGKILL);
        for (auto& host : hosts_) {
            for (auto& w : host.workers) StopProbands(*w.box);
        }
    }

    // The hosts, their workers' profiles and `samples` samples in the feeding worker's folder (host 0,
    // worker 0); the others' folders are empty, so every other worker gets its samples' bytes through
    // the database.
    void MakeFleet(int samples, int leaseSeconds, double analysisSeconds) {
        for (int i = 0; i < samples; ++i) prefixes_.push_back(Md5(SampleContent(i)) + "++00+bin");
        for (int h = 0; h < kHosts; ++h) {
            Host& host = hosts_[static_cast<size_t>(h)];
            host.name = "fleet-host-" + std::to_string(h);
            const std::string uri = "postgresql://sandock@" + test::NetnsLab::ServerAddressFor(h) + ":" +
                                    std::to_string(cluster_->port()) + "/sandock";
            for (int w = 0; w < kWorkersPerHost; ++w) {
                Worker worker{std::make_unique<Sandbox>()};
                Sandbox& box = *worker.box;
                if (h == 0 && w == 0) {
                    for (int i = 0; i < samples; ++i) {
                        char name[32];
                        std::snprintf(name, sizeof name, "s%03d.bin", i);
                        box.AddSample(name, SampleContent(i));
                    }
                }
                ProfileSetup setup;
                setup.resultsDirectory = host.results.path();
                setup.timestampSubfolders = false;
                setup.types = {BinType()};
                // Typing every sample with `file` costs more than the proof needs.
                setup.types[0].fileTool = "true";
                setup.generalLines = {"samplequeue = " + uri};
                box.WriteProfile(kProfile, setup);
                box.SetProband("normal", analysisSeconds);
                box.extraEnv = {"SANDOCK_QUEUE_LEASE_SECONDS=" + std::to_string(leaseSeconds)};
                // Into the host's network namespace, and a UTS namespace with the host's name.
                box.launcher = {ip_,
                                "netns",
                                "exec",
                                lab_.hostNs(h),
                                unshare_,
                                "--uts",
                                "/bin/sh",
                                "-c",
                                "hostname \"$1\" && shift && exec \"$@\"",
                                "sh",
                                host.name};
                host.workers.push_back(std::move(worker));
            }
        }
    }

    // The feeding worker first; the others once the queue holds every sample (a worker that finds
    // nothing queued and nothing claimed ends its run).
    void StartFleet() {
        Worker& feeder = hosts_[0].workers[0];
        feeder.pid = feeder.box->StartWorker({kProfile, "force"});
        ASSERT_TRUE(
            WaitForCount("SELECT count(*) FROM samples", static_cast<long long>(prefixes_.size()), 300))
            << "the queue was not fed";
        for (auto& host : hosts_) {
            for (auto& w : host.workers) {
                if (w.pid < 0) w.pid = w.box->StartWorker({kProfile, "force"});
            }
        }
    }

    void WaitForWorkers(int seconds) {
        for (size_t h = 0; h < hosts_.size(); ++h) {
            for (size_t w = 0; w < hosts_[h].workers.size(); ++w) {
                Worker& worker = hosts_[h].workers[w];
                RunResult r = worker.box->WaitWorker(worker.pid, seconds);
                EXPECT_EQ(r.exitStatus, 0) << "host " << h << " worker " << w << " did not end well in time";
            }
        }
    }

    // A statement of one number, run inside the server's namespace; empty when the server did not answer.
    std::optional<long long> Number(const std::string& sql) {
        std::optional<long long> out;
        test::InNetns(lab_.serverNs(), [&] {
            pgqueue::Connection conn(*pgqueue::ParseQueueUri(cluster_->Uri(), nullptr), {});
            auto r = conn.Exec(sql);
            if (r.ok() && r.rows() == 1) out = r.integer(0, 0);
        });
        return out;
    }

    bool WaitForCount(const std::string& sql, long long atLeast, int seconds) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            auto n = Number(sql);
            if (n && *n >= atLeast) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    void StartCollector() {
        collectorLog_ = logs_.path() + "collector.log";
        SpawnOptions options;
        auto collector =
            Spawn({"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", collectorLog_, ip_, "netns", "exec",
                   lab_.serverNs(), SANDOCK_COLLECT_PATH, cluster_->Uri(), central_.path(), "--follow"},
                  options);
        ASSERT_TRUE(collector) << collector.cause();
        collector_.emplace(*std::move(collector));
    }

    void StopCollector(int signal) {
        if (!collector_) return;
        if (collector_->running()) collector_->Kill(signal);
        (void)collector_->Wait();
        collector_.reset();
    }

    // Ends the following collector once every analysis is collected.
    void FinishCollecting(int seconds) {
        const auto total = static_cast<long long>(prefixes_.size());
        EXPECT_TRUE(WaitForCount("SELECT count(*) FROM analyses WHERE collected_ms <> 0", total, seconds))
            << "not everything was collected:\n"
            << ReadFile(collectorLog_);
        StopCollector(SIGTERM);
    }

    // Analyses begun, over every worker's run log.
    int AnalysesBegun() const {
        int n = 0;
        for (const auto& host : hosts_) {
            for (const auto& w : host.workers) {
                for (const std::string& m : w.box->Log(kProfile)) n += m.rfind("Analysing:   ", 0) == 0;
            }
        }
        return n;
    }

    // The hosts whose own results tree holds the sample's ready marker.
    std::vector<std::string> HostsThatFiled(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& host : hosts_) {
            if (FileExists(host.results.path() + "ready/" + prefix + "++ready.rdy"))
                names.push_back(host.name);
        }
        return names;
    }

    // Counted done once each, nothing left behind in the queue, one complete result set each in the
    // central tree naming the host that analysed it; every host took part. `refiledAllowed`: analyses a
    // second host may have filed again on its own tree (a worker killed between its filing and its
    // completion leaves the sample to whichever host claims it next).
    void ExpectEverySampleOnceInTheCentralTree(int refiledAllowed, bool everyHostAnalysed = true) {
        const auto total = static_cast<long long>(prefixes_.size());
        EXPECT_EQ(Number("SELECT count(*) FROM samples WHERE state = 'done'"), total);
        EXPECT_EQ(Number("SELECT count(*) FROM samples"), total);
        EXPECT_EQ(Number("SELECT count(*) FROM analyses"), total);
        EXPECT_EQ(Number("SELECT count(*) FROM analyses WHERE collected_ms = 0"), 0);
        EXPECT_EQ(Number("SELECT count(*) FROM result_files"), 0);

        const std::string central = central_.path();
        std::set<std::string> hostNames;
        int refiled = 0;
        for (const std::string& prefix : prefixes_) {
            EXPECT_EQ(ReadFile(central + "ready/" + prefix + "++ready.rdy").rfind("Ready!", 0), 0u) << prefix;
            for (const char* suffix : {"++sandock.log2", "++procmon.csv", ".zip"})
                EXPECT_TRUE(FileExists(central + prefix + suffix)) << prefix << suffix;
            const std::string where = ReadFile(central + "hosts/" + prefix.substr(0, 32) + "+bin.txt");
            const size_t at = where.find("host = ");
            ASSERT_NE(at, std::string::npos) << prefix;
            const std::string host = where.substr(at + 7, where.find('\n', at) - at - 7);
            hostNames.insert(host);
            std::vector<std::string> filed = HostsThatFiled(prefix);
            EXPECT_NE(std::find(filed.begin(), filed.end(), host), filed.end())
                << prefix << ": the central tree names " << host << ", whose tree holds no ready marker";
            refiled += filed.size() > 1;
        }
        EXPECT_LE(refiled, refiledAllowed);
        // Nothing but the samples' markers, and a central tree that names every host.
        EXPECT_EQ(Capture("ls '" + central + "ready/' | grep -c 'ready.rdy$'"), std::to_string(total) + "\n");
        if (!everyHostAnalysed) return;
        EXPECT_EQ(hostNames.size(), static_cast<size_t>(kHosts));
        for (const auto& host : hosts_) EXPECT_EQ(hostNames.count(host.name), 1u) << host.name;
    }

    int CountInLogs(const std::string& text) const {
        int n = 0;
        for (const auto& host : hosts_) {
            for (const auto& w : host.workers) {
                for (const std::string& m : w.box->Log(kProfile)) n += m.find(text) != std::string::npos;
            }
        }
        return n;
    }

    std::string ip_, unshare_;
    test::NetnsLab lab_;
    std::unique_ptr<test::PgCluster> cluster_;
    std::array<Host, kHosts> hosts_;
    std::vector<std::string> prefixes_;
    test::TempDir central_{"sandock-central"};
    test::TempDir logs_{"sandock-collect-log"};
    std::optional<Child> collector_;
    std::string collectorLog_;
};

// One run of 300 samples, faults in turn so that each shows in its own stretch of the logs: first 30
// seeded SIGKILLs of random workers and of the collector (each restarted at once), then the server
// stopped hard and started again after a third and after two thirds of the samples are done.
TEST_F(PostgresqlFleet, ThreeHundredSamplesOnceThroughThirtyKillsAndTwoHardServerStops) {
    constexpr int kSamples = 300, kKills = 30;
    const char* seedText = std::getenv("SANDOCK_KILL_SEED");
    std::mt19937 random(seedText && *seedText ? static_cast<unsigned>(std::atol(seedText)) : 20261214u);
    // A killed worker's sample comes back after the lease; the lease outlasts a server's restart, so no
    // sample changes hands because its server was away.
    MakeFleet(kSamples, 20, 0.02);
    ASSERT_NO_FATAL_FAILURE(StartCollector());
    ASSERT_NO_FATAL_FAILURE(StartFleet());

    // Six workers and the collector (the seventh).
    std::uniform_int_distribution<int> pause(200, 1500), which(0, kHosts * kWorkersPerHost);
    int workerKills = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const int target = which(random);
        if (target == kHosts * kWorkersPerHost) {
            StopCollector(SIGKILL);
            ASSERT_NO_FATAL_FAILURE(StartCollector());
            continue;
        }
        Worker& w = hosts_[static_cast<size_t>(target / kWorkersPerHost)]
                        .workers[static_cast<size_t>(target % kWorkersPerHost)];
        // A worker that already ended (nothing left for it) is only started again.
        ::kill(w.pid, SIGKILL);
        w.box->WaitWorker(w.pid, 30);
        StopProbands(*w.box);
        RemoveLocksWithoutTtl(w.box->profileDir);
        w.pid = w.box->StartWorker({kProfile, "force"});
        ++workerKills;
    }

    for (int stop = 1; stop <= 2; ++stop) {
        ASSERT_TRUE(
            WaitForCount("SELECT count(*) FROM samples WHERE state = 'done'", kSamples * stop / 3, 600));
        const int noticed = CountInLogs("with back-off");
        ASSERT_TRUE(cluster_->StopImmediate()) << cluster_->error();
        // Down until a worker has noticed it (in a claim or a completion).
        auto until = Clock::now() + std::chrono::seconds(120);
        while (CountInLogs("with back-off") == noticed && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    }
    WaitForWorkers(600);
    FinishCollecting(300);

    // A sample may be filed again on a second host only when a kill came between its filing and its
    // completion; the server's stops cause nothing of the kind.
    ExpectEverySampleOnceInTheCentralTree(workerKills);
    EXPECT_LE(AnalysesBegun(), kSamples + workerKills);
    // The workers waited out each stop, each with one line when it began and one when it ended; a
    // completion the stop interrupted was sent again and taken.
    EXPECT_GE(CountInLogs("with back-off"), 2);
    EXPECT_EQ(CountInLogs("Sample queue answers again"), CountInLogs("waiting for it with back-off"));
    EXPECT_EQ(CountInLogs("marked done in the sample queue after all"),
              CountInLogs("sample queue could not mark it done"));
    const std::string collectorLog = ReadFile(collectorLog_);
    EXPECT_NE(collectorLog.find("unreachable"), std::string::npos) << collectorLog;
    EXPECT_NE(collectorLog.find("reachable again"), std::string::npos) << collectorLog;
}

// The claim side of an outage, which a stop in mid-run may not reach: a worker started while the server
// is down opens the queue all the same, waits for it with one line, and feeds and analyses once it is
// back.
TEST_F(PostgresqlFleet, AWorkerStartedWhileTheServerIsDownWaitsForItAndGoesOn) {
    constexpr int kSamples = 3;
    MakeFleet(kSamples, 60, 0.02);
    ASSERT_TRUE(cluster_->StopImmediate()) << cluster_->error();
    Worker& feeder = hosts_[0].workers[0];
    feeder.pid = feeder.box->StartWorker({kProfile, "force"});
    auto until = Clock::now() + std::chrono::seconds(120);
    while (CountInLogs("Sample queue could not be fed") == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    EXPECT_EQ(feeder.box->WaitWorker(feeder.pid, 300).exitStatus, 0);
    EXPECT_EQ(Number("SELECT count(*) FROM samples WHERE state = 'done'"), kSamples);
    EXPECT_EQ(CountInLogs("Sample queue could not be fed"), 1);
    EXPECT_EQ(CountInLogs("waiting for it with back-off"), 0);
    EXPECT_EQ(CountInLogs("Sample queue answers again"), 1);
    EXPECT_EQ(AnalysesBegun(), kSamples);
}

TEST_F(PostgresqlFleet, AHostCutOffPastItsLeaseLosesTheSampleToAnotherAndItsLateCompletionIsRefused) {
    constexpr int kSamples = 12, kLease = 4;
    MakeFleet(kSamples, kLease, 2.0);
    ASSERT_NO_FATAL_FAILURE(StartCollector());
    ASSERT_NO_FATAL_FAILURE(StartFleet());
    // Host 2's link goes down while one of its workers analyses a sample.
    Host& cut = hosts_[2];
    std::string md5;
    auto until = Clock::now() + std::chrono::seconds(300);
    while (md5.empty() && Clock::now() < until) {
        for (auto& w : cut.workers) {
            for (const std::string& m : w.box->Log(kProfile)) {
                size_t slash = m.rfind('/');
                if (m.rfind("Analysing:   ", 0) == 0 && slash != std::string::npos)
                    md5 = m.substr(slash + 1, 32);
            }
        }
        if (md5.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(md5.size(), 32u) << "host 2 began no analysis";
    ASSERT_TRUE(lab_.SetLink(2, false)) << lab_.error();
    // Another host takes the sample once the lease has run out, and completes it.
    const bool takenOver = WaitForCount(
        "SELECT count(*) FROM analyses WHERE md5 = '" + md5 + "' AND host <> '" + cut.name + "'", 1, 300);
    ASSERT_TRUE(lab_.SetLink(2, true)) << lab_.error();
    ASSERT_TRUE(takenOver) << md5 << " was not taken over";
    WaitForWorkers(600);
    FinishCollecting(300);

    const std::string prefix = md5 + "++00+bin";
    // The cut-off host filed it on its own tree, but its completion was refused, with one line.
    EXPECT_EQ(HostsThatFiled(prefix).size(), 2u);
    EXPECT_EQ(CountInLogs(md5 + "+bin: the sample queue gave this sample to another worker meanwhile"), 1);
    const std::string where = ReadFile(central_.path() + "hosts/" + md5 + "+bin.txt");
    EXPECT_EQ(where.find("host = " + cut.name), std::string::npos) << where;
    // Every other sample as ever; only the samples host 2 held during the cut were filed twice (host 2
    // may have finished nothing else).
    ExpectEverySampleOnceInTheCentralTree(kWorkersPerHost, false);
}

}  // namespace
}  // namespace sandock::simulated_guest
