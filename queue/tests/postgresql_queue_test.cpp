// The PostgreSQL queue: the back-end-neutral contract against a private server (one fresh database per
// case), and what only a queue shared by many hosts has to prove: sample bytes through the database,
// result files stored with the completion, a lost answer to a completion, the server's clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "netns_lab.h"
#include "pg_cluster.h"
#include "sample_queue_suite.h"
#include "sandock/digest.h"
#include "sandock/fs.h"
#include "sandock/queue/connection.h"
#include "sandock/queue/queue_commands.h"
#include "sandock/queue/sample_view.h"
#include "sandock/queue/schema.h"
#include "sandock/queue/submit.h"
#include "sandock/queue/token_store.h"
#include "test_support.h"
#include "token_store_suite.h"

namespace sandock::queue::test {
namespace {

// Each test program gets one cluster, made on the first call and shared by all cases. The result
// is nullptr without a failure when the PostgreSQL programs are absent, so the cases skip. It is
// nullptr with a recorded test failure when Create fails.
sandock::test::PgCluster* Cluster() {
    static sandock::test::PgCluster* cluster = [] {
        if (sandock::test::PgCluster::BinDir().empty())
            return static_cast<sandock::test::PgCluster*>(nullptr);
        auto* c = new sandock::test::PgCluster();
        if (!c->Create()) {
            ADD_FAILURE() << c->error();
            delete c;
            return static_cast<sandock::test::PgCluster*>(nullptr);
        }
        return c;
    }();
    return cluster;
}

// Stops the cluster when the program ends.
class ClusterEnvironment : public ::testing::Environment {
  public:
    // Deleting a nullptr cluster does nothing; otherwise the destructor stops the server.
    void TearDown() override { delete Cluster(); }
};
// Registered during static initialisation; googletest owns the environment and runs its TearDown
// after all tests.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

std::string FreshDatabase(std::string* error) {
    auto* cluster = Cluster();
    if (!cluster) {
        *error = "PostgreSQL server programs are not installed or the cluster did not start";
        return "";
    }
    static std::atomic<int> counter{0};
    std::string name = "q" + std::to_string(++counter);
    if (!cluster->Admin("CREATE DATABASE " + name + " OWNER sandock") || !cluster->InitQueue(name)) {
        *error = cluster->error();
        return "";
    }
    std::string uri = cluster->Uri();
    return uri.substr(0, uri.rfind('/') + 1) + name;
}

// The shared contract suites call fresh once per case, so every case runs against its own
// database.
QueueBackend PostgresqlBackend() {
    QueueBackend b;
    b.name = "PostgreSQL";
    b.fresh = FreshDatabase;
    return b;
}

// The parameter's name becomes the case suffix, for example …/PostgreSQL.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SampleQueueContract, ::testing::Values(PostgresqlBackend()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PostgreSQL, WebTablesContract, ::testing::Values(PostgresqlBackend()),
                         [](const auto& info) { return info.param.name; });

class PostgresqlQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        spec_ = FreshDatabase(&error);
        if (spec_.empty()) GTEST_SKIP() << error;
    }
    // A failed open is reported with EXPECT and returns null, so each caller must ASSERT on the
    // result itself.
    std::unique_ptr<SampleQueue> Open(const std::string& owner, int leaseSeconds = 60) {
        QueueOptions options;
        options.owner = owner;
        options.leaseSeconds = leaseSeconds;
        std::string error;
        auto q = OpenSampleQueue(spec_, options, &error);
        EXPECT_TRUE(q) << error;
        return q;
    }
    std::string spec_;
};

// What a sandock-queue command prints (out and err) and its exit status.
int RunCommand(int (*command)(const std::string&, const QueueCommandArgs&, std::FILE*, std::FILE*),
               const std::string& queueText, const QueueCommandArgs& args, std::string* printed) {
    // Both the command's out and err go to one memory stream, so printed holds them in the order
    // they were written. fclose finalises text and size before they are read.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const int status = command(queueText, args, out, out);
    std::fclose(out);
    printed->assign(text, size);
    std::free(text);
    return status;
}

