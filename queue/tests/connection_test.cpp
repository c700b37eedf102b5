// Connection handling against a private server: the password from libpq's password file, reconnecting
// after a lost session and after the server's restart, each outage logged once.
#include "sandock/queue/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pg_cluster.h"

namespace sandock::queue {
namespace {

test::PgCluster* cluster = nullptr;

class ConnectionTest : public ::testing::Test {
  protected:
    // The hba line makes pwuser authenticate with scram-sha-256 over TCP. The role is created with
    // that password, so a connection as pwuser succeeds only if libpq finds the password
    // somewhere.
    static void SetUpTestSuite() {
        if (test::PgCluster::BinDir().empty()) return;
        test::PgClusterOptions options;
        options.hbaLines = {"host all pwuser 0.0.0.0/0 scram-sha-256"};
        cluster = new test::PgCluster(options);
        ASSERT_TRUE(cluster->Create()) << cluster->error();
        ASSERT_TRUE(
            cluster->Admin("SET password_encryption = 'scram-sha-256'; CREATE ROLE pwuser LOGIN PASSWORD "
                           "'pw-from-file'; GRANT ALL ON DATABASE sandock TO pwuser;"))
            << cluster->error();
    }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override {
        if (!cluster) GTEST_SKIP() << "PostgreSQL server programs are not installed";
        // Start runs before each test because a test may stop the server, as the restart test
        // does.
        ASSERT_TRUE(cluster->Start()) << cluster->error();
    }

    // Log lines of a connection, for counting.
    struct Lines {
        // The mutex guards lines because the sink can be called from another thread, such as the
        // waiter thread running ConnectWithBackoff.
        std::mutex m;
        std::vector<std::string> lines;
        LogLine sink() {
            return [this](const std::string& l) {
                std::lock_guard g(m);
                lines.push_back(l);
            };
        }
        size_t count(const std::string& fragment) {
            std::lock_guard g(m);
            size_t n = 0;
            // Each line adds at most one, however often the fragment occurs in it.
            for (const auto& l : lines) n += l.find(fragment) != std::string::npos;
            return n;
        }
    };
};

TEST_F(ConnectionTest, ThePasswordComesFromLibpqsPasswordFile) {
    test::TempDir home;
    std::string passfile = home.path() + "pgpass";
    ASSERT_TRUE(test::WriteFile(
        passfile, "127.0.0.1:" + std::to_string(cluster->port()) + ":sandock:pwuser:pw-from-file\n"));
    // libpq ignores a password file that group or others can read, so 0600 is needed for it to be
    // used.
    ASSERT_EQ(::chmod(passfile.c_str(), 0600), 0);
    auto target = ParseQueueUri(cluster->Uri("pwuser"), nullptr);
    ASSERT_TRUE(target);
    {
        // Both variables are restored when the block ends. With no file and no PGPASSWORD, the
        // first attempt must fail, and its error must mention the password.
        test::ScopedEnv none("PGPASSFILE", home.path() + "absent");
        test::ScopedEnv noPassword("PGPASSWORD", std::nullopt);
        Connection conn(*target, {});
        std::string error;
        EXPECT_FALSE(conn.TryConnect(&error));
        EXPECT_NE(error.find("password"), std::string::npos) << error;
    }
    test::ScopedEnv file("PGPASSFILE", passfile);
    Connection conn(*target, {});
    std::string error;
    EXPECT_TRUE(conn.TryConnect(&error)) << error;
    EXPECT_EQ(conn.Exec("SELECT current_user").text(0, 0), "pwuser");
}

TEST_F(ConnectionTest, ALostSessionIsOpenedAgainByTheNextStatement) {
    Lines log;
    Connection conn(*ParseQueueUri(cluster->Uri(), nullptr), log.sink());
    ASSERT_TRUE(conn.Exec("SELECT 1").ok());
    // The backend pid is recorded so that a reconnect can be told apart from the old session.
    int pid = conn.backendPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(cluster->Admin("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
    // The first statement after the kill fails. The one after it must reconnect and return 2 from
    // a different backend.
    EXPECT_FALSE(conn.Exec("SELECT 1").ok());
    auto again = conn.Exec("SELECT 2");
    ASSERT_TRUE(again.ok()) << conn.lastError();
    EXPECT_EQ(again.integer(0, 0), 2);
    EXPECT_NE(conn.backendPid(), pid);
}

TEST_F(ConnectionTest, AServerRestartIsWaitedForWithBackoffAndLoggedOnce) {
    Lines log;
    Connection conn(*ParseQueueUri(cluster->Uri(), nullptr), log.sink());
    ASSERT_TRUE(conn.Exec("SELECT 1").ok());
    // An immediate stop drops the session without a clean shutdown.
    ASSERT_TRUE(cluster->StopImmediate()) << cluster->error();
    EXPECT_FALSE(conn.Exec("SELECT 1").ok());
    std::atomic<bool> done{false}, connected{false};
    // ConnectWithBackoff blocks until the server is back or 180 seconds pass, so it runs on its
    // own thread while the test restarts the server.
    std::thread waiter([&] {
        connected = conn.ConnectWithBackoff(std::chrono::seconds(180));
        done = true;
    });
    // The outage is one line, however many attempts fail.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms, for at most 60 seconds, until the outage has been logged.
    while (log.count("unreachable") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait must still be going while the server is down.
    EXPECT_FALSE(done);
    ASSERT_TRUE(cluster->Start()) << cluster->error();
    waiter.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(conn.Exec("SELECT 1").ok());
    EXPECT_EQ(log.count("unreachable"), 1u);
    EXPECT_EQ(log.count("reachable again"), 1u);
}

TEST_F(ConnectionTest, AConnectionWaitEndsAtItsLimit) {
    // Nothing listens on port 1, so every attempt fails. The wait must give up near its 1.5 second
    // limit, well under the 30 second bound checked below.
    auto target = ParseQueueUri("postgresql://sandock@127.0.0.1:1/sandock", nullptr);
    ASSERT_TRUE(target);
    Connection conn(*target, {});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn.ConnectWithBackoff(std::chrono::milliseconds(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace sandock::queue
