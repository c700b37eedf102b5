// The queue's schema on a private server: `sandock-queue QUEUE init` makes it, upgrades the last
// release's schema with work in every state, asks a superuser for the roles where the owner may not make
// them, and changes nothing on an up-to-date queue; every other program only checks it.
#include "sandock/queue/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "pg_cluster.h"
#include "sandock/digest.h"
#include "sandock/queue/sample_queue.h"

#ifndef SANDOCK_QUEUE_PATH
#error "SANDOCK_QUEUE_PATH must name the sandock-queue binary"
#endif
#ifndef SANDOCK_COLLECT_PATH
#error "SANDOCK_COLLECT_PATH must name the sandock-collect binary"
#endif

namespace sandock::queue {
namespace {

// The schema of the last release (version 1), as its programs made it on every connection.
constexpr const char* kVersion1 = R"SQL(
CREATE TABLE queue_meta (key text PRIMARY KEY, value text NOT NULL);
CREATE SEQUENCE samples_seq;
CREATE TABLE samples (md5 text NOT NULL, sample_type text NOT NULL, path text NOT NULL, extension text NOT NULL,
  priority bigint NOT NULL DEFAULT 0, state text NOT NULL, attempt bigint NOT NULL DEFAULT 0,
  failures bigint NOT NULL DEFAULT 0, lease_owner text NOT NULL DEFAULT '', lease_expires_ms bigint NOT NULL DEFAULT 0,
  enqueued_ms bigint NOT NULL, seq bigint NOT NULL, finished_ms bigint NOT NULL DEFAULT 0,
  failure text NOT NULL DEFAULT '', PRIMARY KEY (md5, sample_type));
CREATE INDEX samples_claim ON samples (state, priority DESC, enqueued_ms, seq);
CREATE TABLE sample_content (md5 text PRIMARY KEY, bytes bytea NOT NULL);
CREATE TABLE analyses (md5 text NOT NULL, sample_type text NOT NULL, attempt bigint NOT NULL, host text NOT NULL,
  owner text NOT NULL, finished_ms bigint NOT NULL, collected_ms bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (md5, sample_type));
CREATE INDEX analyses_pending ON analyses (collected_ms, finished_ms);
CREATE TABLE result_files (md5 text NOT NULL, sample_type text NOT NULL, name text NOT NULL, size bigint NOT NULL,
  bytes bytea, host_path text NOT NULL, PRIMARY KEY (md5, sample_type, name));
INSERT INTO queue_meta VALUES ('schema', '1');
)SQL";

std::string Md5For(int n) {
    return Md5OfBytes("sample " + std::to_string(n));
}

class SchemaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::PgCluster::BinDir().empty()) return;
        test::PgClusterOptions options;
        options.initQueue = false;  // each case makes its own database
        cluster = new test::PgCluster(options);
        ASSERT_TRUE(cluster->Create()) << cluster->error();
    }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override {
        if (!cluster) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        static int counter = 0;
        db_ = "s" + std::to_string(++counter);
        ASSERT_TRUE(cluster->Admin("CREATE DATABASE " + db_ + " OWNER sandock")) << cluster->error();
    }
    std::string Uri(const std::string& user = "sandock") const {
        std::string uri = cluster->Uri(user);
        return uri.substr(0, uri.rfind('/') + 1) + db_;
    }
    // Runs a program; its exit status (-1 when it could not be run) and what it printed.
    int Run(const std::vector<std::string>& argv, std::string* output) {
        std::vector<std::string> all{"/bin/sh", "-c", "\"$@\" >\"$0\" 2>&1; echo $? >>\"$0\"",
                                     dir_.path() + "out"};
        all.insert(all.end(), argv.begin(), argv.end());
        if (!test::RunBounded(all, 120)) return -1;
        std::string text = test::ReadFile(dir_.path() + "out");
        size_t last = text.find_last_of('\n', text.size() - 2);
        last = last == std::string::npos ? 0 : last + 1;
        *output = text.substr(0, last);
        return std::stoi(text.substr(last));
    }
    int Init(std::string* output) { return Run({SANDOCK_QUEUE_PATH, Uri(), "init"}, output); }
    // One text of the owner's view, for comparing states.
    std::string Text(const std::string& sql) {
        Connection conn(*ParseQueueUri(Uri(), nullptr), {});
        Result r = conn.Exec(sql);
        return r.ok() ? (r.rows() > 0 ? r.text(0, 0) : "") : "error: " + conn.lastError();
    }
    // What init may change: functions, constraints, columns, grants, tables and the version.
    std::string Shape() {
        return Text(
                   "SELECT string_agg(proname || md5(prosrc) || coalesce(array_to_string(proacl, ','), ''), "
                   "';' "
                   "ORDER BY proname) FROM pg_proc WHERE proname LIKE 'sandock%'") +
               Text(
                   "SELECT string_agg(conname || convalidated, ';' ORDER BY conname) FROM pg_constraint "
                   "WHERE "
                   "conname LIKE '%form' OR conname LIKE '%limits'") +
               Text(
                   "SELECT string_agg(relname || coalesce(array_to_string(relacl, ','), ''), ';' ORDER BY "
                   "relname) "
                   "FROM pg_class WHERE relnamespace = 'public'::regnamespace") +
               Text("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public'") +
               Text("SELECT value FROM queue_meta WHERE key = 'schema'");
    }

    static test::PgCluster* cluster;
    std::string db_;
    test::TempDir dir_;
};
test::PgCluster* SchemaTest::cluster = nullptr;