// The schema of the last release (version 2) with work in every state is upgraded by init in one
// step: every row is kept, a claim taken before goes on, and the operator's commands work after it.
// Retry and forget are the owner's alone; a database without a queue is "no such queue" to them all.
TEST_F(PostgresqlQueue, UpgradeFromVersionTwoKeepsEveryRowAndTheOwnerAloneRetriesAndForgets) {
    // The database name is everything after the last '/' of the per-case URI, for example q4.
    auto* cluster = Cluster();
    const std::string db = spec_.substr(spec_.rfind('/') + 1);
    // Version 2: this version's operator group taken out again.
    ASSERT_TRUE(cluster->Admin(
        "DROP TRIGGER samples_track_claims ON samples; DROP FUNCTION sandock_track_claims(), "
        "sandock_overview(), sandock_claims(), sandock_sample_rows(text), sandock_again(text, text, text, "
        "bigint), sandock_retry(text, text), sandock_forget(text); ALTER TABLE samples DROP COLUMN "
        "claimed_ms, "
        "DROP COLUMN again; UPDATE queue_meta SET value = '2' WHERE key = 'schema'",
        db))
        << cluster->error();
    // On a version-2 schema, status exits with 2 and names the version it found.
    std::string printed;
    EXPECT_EQ(RunCommand(StatusCommand, spec_, {}, &printed), 2);
    EXPECT_NE(printed.find("schema is version 2"), std::string::npos) << printed;

    // Rows in every state, written as the workers of version 2 write them.
    ASSERT_TRUE(cluster->Admin(
        "INSERT INTO samples (md5, sample_type, path, extension, state, enqueued_ms, seq, lease_owner, "
        "lease_role, lease_expires_ms, attempt, failure) VALUES "
        "('" +
            TestMd5(1) +
            "', '', '/s/1', 'exe', 'queued', 1, 1, '', '', 0, 0, ''),"
            "('" +
            TestMd5(2) +
            "', '', '/s/2', 'exe', 'failed', 2, 2, '', '', 0, 1, 'Unsupported filetype (x)'),"
            "('" +
            TestMd5(3) +
            "', 'exe', '/s/3', 'exe', 'queued', 3, 3, '', '', 0, 0, ''),"
            "('" +
            TestMd5(4) +
            "', 'exe', '/s/4', 'exe', 'claimed', 4, 4, 'h:1:p', 'sandock', "
            "(extract(epoch from now()) * 1000)::bigint + 600000, 1, ''),"
            "('" +
            TestMd5(5) +
            "', 'exe', '/s/5', 'exe', 'claimed', 5, 5, 'h:2:p', 'sandock', 1, 1, ''),"
            "('" +
            TestMd5(6) +
            "', 'exe', '/s/6', 'exe', 'done', 6, 6, '', '', 0, 1, ''),"
            "('" +
            TestMd5(7) +
            "', 'exe', '/s/7', 'exe', 'done', 7, 7, '', '', 0, 1, ''),"
            "('" +
            TestMd5(8) +
            "', 'exe', '/s/8', 'exe', 'failed', 8, 8, '', '', 0, 3, 'no ready marker');"
            "INSERT INTO analyses (md5, sample_type, attempt, host, owner, finished_ms, collected_ms, role) "
            "VALUES "
            "('" +
            TestMd5(6) +
            "', 'exe', 1, 'h', 'h:1:p', 6, 0, 'sandock'),"
            "('" +
            TestMd5(7) + "', 'exe', 1, 'h', 'h:1:p', 7, 7, 'sandock')",
        db))
        << cluster->error();

    // The first init upgrades the schema and the second finds nothing to do, which shows that init
    // can safely be run twice.
    EXPECT_EQ(RunCommand(InitCommand, spec_, {}, &printed), 0) << printed;
    EXPECT_NE(printed.find("Upgraded the queue's schema from version 2 to " + std::to_string(kSchemaVersion)),
              std::string::npos)
        << printed;
    EXPECT_EQ(RunCommand(InitCommand, spec_, {}, &printed), 0) << printed;
    EXPECT_NE(printed.find("nothing changed"), std::string::npos) << printed;

    // Every row, and the collected one apart from the one the collector has not yet written.
    auto q = Open("h:1:p");
    ASSERT_TRUE(q);
    QueueOverview o;
    std::string error;
    ASSERT_TRUE(q->Overview(&o, &error)) << error;
    // The eight rows split as 1 untyped (md5 1), 1 queued (md5 3), 2 claimed (md5 4 and 5), 2 done
    // (md5 6 and 7) and 2 failed (md5 2 and 8). leaseRunOut counts md5 5 among the claimed rows,
    // since its expiry is at 1 ms, and notCollected counts md5 6, whose collected_ms is 0.
    EXPECT_EQ(o.untyped, 1);
    EXPECT_EQ(o.queued, 1);
    EXPECT_EQ(o.claimed, 2);
    EXPECT_EQ(o.leaseRunOut, 1);
    EXPECT_EQ(o.done, 2);
    EXPECT_EQ(o.notCollected, 1);
    EXPECT_EQ(o.failed, 2);
    EXPECT_EQ(o.total(), 8);
    EXPECT_EQ(RunCommand(StatusCommand, spec_, {"--json"}, &printed), 0) << printed;
    EXPECT_NE(printed.find("\"not_collected\": 1"), std::string::npos) << printed;

    // The claim taken before the upgrade is completed after it.
    Lease held;
    // This lease is built by hand to match row 4, which has lease_owner h:1:p (this queue's owner)
    // and attempt 1. Its expiry lies ten minutes after the insert, so the completion is accepted.
    held.id = {TestMd5(4), "exe"};
    held.attempt = 1;
    EXPECT_EQ(q->Complete(held, {}, &error), QueueStatus::Ok) << error;

    // The owner retries and forgets; a submitter looks, and is refused the rest by the database.
    ASSERT_TRUE(cluster->Admin("CREATE ROLE analyst LOGIN IN ROLE sandock_submitter", db))
        << cluster->error();
    const std::string analyst =
        spec_.substr(0, spec_.find("://") + 3) + "analyst" + spec_.substr(spec_.find('@'));
    // A member of sandock_submitter may read the status, but retry and forget exit 1, with the
    // refusal coming from the database.
    EXPECT_EQ(RunCommand(StatusCommand, analyst, {}, &printed), 0) << printed;
    EXPECT_EQ(RunCommand(RetryCommand, analyst, {TestMd5(8)}, &printed), 1) << printed;
    EXPECT_NE(printed.find("only the role that owns the queue"), std::string::npos) << printed;
    EXPECT_EQ(RunCommand(ForgetCommand, analyst, {TestMd5(8)}, &printed), 1) << printed;
    // The owner's retry of md5 8 prints the state and failure it had before.
    EXPECT_EQ(RunCommand(RetryCommand, spec_, {TestMd5(8)}, &printed), 0) << printed;
    EXPECT_EQ(printed,
              TestMd5(8) + "+exe: queued again, to be analysed once more (was failed: no ready marker)\n");
    EXPECT_EQ(RunCommand(ForgetCommand, spec_, {TestMd5(6)}, &printed), 0) << printed;
    EXPECT_EQ(printed, TestMd5(6) + "+exe: forgotten (was done)\n");
    ASSERT_TRUE(q->Overview(&o, &error)) << error;
    EXPECT_EQ(o.notCollected, 1);  // 4, completed just now; 6 is gone with its analysis
    // Two queued rows: md5 3 and md5 8 after its retry. md5 1 still counts as untyped.
    EXPECT_EQ(o.queued, 2);

    // A database that holds no queue.
    ASSERT_TRUE(cluster->Admin("CREATE DATABASE empty" + db + " OWNER sandock")) << cluster->error();
    // A database with no queue schema, reached as the owner sandock.
    const std::string emptyUri = spec_.substr(0, spec_.rfind('/') + 1) + "empty" + db;
    // Every command exits 2 and names kNoSuchQueue; retry and forget are also given an md5, so
    // they reach the database rather than stopping at a missing argument.
    for (auto* command : {StatusCommand, RetryCommand, ForgetCommand}) {
        const QueueCommandArgs args =
            command == StatusCommand ? QueueCommandArgs{} : QueueCommandArgs{TestMd5(1)};
        EXPECT_EQ(RunCommand(command, emptyUri, args, &printed), 2);
        EXPECT_NE(printed.find(std::string(": ") + kNoSuchQueue + " ("), std::string::npos) << printed;
    }
}

