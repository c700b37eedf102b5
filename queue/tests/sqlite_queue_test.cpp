// The SQLite queue: the back-end-neutral contract, and what only a file database has to prove.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "sample_queue_suite.h"
#include "token_store_suite.h"
#include "sandock/text.h"
#include "test_support.h"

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

}  // namespace
}  // namespace sandock::queue::test