// The owner may not make roles: init makes the schema, prints the statements a superuser must run and
// ends with status 1; run again after them, it grants the roles their rights; a third run changes nothing.
TEST_F(SchemaTest, InitMakesTheSchemaAsksForTheRolesAndThenChangesNothing) {
    (void)cluster->Admin(
        "DROP ROLE IF EXISTS sandock_worker, sandock_collector, sandock_submitter, sandock_web");
    std::string out;
    EXPECT_EQ(Init(&out), 1) << out;
    EXPECT_NE(out.find("Made the queue's schema, version 3"), std::string::npos) << out;
    for (const char* role : {"sandock_worker", "sandock_collector", "sandock_submitter", "sandock_web"})
        EXPECT_NE(out.find(std::string("CREATE ROLE ") + role + " NOLOGIN;"), std::string::npos) << out;

    ASSERT_TRUE(
        cluster->Admin("CREATE ROLE sandock_worker NOLOGIN; CREATE ROLE sandock_collector NOLOGIN; "
                       "CREATE ROLE sandock_submitter NOLOGIN; CREATE ROLE sandock_web NOLOGIN"))
        << cluster->error();
    EXPECT_EQ(Init(&out), 0) << out;
    EXPECT_NE(
        out.find("Granted sandock_worker, sandock_collector, sandock_submitter and sandock_web their rights"),
        std::string::npos)
        << out;
    const std::string shape = Shape();
    EXPECT_EQ(Init(&out), 0) << out;
    EXPECT_NE(out.find("nothing changed"), std::string::npos) << out;
    EXPECT_EQ(Shape(), shape);
}