// A queue that carries content stores the sample bytes in the database and writes them out at the
// claiming host.
TEST_F(PostgresqlQueue, SampleBytesTravelThroughTheDatabaseAndAreCheckedOnArrival) {
    auto q = Open("alpha:1:p");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->CarriesContent());
    // The length constructor keeps the embedded NUL: 2 + 1 + 1 + 7 = 11 bytes, so the round trip
    // must be byte-exact rather than string-terminated.
    const std::string bytes = std::string("MZ\0\x01 sample", 11);
    QueueItem item;
    item.id = {Md5OfBytes(bytes), "exe"};
    item.extension = "exe";
    item.content = bytes;
    // Same bytes under another digest: in one batch the matching item is queued and only the
    // mismatch is rejected, and Enqueue as a whole still succeeds.
    QueueItem wrong = item;
    wrong.id.md5 = TestMd5(9);
    std::vector<EnqueueResult> results;
    std::string error;
    ASSERT_TRUE(q->Enqueue({item, wrong}, &results, &error)) << error;
    EXPECT_EQ(results[0].outcome, EnqueueOutcome::Queued);
    EXPECT_EQ(results[1].outcome, EnqueueOutcome::Rejected);
    EXPECT_NE(results[1].why.find("do not match"), std::string::npos) << results[1].why;

    ClaimResult claim;
    ASSERT_EQ(q->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(claim.lease);
    EXPECT_TRUE(claim.lease->contentInQueue);
    sandock::test::TempDir exchange;
    // A link planted under the target name is replaced, never followed.
    std::string outside = exchange.path() + "outside";
    ASSERT_TRUE(sandock::test::WriteFile(outside, "untouched"));
    // shady.exe is a link to outside, placed at the name FetchContent will write.
    ASSERT_EQ(::symlink(outside.c_str(), (exchange.path() + "shady.exe").c_str()), 0);
    ASSERT_TRUE(q->FetchContent(*claim.lease, exchange.path() + "shady.exe", &error)) << error;
    EXPECT_EQ(sandock::test::ReadFile(exchange.path() + "shady.exe"), bytes);
    EXPECT_EQ(sandock::test::ReadFile(outside), "untouched");
    // Only the two names are left: the link was replaced by a regular file, and nothing else was
    // left behind.
    EXPECT_EQ(sandock::test::SortedEntries(exchange.path()),
              (std::vector<std::string>{"outside", "shady.exe"}));

    // Bytes altered in the database are refused at the exchange directory.
    auto target = queue::ParseQueueUri(spec_, nullptr);
    queue::Connection conn(*target, {});
    ASSERT_TRUE(conn.Exec("UPDATE sample_content SET bytes = 'tampered'::bytea").ok());
    // The earlier copy is removed first, so that the FileExists check shows that the refused fetch
    // left no file.
    ASSERT_TRUE(sandock::RemoveFile(exchange.path() + "shady.exe"));
    EXPECT_FALSE(q->FetchContent(*claim.lease, exchange.path() + "shady.exe", &error));
    EXPECT_NE(error.find("do not match"), std::string::npos) << error;
    EXPECT_FALSE(sandock::test::FileExists(exchange.path() + "shady.exe"));
}

