// The SQLite queue: the back-end-neutral contract, and what only a file database has to prove.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "sample_queue_suite.h"
#include "sandock/queue/queue_commands.h"
#include "sandock/queue/submit.h"
#include "sandock/text.h"
#include "test_support.h"
#include "token_store_suite.h"

namespace sandock::queue::test {
namespace {

std::string ToUpperHex(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Every test gets its own folder; the queueText names a database file in it.
struct SqliteFolders {
    std::map<std::string, std::unique_ptr<sandock::test::TempDir>> dirs;
};
SqliteFolders& Folders() {
    static SqliteFolders folders;
    return folders;
}

QueueBackend SqliteBackend() {
    QueueBackend b;
    b.name = "SQLite";
    b.fresh = [](std::string*) {
        auto dir = std::make_unique<sandock::test::TempDir>("sandock-queue");
        std::string queueText = "sqlite:" + dir->path() + "queue.db";
        Folders().dirs[queueText] = std::move(dir);
        return queueText;
    };
    b.discard = [](const std::string& queueText) { Folders().dirs.erase(queueText); };
    return b;
}

INSTANTIATE_TEST_SUITE_P(SQLite, SampleQueueContract, ::testing::Values(SqliteBackend()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(SQLite, WebTablesContract, ::testing::Values(SqliteBackend()),
                         [](const auto& info) { return info.param.name; });

TEST(SqliteQueue, KilledWriterLeavesTheDatabaseIntactAndTheLockFree) {
    sandock::test::TempDir dir("sandock-queue");
    const std::string file = dir.path() + "queue.db";
    QueueOptions options;
    options.owner = "survivor";
    std::string error;
    {
        auto q = OpenSampleQueue("sqlite:" + file, options, &error);
        ASSERT_TRUE(q) << error;
        std::vector<EnqueueResult> results;
        ASSERT_TRUE(q->Enqueue({TestItem(1)}, &results, &error)) << error;
    }
    // A real writer process: it takes the write lock, writes half a batch and is killed in the middle.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) ::_exit(1);
        sqlite3_busy_timeout(db, 30000);
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(1);
        for (int i = 0; i < 2000; ++i) {
            std::string sql =
                "INSERT INTO samples (md5, sample_type, path, extension, state, enqueued_ms, seq) "
                "VALUES ('" +
                TestMd5(1000 + i) + "', 'exe', '/x', 'exe', 'queued', 0, 0)";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(1);
        }
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not get under way";
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    options.busyTimeoutMs = 5000;
    auto q = OpenSampleQueue("sqlite:" + file, options, &error);
    ASSERT_TRUE(q) << error;
    ClaimResult r;
    ASSERT_EQ(q->Claim({"exe"}, &r, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(r.lease);
    EXPECT_EQ(r.lease->id.md5, TestMd5(1));
    QueueCounts counts;
    ASSERT_TRUE(q->Counts({}, &counts, &error));
    EXPECT_EQ(counts.total(), 1);  // nothing of the killed transaction
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

TEST(SqliteQueue, SpecsAreCheckedBeforeOpening) {
    struct Case {
        const char* queueText;
        bool acceptable;
    } cases[] = {
        {"", true},
        {"sqlite:/var/lib/sandock/queue.db", true},
        {"sqlite:", false},
        {"mysql://host/db", false},
        {"postgresql://analyst:secret@db.example/queue", false},  // a password would reach the guest
        {"postgresql://db.example/queue?password=secret", false},
        {"sqlite:/q.db\nquit = 2", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(QueueTextAcceptable(c.queueText, &why), c.acceptable) << c.queueText;
        if (!c.acceptable) {
            EXPECT_FALSE(why.empty()) << c.queueText;
        }
    }
    std::string error;
    EXPECT_FALSE(OpenSampleQueue("sqlite:/nonexistent-folder/sub/q.db", QueueOptions{}, &error));
    EXPECT_NE(error.find("/nonexistent-folder/sub/q.db"), std::string::npos) << error;
}

TEST(SampleQueueRows, ClaimedRowIsRefusedUnlessEveryTextIsOneAWorkerWrites) {
    const std::string md5 = TestMd5(0xabcdef);
    const std::vector<std::string> types = {"exe", "c-d"};
    struct Case {
        const char* what;
        QueueId id;
        std::string path, extension;
        bool refused;
    } cases[] = {
        {"typed", {md5, "exe"}, "/s/x.exe", "exe", false},
        {"untyped submission", {md5, ""}, "/s/x", "", false},
        {"type with a dash", {md5, "c-d"}, "/s/x.c-d", "c-d", false},
        {"carried, no path", {md5, "exe"}, "", "exe", false},
        {"upper-case digest", {ToUpperHex(md5), "exe"}, "/s/x.exe", "exe", true},
        {"short digest", {md5.substr(1), "exe"}, "/s/x.exe", "exe", true},
        {"digest with a line", {md5 + "\nforged", "exe"}, "/s/x.exe", "exe", true},
        {"digest as a path", {"../../../../../../etc/passwd/xx", "exe"}, "/s/x.exe", "exe", true},
        {"type not claimed", {md5, "dll"}, "/s/x.exe", "exe", true},
        {"type of another case", {md5, "EXE"}, "/s/x.exe", "exe", true},
        {"type as a path", {md5, "exe/../../x"}, "/s/x.exe", "exe", true},
        {"type with an escape", {md5, "exe\x1b[2J"}, "/s/x.exe", "exe", true},
        {"path with a line", {md5, "exe"}, "/s/x\n2026/12/14 - 10:00:00 | forged", "exe", true},
        {"extension as a path", {md5, "exe"}, "/s/x.exe", "exe/../../../x", true},
        {"extension with a tab", {md5, "exe"}, "/s/x.exe", "ex\te", true},
    };
    for (const Case& c : cases) {
        Lease lease;
        lease.id = c.id;
        lease.path = c.path;
        lease.extension = c.extension;
        const std::string refusal = ClaimedRowRefusal(lease, types);
        EXPECT_EQ(!refusal.empty(), c.refused) << c.what << ": " << refusal;
        // A fixed text: nothing of the row reaches the failure column or the log through it.
        EXPECT_FALSE(HasControlCharacters(refusal)) << c.what;
        EXPECT_EQ(refusal.find("forged"), std::string::npos) << c.what;
    }
}

TEST(SqliteQueue, DatabaseFileIsTheUsersOrItsFoldersGroupsAndNeverEveryones) {
    // A group other than the primary one that this user may give files to: any for root, else one of
    // the user's supplementary groups.
    std::optional<gid_t> otherGroup;
    if (::geteuid() == 0) {
        otherGroup = 54321;
    } else {
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n && !otherGroup; ++i)
            if (groups[i] != ::getegid()) otherGroup = groups[i];
    }
    struct Case {
        const char* what;
        mode_t umask;
        bool folderOfOtherGroup;
        std::optional<mode_t> existing;  // the operator's file, made before the queue opens it
        mode_t expected;
    } cases[] = {
        {"new, no umask", 0, false, std::nullopt, 0600},
        {"new, usual umask", 022, false, std::nullopt, 0600},
        {"new in a shared group's folder", 022, true, std::nullopt, 0660},
        {"new in a shared group's folder, no umask", 0, true, std::nullopt, 0660},
        {"existing, widened by the operator", 022, false, 0644, 0644},
        {"existing, narrowed by the operator", 0, true, 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folderOfOtherGroup && !otherGroup) {
            std::printf("skipped (no other group to give the folder to): %s\n", c.what);
            continue;
        }
        sandock::test::TempDir dir("sandock-queue");
        const std::string file = dir.path() + "queue.db";
        if (c.folderOfOtherGroup) {
            ASSERT_EQ(::chown(dir.path().c_str(), static_cast<uid_t>(-1), *otherGroup), 0);
        }
        if (c.existing) {
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, *c.existing), 0);
            ::close(fd);
        }
        const mode_t saved = ::umask(c.umask);
        std::string error;
        auto q = OpenSampleQueue("sqlite:" + file, QueueOptions{}, &error);
        ::umask(saved);
        ASSERT_TRUE(q) << error;
        std::vector<EnqueueResult> results;
        ASSERT_TRUE(q->Enqueue({TestItem(1)}, &results, &error)) << error;
        // While the queue is open its write-ahead log and shared memory lie beside it.
        for (const std::string& name : {file, file + "-wal", file + "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, c.expected) << name;
            if (c.folderOfOtherGroup && !c.existing) {
                EXPECT_EQ(st.st_gid, *otherGroup) << name;
            }
        }
    }
}

// Looking at a path that holds no queue says so and leaves the path as it was: nothing is made there.
TEST(SqliteQueue, CommandsOnAPathWithoutAQueueSayNoSuchQueueAndMakeNothing) {
    sandock::test::TempDir dir("sandock-queue");
    ASSERT_TRUE(sandock::test::WriteFile(dir.path() + "empty.db", ""));
    ASSERT_TRUE(sandock::test::WriteFile(dir.path() + "notes.txt", "not a database, and never one"));
    struct Case {
        std::string file;
        bool existed;
        const char* says;
    } cases[] = {
        {dir.path() + "mistyped.db", false, kNoSuchQueue},
        {dir.path() + "empty.db", true, kNoSuchQueue},
        {dir.path() + "notes.txt", true, "cannot be used"},
    };
    auto run = [](auto command, const std::string& queueText, const QueueCommandArgs& args) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        const int status = command(queueText, args, out, out);
        std::fclose(out);
        std::string printed(text, size);
        std::free(text);
        return std::make_pair(status, printed);
    };
    auto submitStatus = [](const std::string& queueText, const QueueCommandArgs&, std::FILE* out,
                           std::FILE* err) {
        std::vector<std::string> args{"sandock-submit", queueText, "--status"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return SubmitMain(static_cast<int>(argv.size()), argv.data(), out, err);
    };
    using Command = std::function<int(const std::string&, const QueueCommandArgs&, std::FILE*, std::FILE*)>;
    const std::pair<const char*, Command> commands[] = {
        {"status", StatusCommand},
        {"retry", [](auto& q, auto&, auto* o, auto* e) { return RetryCommand(q, {TestMd5(1)}, o, e); }},
        {"forget", [](auto& q, auto&, auto* o, auto* e) { return ForgetCommand(q, {TestMd5(1)}, o, e); }},
        {"sandock-submit --status", submitStatus},
    };
    for (const Case& c : cases) {
        const std::string before = c.existed ? sandock::test::ReadFile(c.file) : "";
        for (const auto& [name, command] : commands) {
            SCOPED_TRACE(c.file + " " + name);
            auto [status, printed] = run(command, "sqlite:" + c.file, {});
            EXPECT_EQ(status, 2);
            EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
            EXPECT_EQ(sandock::test::FileExists(c.file), c.existed);
            if (c.existed) {
                EXPECT_EQ(sandock::test::ReadFile(c.file), before);
            }
            EXPECT_FALSE(sandock::test::FileExists(c.file + "-wal"));
        }
    }
    // init makes it; then status reads it.
    EXPECT_EQ(run(InitCommand, "sqlite:" + dir.path() + "mistyped.db", {}).first, 0);
    EXPECT_EQ(run(StatusCommand, "sqlite:" + dir.path() + "mistyped.db", {}).first, 0);
}

// A queue of version 1 (before the operator's columns) is upgraded when it is opened, its rows kept.
TEST(SqliteQueue, VersionOneIsUpgradedWithItsRows) {
    sandock::test::TempDir dir("sandock-queue");
    const std::string file = dir.path() + "queue.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string v1 = std::string("CREATE TABLE samples (") + kQueueSchemaColumns +
                           "); CREATE TABLE queue_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO queue_meta VALUES ('schema', '1'), ('seq', '2');"
                           "INSERT INTO samples (md5, sample_type, path, extension, state, enqueued_ms, seq, "
                           "failure) VALUES ('" +
                           TestMd5(1) + "', 'exe', '/s/1', 'exe', 'failed', 1, 1, 'no ready marker'), ('" +
                           TestMd5(2) + "', 'exe', '/s/2', 'exe', 'queued', 2, 2, '')";
    ASSERT_EQ(sqlite3_exec(db, v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    QueueOptions options;
    options.owner = "a";
    options.mustExist = true;
    std::string error;
    auto q = OpenSampleQueue("sqlite:" + file, options, &error);
    ASSERT_TRUE(q) << error;
    QueueOverview o;
    ASSERT_TRUE(q->Overview(&o, &error)) << error;
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(o.queued, 1);
    std::vector<SampleRow> rows;
    ASSERT_TRUE(q->Retry(TestMd5(1), std::nullopt, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].changed);
    ClaimResult claim;
    ASSERT_EQ(q->Claim({"exe"}, &claim, &error), QueueStatus::Ok) << error;
    ASSERT_TRUE(claim.lease);
    std::vector<Holding> holdings;
    ASSERT_TRUE(q->Holdings(&holdings, &error)) << error;
    ASSERT_EQ(holdings.size(), 1u);
    EXPECT_GE(holdings[0].ageMs, 0);
    q.reset();
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM queue_meta WHERE key = 'schema'", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
              std::to_string(kQueueSchemaVersion));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
}  // namespace sandock::queue::test