// The last release's schema with work in every state: upgraded in one step, nothing lost, a row that
// breaks a new rule kept and named, and every program works after it.
TEST_F(SchemaTest, AnUpgradeFromTheLastReleaseKeepsWorkInEveryState) {
    ASSERT_TRUE(cluster->Admin(
        "DO $$ DECLARE r text; BEGIN FOREACH r IN ARRAY ARRAY['sandock_worker', "
        "'sandock_collector', 'sandock_submitter', 'sandock_web'] LOOP IF NOT EXISTS (SELECT 1 FROM "
        "pg_roles WHERE rolname = r) THEN EXECUTE format('CREATE ROLE %I NOLOGIN', r); END IF; END "
        "LOOP; END $$"))
        << cluster->error();
    (void)cluster->Admin(
        "DROP ROLE IF EXISTS upgrade_host; CREATE ROLE upgrade_host LOGIN IN ROLE sandock_worker");
    Connection owner(*ParseQueueUri(Uri(), nullptr), {});
    std::string error;
    ASSERT_TRUE(owner.ExecScript(kVersion1, &error)) << error;
    // queued (with bytes), claimed (lease run out), done and collected, done and not collected, failed,
    // an untyped submission, and a row no program of this version would write.
    const std::string bytes = "sample 0";
    ASSERT_TRUE(
        owner
            .Exec("INSERT INTO sample_content VALUES ($1, $2)", {Param::Text(Md5For(0)), Param::Bytes(bytes)})
            .ok());
    std::string rows;
    const std::map<int, std::string> states{
        {0, "'exe', 'queued', 0, ''"}, {1, "'exe', 'claimed', 1, 'gone:1:p'"}, {2, "'exe', 'done', 1, ''"},
        {3, "'dll', 'done', 1, ''"},   {4, "'exe', 'failed', 3, ''"},          {5, "'', 'queued', 0, ''"}};
    for (const auto& [n, values] : states)
        rows +=
            "INSERT INTO samples (md5, sample_type, state, attempt, lease_owner, path, extension, "
            "enqueued_ms, "
            "seq) VALUES ('" +
            Md5For(n) + "', " + values + ", '/s/" + std::to_string(n) + "', 'exe', " + std::to_string(n) +
            ", " + std::to_string(n) + ");";
    rows +=
        "INSERT INTO samples (md5, sample_type, state, path, extension, enqueued_ms, seq) VALUES ('../x', "
        "'exe', 'queued', '/s/x', 'exe', 9, 9);";
    rows += "INSERT INTO analyses VALUES ('" + Md5For(2) + "', 'exe', 1, 'h', 'h:1:p', 1, 5), ('" +
            Md5For(3) + "', 'dll', 1, 'h', 'h:1:p', 2, 0);";
    rows += "INSERT INTO result_files VALUES ('" + Md5For(3) + "', 'dll', '" + Md5For(3) +
            "++00+dll++sandock.log2', 3, 'log', 'h:/r');";
    ASSERT_TRUE(owner.ExecScript(rows, &error)) << error;
    const std::string before =
        Text(
            "SELECT string_agg(md5 || sample_type || state || attempt, ',' ORDER BY seq) "
            "FROM samples") +
        Text("SELECT count(*) FROM analyses") + Text("SELECT count(*) FROM result_files");

    std::string out;
    EXPECT_EQ(Init(&out), 0) << out;
    EXPECT_NE(out.find("Upgraded the queue's schema from version 1 to 3"), std::string::npos) << out;
    EXPECT_NE(out.find("1 rows of samples break the rule samples_md5_form"), std::string::npos) << out;
    EXPECT_EQ(
        Text("SELECT string_agg(md5 || sample_type || state || attempt, ',' ORDER BY seq) FROM samples") +
            Text("SELECT count(*) FROM analyses") + Text("SELECT count(*) FROM result_files"),
        before);

    // A host of its own role claims the queued sample with its bytes and completes it; the collector
    // collects both pending analyses.
    QueueOptions options;
    options.owner = "upgrade-host:1:p";
    auto q = OpenSampleQueue(Uri("upgrade_host"), options, &error);
    ASSERT_TRUE(q) << error;
    ClaimResult claim;
    ASSERT_EQ(q->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(claim.lease);
    EXPECT_EQ(claim.lease->id.md5, Md5For(0));
    EXPECT_TRUE(claim.lease->contentInQueue);
    ASSERT_EQ(q->Complete(*claim.lease, {}, &error), QueueStatus::Ok) << error;
    (void)cluster->Admin(
        "DROP ROLE IF EXISTS upgrade_collector; CREATE ROLE upgrade_collector LOGIN IN ROLE "
        "sandock_collector");
    const std::string central = dir_.path() + "central/";
    ASSERT_EQ(::mkdir(central.c_str(), 0755), 0);
    EXPECT_EQ(Run({SANDOCK_COLLECT_PATH, Uri("upgrade_collector"), central}, &out), 0) << out;
    EXPECT_TRUE(test::FileExists(central + Md5For(3) + "++00+dll++sandock.log2")) << out;
    EXPECT_EQ(Text("SELECT count(*) FROM analyses WHERE collected_ms = 0"), "0");
}

// Every program but init only checks: a database without the queue, or with a newer one, is one line and
// never a new empty queue.
TEST_F(SchemaTest, ProgramsRefuseADatabaseWithoutTheQueueAndMakeNothing) {
    QueueOptions options;
    options.owner = "h:1:p";
    std::string error;
    EXPECT_FALSE(OpenSampleQueue(Uri(), options, &error));
    EXPECT_NE(error.find("holds no Sandock queue"), std::string::npos) << error;
    EXPECT_NE(error.find("sandock-queue QUEUE init"), std::string::npos) << error;
    const std::string central = dir_.path() + "central/";
    ASSERT_EQ(::mkdir(central.c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(Run({SANDOCK_COLLECT_PATH, Uri(), central}, &out), 77)
        << out;  // a configuration a restart cannot mend
    EXPECT_NE(out.find("holds no Sandock queue"), std::string::npos) << out;
    EXPECT_EQ(Text("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"), "0");

    ASSERT_EQ(Init(&out), 0) << out;
    Connection owner(*ParseQueueUri(Uri(), nullptr), {});
    ASSERT_TRUE(owner.Exec("UPDATE queue_meta SET value = '9' WHERE key = 'schema'").ok());
    EXPECT_FALSE(OpenSampleQueue(Uri(), options, &error));
    EXPECT_NE(error.find("newer than this program's"), std::string::npos) << error;
    EXPECT_EQ(Init(&out), 1) << out;
    EXPECT_NE(out.find("newer than this program's"), std::string::npos) << out;
}

}  // namespace
}  // namespace sandock::queue