// What sandock-submit says is what the queue holds: an empty sample travels as empty bytes, one over the
// limit is refused (its size told before anything is read), and bytes that changed after their MD5 was
// taken are refused rather than stored under the wrong digest.
TEST_F(PostgresqlQueue, SubmitTellsWhatTheQueueStored) {
    // The three files cover an empty sample, a small one and one just over the limit.
    sandock::test::TempDir dir;
    const std::string empty = dir.path() + "empty.bin", large = dir.path() + "large.bin",
                      plain = dir.path() + "plain.exe";
    ASSERT_TRUE(sandock::test::WriteFile(empty, ""));
    ASSERT_TRUE(sandock::test::WriteFile(plain, "MZ plain"));
    {
        int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // (512 << 20) + 1 = 536870913 bytes, one more than the 536870912 named in the refusal
        // below.
        ASSERT_EQ(::ftruncate(fd, (off_t{512} << 20) + 1), 0);  // sparse: no disk and little time
        ::close(fd);
    }
    // SubmitMain runs in this process with its own argv and two temporary files. Their contents
    // are read back, out first, then err, in 512-byte pieces appended one after another.
    auto submit = [&](const std::string& path, std::string* printed) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::vector<std::string> args{"sandock-submit", spec_, path};
        std::vector<char*> argv;
        // data() on a non-const std::string gives the char* that argv needs; args outlives the
        // call.
        for (auto& a : args) argv.push_back(a.data());
        int status = SubmitMain(static_cast<int>(argv.size()), argv.data(), out, err);
        printed->clear();
        for (std::FILE* f : {out, err}) {
            std::rewind(f);
            char buf[512];
            while (std::fgets(buf, sizeof buf, f)) *printed += buf;
            std::fclose(f);
        }
        return status;
    };
    auto target = queue::ParseQueueUri(spec_, nullptr);
    queue::Connection conn(*target, {});
    // Returns the stored length, or -1 when no content row exists, so an empty sample (0) is told
    // apart from none.
    auto stored = [&](const std::string& md5) {
        auto r = conn.Exec("SELECT octet_length(bytes) FROM sample_content WHERE md5 = $1",
                           {queue::Param::Text(md5)});
        return r.ok() && r.rows() == 1 ? r.integer(0, 0) : -1;
    };
    struct Case {
        std::string path, line;
        int status;
        long long bytes;  // stored; -1: none
    };
    // Example: "MZ plain" is 8 bytes, so 8 bytes are stored; the empty file is stored as a row of
    // 0 bytes.
    for (const Case& c : std::vector<Case>{
             {empty, "queued: " + empty, 0, 0},
             {plain, "queued: " + plain, 0, 8},
             {large, "not queued (larger than 536870912 bytes): " + large, 1, -1},
         }) {
        std::string printed;
        EXPECT_EQ(submit(c.path, &printed), c.status) << printed;
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        auto md5 = sandock::Md5OfFile(c.path, true);
        ASSERT_TRUE(md5) << md5.cause();
        EXPECT_EQ(stored(*md5), c.bytes) << c.path;
    }

    // Changed between its MD5 and its reading: the digest no longer fits the bytes.
    auto q = Open("sandock-submit");
    ASSERT_TRUE(q);
    ASSERT_TRUE(sandock::test::WriteFile(dir.path() + "changed.exe", "after"));
    QueueItem changed;
    // The digest is that of "before" while the file holds "after"; the rejection leaves no row
    // under either digest.
    changed.id = {Md5OfBytes("before"), ""};
    changed.path = dir.path() + "changed.exe";
    std::vector<EnqueueResult> results;
    std::string error;
    ASSERT_TRUE(q->Enqueue({changed}, &results, &error)) << error;
    EXPECT_EQ(results[0].outcome, EnqueueOutcome::Rejected);
    EXPECT_NE(results[0].why.find("do not match"), std::string::npos) << results[0].why;
    EXPECT_EQ(stored(Md5OfBytes("before")), -1);
    EXPECT_EQ(stored(Md5OfBytes("after")), -1);
}

