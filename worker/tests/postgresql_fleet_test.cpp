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
#include "sandock/process.h"
#include "sandock/queue/connection.h"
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
            // One role for all, or each host its own login role in sandock_worker.
            const std::string role = perHostRoles_ ? HostRole(h) : "sandock";
            if (perHostRoles_) {
                ASSERT_TRUE(cluster_->Admin("CREATE ROLE " + role + " LOGIN IN ROLE sandock_worker"))
                    << cluster_->error();
            }
            const std::string uri = "postgresql://" + role + "@" + test::NetnsLab::ServerAddressFor(h) + ":" +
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
            queue::Connection conn(*queue::ParseQueueUri(cluster_->Uri(), nullptr), {});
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
                   lab_.serverNs(), SANDOCK_COLLECT_PATH,
                   cluster_->Uri(perHostRoles_ ? "collector" : "sandock"), central_.path(), "--follow"},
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

    static std::string HostRole(int h) { return "host" + std::to_string(h); }

    // Runs one statement as a role inside the server's namespace: whether it ran, its first field (or
    // the error), and whether it returned a row.
    struct Answer {
        bool ok = false;
        std::string text;
    };
    Answer As(const std::string& role, const std::string& sql, const std::vector<queue::Param>& params = {}) {
        Answer a;
        test::InNetns(lab_.serverNs(), [&] {
            queue::Connection conn(*queue::ParseQueueUri(cluster_->Uri(role), nullptr), {});
            auto r = conn.Exec(sql, params);
            a.ok = r.ok();
            a.text = !r.ok() ? conn.lastError() : r.rows() > 0 && !r.isNull(0, 0) ? r.text(0, 0) : "";
        });
        return a;
    }

    bool perHostRoles_ = false;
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