TEST_F(PostgresqlQueue, CompletionStoresTheResultFilesAndARepeatedCompletionIsNotCountedTwice) {
    // With a limit of 100 bytes, the 5-byte csv is stored in the database and the 101-byte zip
    // stays on the host.
    sandock::test::ScopedEnv limit("SANDOCK_RESULT_UPLOAD_LIMIT", "100");
    auto q = Open("alpha:1:p");
    ASSERT_TRUE(q);
    std::vector<EnqueueResult> results;
    std::string error;
    ASSERT_TRUE(q->Enqueue({TestItem(1)}, &results, &error)) << error;
    ClaimResult claim;
    ASSERT_EQ(q->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(claim.lease);
    sandock::test::TempDir tree;
    std::string p = TestMd5(1) + "++00+exe";
    ASSERT_TRUE(sandock::test::WriteFile(tree.path() + p + "++procmon.csv", "small"));
    ASSERT_TRUE(sandock::test::WriteFile(tree.path() + p + ".zip", std::string(101, 'z')));
    std::vector<ResultFile> files{{p + "++procmon.csv", tree.path() + p + "++procmon.csv"},
                                  {p + ".zip", tree.path() + p + ".zip"}};
    ASSERT_EQ(q->Complete(*claim.lease, files, &error), QueueStatus::Ok) << error;
    // The answer to a completion can be lost after its commit: the retry is told so, nothing twice.
    ASSERT_EQ(q->Complete(*claim.lease, files, &error), QueueStatus::Fenced);
    EXPECT_NE(error.find("completed already"), std::string::npos) << error;
    queue::Connection conn(*queue::ParseQueueUri(spec_, nullptr), {});
    // Sorted by name, "++procmon.csv" comes before ".zip" because '+' sorts before '.', so row 0
    // is the csv and row 1 the zip.
    auto rows = conn.Exec("SELECT name, bytes IS NULL, host_path FROM result_files ORDER BY name");
    ASSERT_EQ(rows.rows(), 2);
    EXPECT_EQ(rows.text(0, 0), p + "++procmon.csv");
    EXPECT_EQ(rows.text(0, 1), "f");
    EXPECT_EQ(rows.text(1, 1), "t") << "a file above the limit stays on its host";
    // The host path is prefixed with the owner's host part, alpha from alpha:1:p, matching the
    // host recorded in analyses.
    EXPECT_EQ(rows.text(1, 2), "alpha:" + tree.path() + p + ".zip");
    auto analyses = conn.Exec("SELECT host, attempt FROM analyses");
    ASSERT_EQ(analyses.rows(), 1);
    EXPECT_EQ(analyses.text(0, 0), "alpha");
    QueueCounts counts;
    ASSERT_TRUE(q->Counts({}, &counts, &error));
    // Two Complete calls leave one analysis and one done sample.
    EXPECT_EQ(counts.done, 1);
}

TEST_F(PostgresqlQueue, LeasesAreJudgedByTheServersClockAlone) {
    // A worker whose clock is far off cannot shorten or lengthen leases: every time is the server's.
    auto q = Open("alpha:1:p", 1);
    auto other = Open("beta:1:p", 1);
    ASSERT_TRUE(q && other);
    std::vector<EnqueueResult> results;
    std::string error;
    ASSERT_TRUE(q->Enqueue({TestItem(1)}, &results, &error)) << error;
    ClaimResult first;
    ASSERT_EQ(q->Claim({"exe"}, &first, &error), QueueStatus::Ok);
    ASSERT_TRUE(first.lease);
    std::vector<Holding> holdings;
    ASSERT_TRUE(other->Holdings(&holdings, &error));
    ASSERT_EQ(holdings.size(), 1u);
    // Read by a different owner, the time left lies in (0, 1000] ms, measured by the server when
    // it answers.
    EXPECT_GT(holdings[0].leaseLeftMs, 0);
    EXPECT_LE(holdings[0].leaseLeftMs, 1000);
    queue::Connection conn(*queue::ParseQueueUri(spec_, nullptr), {});
    // The expiry is compared with the server's own now(), so the worker's clock plays no part; a
    // slack of 5 s allows for a slow test.
    auto expires =
        conn.Exec("SELECT lease_expires_ms - (extract(epoch from now()) * 1000)::bigint FROM samples");
    EXPECT_LE(std::llabs(expires.integer(0, 0) - 1000), 5000);
}

// Two hosts (network namespaces) on one server: host 0's link is cut past its lease, host 1 takes the
// sample over and completes it; when the link is back, host 0's late completion is refused.
TEST(PostgresqlQueueHosts, ALinkCutPastTheLeaseHandsTheSampleOverAndFencesTheLateCompletion) {
    std::string why;
    // Needs root for the namespaces and the PostgreSQL programs; without either the test is
    // skipped, not failed.
    if (!sandock::test::NetnsLab::Possible(&why)) GTEST_SKIP() << why;
    if (sandock::test::PgCluster::BinDir().empty())
        GTEST_SKIP() << "PostgreSQL server programs are not installed";
    sandock::test::NetnsLab lab;
    ASSERT_TRUE(lab.Create(2)) << lab.error();
    sandock::test::PgClusterOptions options;
    options.netns = lab.serverNs();
    options.listen = "*";
    sandock::test::PgCluster cluster(options);
    ASSERT_TRUE(cluster.Create()) << cluster.error();
    auto uriFor = [&](int host) {
        return "postgresql://sandock@" + sandock::test::NetnsLab::ServerAddressFor(host) + ":" +
               std::to_string(cluster.port()) + "/sandock";
    };
    auto open = [&](int host, int leaseSeconds) {
        QueueOptions o;
        o.owner = "host" + std::to_string(host) + ":1:p";
        o.leaseSeconds = leaseSeconds;
        std::string error;
        auto q = OpenSampleQueue(uriFor(host), o, &error);
        EXPECT_TRUE(q) << error;
        return q;
    };
    std::unique_ptr<SampleQueue> cutOff;
    Lease first;
    std::string error;
    // The queue is opened inside host 0's namespace, so its connection goes through host 0's link.
    // cutOff outlives the lambda for the late completion below.
    sandock::test::InNetns(lab.hostNs(0), [&] {
        cutOff = open(0, 2);
        ASSERT_TRUE(cutOff);
        std::vector<EnqueueResult> results;
        ASSERT_TRUE(cutOff->Enqueue({TestItem(1)}, &results, &error)) << error;
        ClaimResult claim;
        ASSERT_EQ(cutOff->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
        ASSERT_TRUE(claim.lease);
        first = *claim.lease;
    });
    // An ASSERT inside the lambda leaves only the lambda, so success is checked again here before
    // the test goes on.
    ASSERT_TRUE(cutOff);
    // Cut after the claim: the lease of 2 s cannot be renewed and runs out.
    ASSERT_TRUE(lab.SetLink(0, false)) << lab.error();

    sandock::test::TempDir tree;
    const std::string name = TestMd5(1) + "++00+exe++procmon.csv";
    ASSERT_TRUE(sandock::test::WriteFile(tree.path() + name, "by host 1"));
    // Host 1 retries the claim every 100 ms for up to 60 s, until the server sees host 0's lease
    // as run out; the takeover raises the attempt by one.
    sandock::test::InNetns(lab.hostNs(1), [&] {
        auto q = open(1, 60);
        ASSERT_TRUE(q);
        ClaimResult taken;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!taken.lease && std::chrono::steady_clock::now() < until) {
            ASSERT_EQ(q->Claim({"exe"}, &taken, &error), QueueStatus::Ok) << error;
            if (!taken.lease) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(taken.lease) << "the cut-off host's lease did not run out";
        EXPECT_EQ(taken.lease->attempt, first.attempt + 1);
        EXPECT_EQ(q->Complete(*taken.lease, {{name, tree.path() + name}}, &error), QueueStatus::Ok) << error;
    });

    // The late completion is retried while it returns Error, for up to 90 s, as the old connection
    // fails and the queue reconnects. It must end as Fenced and say that the sample was taken
    // over.
    ASSERT_TRUE(lab.SetLink(0, true)) << lab.error();
    sandock::test::InNetns(lab.hostNs(0), [&] {
        // The first statement may still find the connection the cut broke; the queue connects anew.
        QueueStatus late = QueueStatus::Error;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (late == QueueStatus::Error && std::chrono::steady_clock::now() < until)
            late = cutOff->Complete(first, {}, &error);
        EXPECT_EQ(late, QueueStatus::Fenced) << error;
        EXPECT_NE(error.find("taken over"), std::string::npos) << error;
        QueueCounts counts;
        // One sample, done once: host 0's refused completion added nothing.
        ASSERT_TRUE(cutOff->Counts({}, &counts, &error)) << error;
        EXPECT_EQ(counts.done, 1);
        EXPECT_EQ(counts.total(), 1);
    });
    // checked shows that the lambda ran to its end, since a failed ASSERT inside it would leave
    // only the lambda.
    bool checked = false;
    sandock::test::InNetns(lab.serverNs(), [&] {
        queue::Connection conn(*queue::ParseQueueUri(cluster.Uri(), nullptr), {});
        auto host = conn.Exec("SELECT host FROM analyses");
        ASSERT_EQ(host.rows(), 1);
        // host1 is the host part of host 1's owner "host1:1:p", so the stored analysis is the one
        // that took over.
        EXPECT_EQ(host.text(0, 0), "host1");
        checked = true;
    });
    EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace sandock::queue::test

namespace sandock::queue::test {
namespace {

// The web server's role checks tokens through its function but can neither read the digests nor make
// a token; an upgrade from version 2 adds the tables and keeps the queue's rows.
TEST_F(PostgresqlQueue, TheWebRoleChecksTokensOnlyThroughItsFunctionAndInitUpgradesToIt) {
    // The database of this case, cut from the per-case URI.
    const std::string db = spec_.substr(spec_.rfind('/') + 1);
    auto* cluster = Cluster();
    auto queue = Open("host:1:p");
    std::vector<EnqueueResult> results;
    std::string error;
    ASSERT_TRUE(queue->Enqueue({TestItem(1)}, &results, &error)) << error;
    // Back to version 2: sandock-web's tables and functions gone.
    ASSERT_TRUE(cluster->Admin(
        "DROP FUNCTION sandock_token_check(text), sandock_note_submission(text, text), "
        "sandock_sample_rows(text), "
        "sandock_analyses_page(text, bigint, bigint, bigint, int), sandock_finished_submissions(bigint), "
        "sandock_note_delivery(text, text, text, bigint, text); "
        "DROP TABLE api_tokens, api_submissions, api_deliveries; UPDATE queue_meta SET value = '2' WHERE key "
        "= 'schema'",
        db))
        << cluster->error();
    // InitQueue skips the roles that already exist and upgrades the schema back, which adds the
    // token tables and functions.
    ASSERT_TRUE(cluster->InitQueue(db)) << cluster->error();
    auto owner = OpenTokenStore(spec_, &error);
    ASSERT_TRUE(owner) << error;
    IssuedToken issued;
    // The owner issues a read token; issued.token is the secret whose SHA-256 is checked below.
    ASSERT_TRUE(IssueToken(*owner, {"ci", kScopeRead, 0, ""}, &issued, &error)) << error;

    ASSERT_TRUE(
        cluster->Admin("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'web1') THEN "
                       "CREATE ROLE web1 LOGIN IN ROLE sandock_web; END IF; END $$"))
        << cluster->error();
    const std::string webUri = cluster->Uri("web1").substr(0, cluster->Uri("web1").rfind('/') + 1) + db;
    auto web = OpenTokenStore(webUri, &error);
    ASSERT_TRUE(web) << error;
    TokenState state;
    TokenRecord record;
    // The web role passes only the digest of the token and gets its state back through the
    // function.
    ASSERT_TRUE(web->Check(Sha256Hex(issued.token), &state, &record, &error)) << error;
    EXPECT_EQ(state, TokenState::Valid);
    std::vector<TokenRecord> tokens;
    // Both are refused: the web role may neither list the stored digests nor issue a token, even
    // one with admin scope.
    EXPECT_FALSE(web->List(&tokens, &error)) << "the web role may not read the digests";
    EXPECT_FALSE(IssueToken(*web, {"mine", kScopeAdmin, 0, ""}, &issued, &error)) << "nor make a token";
    auto view = OpenSampleView(webUri, &error);
    ASSERT_TRUE(view) << error;
    std::vector<SampleRowView> rows;
    // The sample enqueued before the downgrade is still visible to the web role after the upgrade.
    ASSERT_TRUE(view->Rows(TestMd5(1), &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u) << "the row of version 2 kept";
}

}  // namespace
}  // namespace sandock::queue::test