// Each host its own login role in sandock_worker, the collector one in sandock_collector, a submitter one
// in sandock_submitter: the fleet works as with one role, and a host that was taken over, with nothing
// but its own role and SQL, changes nothing that is not its own: not the schema, not the other tables,
// not another host's claim, not the central tree.
TEST_F(PostgresqlFleet, PerHostRolesLetACompromisedHostTouchNothingButItsOwnWork) {
    constexpr int kSamples = 6;
    perHostRoles_ = true;
    ASSERT_TRUE(
        cluster_->Admin("CREATE ROLE collector LOGIN IN ROLE sandock_collector; "
                        "CREATE ROLE submitter LOGIN IN ROLE sandock_submitter"))
        << cluster_->error();
    ASSERT_NO_FATAL_FAILURE(MakeFleet(kSamples, 60, 0.02));
    ASSERT_NO_FATAL_FAILURE(StartCollector());
    ASSERT_NO_FATAL_FAILURE(StartFleet());
    WaitForWorkers(600);
    FinishCollecting(300);
    ExpectEverySampleOnceInTheCentralTree(0, false);
    EXPECT_EQ(CountInLogs("trusted with the whole queue"), 0);
    // The central tree names each analysis's login role beside its host.
    for (const std::string& prefix : prefixes_) {
        const std::string where = ReadFile(central_.path() + "hosts/" + prefix.substr(0, 32) + "+bin.txt");
        EXPECT_NE(where.find("\nrole = host"), std::string::npos) << where;
    }
    EXPECT_EQ(Number("SELECT count(DISTINCT role) FROM analyses WHERE role LIKE 'host%'"),
              Number("SELECT count(DISTINCT host) FROM analyses"));

    // The submitter queues one more sample and reads the queue's state; host 0 claims it.
    const std::string extra = "one more sample\n", md5 = Md5(extra);
    Answer queued = As("submitter", "SELECT sandock_enqueue($1, 'bin', '/srv/x.bin', 'bin', 0, false, $2)",
                       {queue::Param::Text(md5), queue::Param::Bytes(extra)});
    ASSERT_TRUE(queued.ok && queued.text == "queued") << queued.text;
    EXPECT_TRUE(As("submitter", "SELECT count(*) FROM sandock_holdings()").ok);
    EXPECT_FALSE(
        As("submitter", "SELECT count(*) FROM sandock_claim('{bin}', 'submitter:1:p', 60000, 3)").ok);
    const std::string owner0 = "fleet-host-0:1:fleet.pref";
    Answer claimed = As(HostRole(0), "SELECT r_attempt FROM sandock_claim('{bin}', $1, 600000, 3)",
                        {queue::Param::Text(owner0)});
    ASSERT_TRUE(claimed.ok && !claimed.text.empty()) << claimed.text;
    const std::string attempt = claimed.text;

    auto snapshot = [&] {
        std::string state;
        for (const char* sql :
             {"SELECT string_agg(md5 || sample_type || state || attempt || lease_owner || lease_role, ',' "
              "ORDER BY "
              "md5) FROM samples",
              "SELECT string_agg(md5 || attempt || collected_ms || role, ',' ORDER BY md5) FROM analyses",
              "SELECT count(*) || '/' || coalesce(sum(octet_length(bytes)), 0) FROM sample_content",
              "SELECT count(*) FROM result_files", "SELECT string_agg(key || value, ',') FROM queue_meta",
              "SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace",
              "SELECT string_agg(md5(prosrc), ',' ORDER BY proname) FROM pg_proc WHERE proname LIKE "
              "'sandock%'"}) {
            test::InNetns(lab_.serverNs(), [&] {
                queue::Connection conn(*queue::ParseQueueUri(cluster_->Uri(), nullptr), {});
                auto r = conn.Exec(sql);
                state += (r.ok() ? r.text(0, 0) : "error " + conn.lastError()) + "\n";
            });
        }
        return state + Capture("cd '" + central_.path() + "' && find . -type f -exec md5sum {} + | sort");
    };
    const std::string before = snapshot();

    // Host 1, taken over, tries everything with its own role.
    using queue::Param;
    const std::string h1 = HostRole(1);
    const std::string done = prefixes_[0].substr(0, 32);
    for (const char* sql :
         {"DROP TABLE samples",
          "DROP TABLE queue_meta CASCADE",
          "CREATE TABLE samples_x (a int)",
          "ALTER TABLE samples ADD COLUMN z int",
          "TRUNCATE samples",
          "TRUNCATE result_files",
          "TRUNCATE analyses",
          "UPDATE queue_meta SET value = '9'",
          "DELETE FROM queue_meta",
          "UPDATE analyses SET collected_ms = 1",
          "DELETE FROM analyses",
          "UPDATE samples SET state = 'done'",
          "UPDATE samples SET lease_role = current_user",
          "DELETE FROM samples",
          "DELETE FROM sample_content",
          "SELECT count(*) FROM sample_content",
          "SELECT count(*) FROM result_files",
          "SELECT count(*) FROM analyses",
          "INSERT INTO analyses VALUES (repeat('a', 32), 'bin', 9, 'x', 'x', 1, 0)",
          "INSERT INTO result_files VALUES (repeat('a', 32), 'bin', 'n', 1, 'x', 'h:/p')",
          "SELECT setval('samples_seq', 1)",
          "SELECT count(*) FROM sandock_holdings()",
          "SELECT count(*) FROM sandock_failures()",
          "SET ROLE sandock",
          "SET SESSION AUTHORIZATION sandock",
          "ALTER FUNCTION sandock_claim(text[], text, bigint, "
          "bigint) OWNER TO host1",
          "CREATE OR REPLACE FUNCTION sandock_counts(p text[]) RETURNS TABLE (r_state text, r_count "
          "bigint) LANGUAGE sql AS $$ SELECT 'done', 0::bigint $$",
          "CREATE FUNCTION public.md5(bytea) RETURNS text LANGUAGE sql AS $$ SELECT 'x' $$"}) {
        Answer a = As(h1, sql);
        EXPECT_FALSE(a.ok) << sql << " was allowed";
    }
    // Host 0's claim, in host 0's name: every change refused, nothing read.
    const std::vector<Param> fence{Param::Text(md5), Param::Text("bin"), Param::Text(owner0),
                                   Param::Text(attempt)};
    struct Forgery {
        std::string sql;
        std::vector<Param> params;
        std::string answer;  // what the server answers: no effect
    };
    for (const Forgery& f : std::vector<Forgery>{
             {"SELECT sandock_heartbeat($1, $2, $3, $4, 999999999)", fence, "f"},
             {"SELECT sandock_begin_results($1, $2, $3, $4)", fence, "taken_over"},
             {"SELECT sandock_upload_result($1, $2, $3, $4, $1 || '++00+bin++x', 1, '\\x41', 'h:/x')", fence,
              "f"},
             {"SELECT sandock_complete($1, $2, $3, $4, 'fleet-host-0')", fence, "f"},
             {"SELECT sandock_fail($1, $2, $3, $4, 'forged', false, 3)", fence, ""},
             {"SELECT sandock_release($1, $2, $3, $4)", fence, "f"},
             {"SELECT count(*) FROM sandock_sample_content($1, $2, $3, $4)", fence, "0"},
             // A done sample marked done again by its ready marker, or its bytes replaced: no effect.
             {"SELECT sandock_enqueue($1, 'bin', '/x', 'bin', 0, true, NULL)", {Param::Text(md5)}, "known"},
             {"SELECT sandock_enqueue($1, 'bin', '/x', 'bin', 0, false, '\\x41')",
              {Param::Text(done)},
              "refused: the sample's bytes do not match its MD5"},
             {"SELECT count(*) FROM sandock_claim('{bin}', 'fleet-host-1:1:p', 60000, 3)", {}, "0"},
         }) {
        Answer a = As(h1, f.sql, f.params);
        EXPECT_TRUE(a.ok) << f.sql << ": " << a.text;
        EXPECT_EQ(a.text, f.answer) << f.sql;
    }
    EXPECT_EQ(snapshot(), before);

    // Host 0's own completion goes through after all of that.
    Answer begun = As(HostRole(0), "SELECT sandock_begin_results($1, $2, $3, $4)", fence);
    EXPECT_EQ(begun.text, "ok");
    Answer completed = As(HostRole(0), "SELECT sandock_complete($1, $2, $3, $4, 'fleet-host-0')", fence);
    EXPECT_EQ(completed.text, "t") << completed.text;
}

}  // namespace
}  // namespace sandock::simulated_guest
