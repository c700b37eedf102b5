// The sample queue in an SQLite database on a local disk shared by the workers of one host. WAL keeps
// readers off the writers' backs; synchronous=FULL makes a committed claim or completion survive a power
// cut; a killed writer leaves its transaction uncommitted and its locks released by the kernel.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sandock/io_result.h"
#include "sandock/queue/sample_queue.h"

namespace sandock::queue {

namespace {

// Milliseconds since 1970 on the database's clock, within one statement always the same.
constexpr const char* kNowMs = "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";

// One prepared statement, finalized at the end of its scope.
class Statement {
  public:
    // A failed prepare is not reported here; the error code is kept so that the first Step returns
    // it, and the callers check only Step's result.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        prepared_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK;
        if (!prepared_) rc_ = sqlite3_errcode(db);
    }
    // sqlite3_finalize on a null statement, left by a failed prepare, is a harmless no-op, so
    // every Statement can be destroyed the same way.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return prepared_; }
    Statement& Bind(const std::string& text) {
        // Parameters are numbered from 1 in the order Bind is called, so the calls must follow the
        // order of the ?s in the SQL. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary
        // argument may end right after the call.
        sqlite3_bind_text(stmt_, ++index_, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int64_t value) {
        sqlite3_bind_int64(stmt_, ++index_, value);
        return *this;
    }
    // Binds the types in order, one for each ? that TypeFilter wrote, after whatever was bound
    // before.
    Statement& BindAll(const std::vector<std::string>& texts) {
        for (const std::string& t : texts) Bind(t);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        if (!ok()) return rc_;
        rc_ = sqlite3_step(stmt_);
        return rc_;
    }
    // A NULL column gives an empty string. The length is taken from sqlite3_column_bytes after the
    // text call, so the copy stops at the stored length, not at the first NUL.
    std::string Text(int column) const {
        const unsigned char* t = sqlite3_column_text(stmt_, column);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    // A NULL column reads as 0.
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    // The connection's latest error message, so it must be read before another call on the same
    // connection replaces it.
    std::string Error() const { return sqlite3_errmsg(db_); }

  private:
    sqlite3* db_;
    // Stays null when prepare fails.
    sqlite3_stmt* stmt_ = nullptr;
    bool prepared_ = false;
    // Last result of prepare or step, returned by Step when the statement never prepared.
    int rc_ = SQLITE_OK;
    // Count of bound parameters; the next Bind uses index_ + 1.
    int index_ = 0;
};

// "(sample_type IN (?,?) OR sample_type = '')", or for no types only the untyped rows.
std::string TypeFilter(const std::vector<std::string>& types, bool withUntyped) {
    // One ? per type, e.g. {"pe","doc"} gives "?,?" and, with withUntyped, "(sample_type IN (?,?)
    // OR sample_type = '')". The caller must bind the types in this order.
    std::string in;
    for (size_t i = 0; i < types.size(); ++i) in += i ? ",?" : "?";
    std::string filter = "(sample_type IN (" + in + ")";
    if (withUntyped) filter += " OR sample_type = ''";
    return filter + ")";
}

// Makes a missing database file before SQLite opens it, so that the queue never lies open to every user
// of the host (each row is another worker's input): 0600, or 0660 where the folder belongs to a group
// other than the user's primary group, the way the workers of one host share a queue under several
// users. SQLite gives the -wal and -shm files the permissions of the database file. An existing file
// keeps what the operator gave it.
IoStatus CreateDatabaseFile(const std::string& path) {
    // An in-memory database has no file to prepare.
    if (path == ":memory:") return {};
    // O_EXCL means only a file made by this call gets its mode set here. O_NOFOLLOW refuses a
    // symbolic link at the path. 0600 is only the start, before the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file that already exists is left alone and counts as success.
    if (fd < 0) return errno == EEXIST ? IoStatus() : IoStatus::Errno("create");
    const size_t slash = path.rfind('/');
    // "q.db" gives ".", "/q.db" gives "/", and "/var/lib/q.db" gives "/var/lib".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    mode_t mode = 0600;
    struct stat folderStat {
    }, fileStat{};
    // The group is only looked at when the folder's group differs from the effective group;
    // otherwise the mode stays 0600.
    if (::stat(folder.c_str(), &folderStat) == 0 && folderStat.st_gid != ::getegid() &&
        ::fstat(fd, &fileStat) == 0) {
        // Without the setgid bit on the folder the file got the user's group: given the folder's instead
        // where the user belongs to it, else it stays the user's alone.
        if (fileStat.st_gid == folderStat.st_gid ||
            ::fchown(fd, static_cast<uid_t>(-1), folderStat.st_gid) == 0)
            mode = 0660;
    }
    // Exactly this mode, whatever the umask took away.
    if (::fchmod(fd, mode) != 0) {
        // Taken before close and unlink, which could change errno.
        const IoStatus failed = IoStatus::Errno("chmod");
        ::close(fd);
        (void)::unlink(path.c_str());  // made just now and empty; a leftover would be opened as it is
        return failed;
    }
    // A failed close is reported, but the file stays in place.
    if (::close(fd) != 0) return IoStatus::Errno("close");
    return {};
}

// sandock-web's tables (version 2): API tokens, kept as the SHA-256 of their text only, and which token
// submitted which sample (for its webhook), and the webhook calls made or given up (one per analysis end)
// so that a restarted server calls nobody twice. Made with the schema where missing; the version is
// raised by the upgrade of the operator's columns.
const std::string kSqliteWebSchema =
    "CREATE TABLE IF NOT EXISTS api_tokens (name TEXT PRIMARY KEY, scopes TEXT NOT NULL, "
    "sha256 TEXT NOT NULL UNIQUE, created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL DEFAULT 0, "
    "last_used_ms INTEGER NOT NULL DEFAULT 0, revoked_ms INTEGER NOT NULL DEFAULT 0, "
    "webhook_url TEXT NOT NULL DEFAULT '', webhook_secret TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS api_submissions (md5 TEXT NOT NULL, token TEXT NOT NULL, "
    "submitted_ms INTEGER NOT NULL, PRIMARY KEY (md5, token));"
    "CREATE TABLE IF NOT EXISTS api_deliveries (md5 TEXT NOT NULL, sample_type TEXT NOT NULL, "
    "token TEXT NOT NULL, finished_ms INTEGER NOT NULL, outcome TEXT NOT NULL, noted_ms INTEGER NOT NULL, "
    "PRIMARY KEY (md5, sample_type, token, finished_ms));";

// The queue over one SQLite connection. Each call that writes several statements runs them in one
// BEGIN IMMEDIATE transaction and rolls back on any error. The single-row lease updates go through
// Fenced and commit on their own. Open must succeed before any other call.
class SqliteQueue : public SampleQueue {
  public:
    // Does no I/O; Open does the work.
    SqliteQueue(std::string path, QueueOptions options)
        : path_(std::move(path)), options_(std::move(options)) {}
    // sqlite3_close on a null handle does nothing. Every Statement is a local, so none is left
    // unfinalized here.
    ~SqliteQueue() override { sqlite3_close(db_); }

    bool Open(std::string* error, bool* noSuchQueue) {
        struct stat st {};
        // Gives a clean "no such queue" answer before SQLite reports its own open error.
        if (options_.mustExist && path_ != ":memory:" && ::stat(path_.c_str(), &st) != 0) {
            *noSuchQueue = true;
            *error = kNoSuchQueue;
            return false;
        }
        // The open below has no SQLITE_OPEN_CREATE, so the file must exist by then. Making it here
        // sets its permissions first.
        if (!options_.mustExist) {
            if (const IoStatus made = CreateDatabaseFile(path_); !made) {
                *error = made.cause();
                return false;
            }
        }
        // NOMUTEX: SQLite adds no locking of its own, so the connection must not be used by two
        // threads at once.
        int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            return false;
        }
        // Waits up to busyTimeoutMs for another process's lock instead of failing with SQLITE_BUSY
        // at once.
        sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
        if (options_.mustExist) {
            // Looked at before anything is written: a file that is not a queue stays as it is.
            Statement meta(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'queue_meta'");
            // DONE means no queue_meta table, so the file is not a queue.
            rc = meta.Step();
            if (rc == SQLITE_DONE) {
                *noSuchQueue = true;
                *error = kNoSuchQueue;
                return false;
            }
            if (rc != SQLITE_ROW) {
                *error = meta.Error();
                return false;
            }
        }
        // journal_mode answers with a row; the others with none.
        if (!Exec("PRAGMA journal_mode=WAL", error) || !Exec("PRAGMA synchronous=FULL", error)) return false;
        // Creating the schema inside one transaction means a second process opening the same new
        // file waits for the first, then finds the tables already made.
        if (!Begin(error)) return false;
        const std::string schema =
            std::string("CREATE TABLE IF NOT EXISTS samples (") + kQueueSchemaColumns +
            ");"
            "CREATE INDEX IF NOT EXISTS samples_claim ON samples "
            "(state, priority DESC, enqueued_ms, seq);"
            "CREATE TABLE IF NOT EXISTS queue_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            // A new queue starts at version 1 and is upgraded below like any other.
            "INSERT OR IGNORE INTO queue_meta VALUES ('schema', '1');"
            "INSERT OR IGNORE INTO queue_meta VALUES ('seq', '0');" +
            kSqliteWebSchema;
        // sqlite3_exec runs the statements in order and stops at the first that fails.
        char* message = nullptr;
        if (sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            *error = message ? message : "schema could not be made";
            sqlite3_free(message);
            Rollback();
            return false;
        }
        // A missing row leaves this empty, which then fails the version check below.
        std::string stored;
        {
            Statement version(db_, "SELECT value FROM queue_meta WHERE key = 'schema'");
            if (version.Step() == SQLITE_ROW) stored = version.Text(0);
        }
        // A new queue, or a version-1 queue, is upgraded in this transaction. The current version
        // needs nothing. Any other version is refused and rolled back. AddOperatorColumns rolls
        // back on its own failures.
        if (stored == "1") {
            if (!AddOperatorColumns(error)) return false;
        } else if (stored != std::to_string(kQueueSchemaVersion)) {
            *error = "the database holds schema version " + stored + ", this program knows version " +
                     std::to_string(kQueueSchemaVersion) + " (install the newer Sandock)";
            Rollback();
            return false;
        }
        // Commit rolls back when it fails.
        return Commit(error);
    }

    // Version 1 to 2 (and a new queue): the operator's columns, then the version, in the open
    // transaction (sandock-web's tables of version 2 are made with the schema, when missing).
    bool AddOperatorColumns(std::string* error) {
        for (const auto& column : kQueueOperatorColumns) {
            Statement has(db_, "SELECT 1 FROM pragma_table_info('samples') WHERE name = ?");
            has.Bind(std::string(column[0]));
            const int rc = has.Step();
            if (rc == SQLITE_ROW) continue;
            if (rc != SQLITE_DONE) return Abort(has.Error(), error);
            // Name and declaration are pasted into the SQL, because DDL takes no parameters.
            if (!Exec(("ALTER TABLE samples ADD COLUMN " + std::string(column[0]) + " " + column[1]).c_str(),
                      error)) {
                Rollback();
                return false;
            }
        }
        Statement set(db_, "UPDATE queue_meta SET value = ? WHERE key = 'schema'");
        set.Bind(std::to_string(kQueueSchemaVersion));
        // The transaction is left open; Open commits it.
        if (set.Step() != SQLITE_DONE) return Abort(set.Error(), error);
        return true;
    }

    std::string Describe() const override { return "sqlite:" + path_; }

    // Every item gets a result, with untouched defaults for skipped ones. A refused item only
    // marks its own result, but any SQL error aborts the whole batch and rolls back the rows
    // already inserted.
    bool Enqueue(const std::vector<QueueItem>& items, std::vector<EnqueueResult>* results,
                 std::string* error) override {
        results->assign(items.size(), EnqueueResult{});
        if (!Begin(error)) return false;
        for (size_t i = 0; i < items.size(); ++i) {
            const QueueItem& item = items[i];
            EnqueueResult& r = (*results)[i];
            r.why = QueueItemRefusal(item);
            if (!r.why.empty()) continue;
            if (item.path.empty()) {
                r.why = "no sample path (this queue does not carry sample files)";
                continue;
            }
            // A typed item goes straight to the insert, whose conflict clause finds an existing
            // row.
            if (item.id.type.empty()) {
                // A submission by hand is known once its sample is known under any sample-type.
                Statement known(db_, "SELECT 1 FROM samples WHERE md5 = ? LIMIT 1");
                known.Bind(item.id.md5);
                int rc = known.Step();
                if (rc == SQLITE_ROW) {
                    r.outcome = EnqueueOutcome::Known;
                    continue;
                }
                if (rc != SQLITE_DONE) return Abort(known.Error(), error);
            }
            // The seq is the stored counter plus one, read in the same statement; e.g. stored 41
            // gives the row 42. finished_ms is now only for an alreadyDone item, else 0. On a
            // duplicate (md5, sample_type), DO NOTHING leaves the old row as it is.
            Statement insert(
                db_,
                std::string("INSERT INTO samples (md5, sample_type, path, extension, priority, "
                            "state, enqueued_ms, finished_ms, seq) VALUES (?, ?, ?, ?, ?, ?, ") +
                    kNowMs + ", CASE WHEN ? THEN " + kNowMs +
                    " ELSE 0 END, (SELECT CAST(value AS INTEGER) + 1 FROM queue_meta WHERE key = 'seq')) "
                    "ON CONFLICT (md5, sample_type) DO NOTHING");
            insert.Bind(item.id.md5)
                .Bind(item.id.type)
                .Bind(item.path)
                .Bind(item.extension)
                .Bind(item.priority);
            // The state fills the sixth ?, then the flag fills the CASE WHEN ?; a bool bound as
            // int64 is 1 or 0.
            insert.Bind(std::string(item.alreadyDone ? "done" : "queued")).Bind(int64_t{item.alreadyDone});
            if (insert.Step() != SQLITE_DONE) return Abort(insert.Error(), error);
            // sqlite3_changes counts the rows of the last insert on this connection: 1 for a new
            // row, 0 for a conflict.
            if (sqlite3_changes(db_) == 1) {
                r.outcome = EnqueueOutcome::Queued;
                // The counter is moved to the seq just used, e.g. 41 to 42, so the next insert
                // gets 43. A conflicting insert leaves the counter alone.
                Statement seq(db_,
                              "UPDATE queue_meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'seq'");
                if (seq.Step() != SQLITE_DONE) return Abort(seq.Error(), error);
                continue;
            }
            r.outcome = EnqueueOutcome::Known;
            // An existing row is marked done only while it is still queued and no new analysis was
            // asked for (again = 0). Claimed, failed and done rows keep their state.
            if (item.alreadyDone) {
                Statement done(db_,
                               std::string("UPDATE samples SET state = 'done', finished_ms = ") + kNowMs +
                                   " WHERE md5 = ? AND sample_type = ? AND state = 'queued' AND again = 0");
                done.Bind(item.id.md5).Bind(item.id.type);
                if (done.Step() != SQLITE_DONE) return Abort(done.Error(), error);
            }
        }
        return Commit(error);
    }

    // Only done or failed rows go back to queued, with their failures cleared. Queued or claimed
    // rows and unknown ids are passed over without error. Unlike Retry, this leaves again as it
    // was.
    bool Requeue(const std::vector<QueueId>& ids, std::string* error) override {
        if (!Begin(error)) return false;
        for (const QueueId& id : ids) {
            Statement s(db_,
                        "UPDATE samples SET state = 'queued', failures = 0, failure = '', finished_ms = 0 "
                        "WHERE md5 = ? AND sample_type = ? AND state IN ('done', 'failed')");
            s.Bind(id.md5).Bind(id.type);
            if (s.Step() != SQLITE_DONE) return Abort(s.Error(), error);
        }
        return Commit(error);
    }

    // In one transaction: give up expired leases that hit the failure limit, pick the best
    // claimable row, take it and commit. Given-up rows are returned even when nothing is claimed.
    QueueStatus Claim(const std::vector<std::string>& types, ClaimResult* result,
                      std::string* error) override {
        *result = ClaimResult{};
        if (!Begin(error)) return QueueStatus::Error;
        // Untyped rows can always be claimed, whatever types the worker asks for.
        const std::string filter = TypeFilter(types, true);
        {
            // Rows whose holders died once too often are given up before anything is claimed.
            Statement giveUp(db_,
                             std::string("UPDATE samples SET state = 'failed', failures = failures + 1, "
                                         "lease_owner = '', lease_expires_ms = 0, finished_ms = ") +
                                 kNowMs +
                                 ", failure = 'its worker ended during the analysis ' || (failures + 1) || "
                                 "' times (last: ' || lease_owner || ')' "
                                 "WHERE state = 'claimed' AND lease_expires_ms < " +
                                 kNowMs + " AND failures + 1 >= ? AND " + filter +
                                 " RETURNING md5, sample_type, path, failure");
            // maxFailures fills the first ?, then the types fill the filter, in the order of the
            // SQL.
            giveUp.Bind(int64_t{options_.maxFailures}).BindAll(types);
            int rc;
            while ((rc = giveUp.Step()) == SQLITE_ROW)
                result->givenUp.push_back(
                    GivenUp{{giveUp.Text(0), giveUp.Text(1)}, giveUp.Text(2), giveUp.Text(3)});
            if (rc != SQLITE_DONE) return AbortStatus(giveUp.Error(), error);
        }
        // Two queries that each walk the claim index in order (one OR over both states would sort the
        // whole table): the most urgent expired lease and the most urgent queued row; the better wins.
        struct Pick {
            std::string md5, type;
            int64_t priority = 0, enqueued = 0, seq = 0;
        };
        std::optional<Pick> best;
        // The expired lease is tried first, then the queued row.
        for (const std::string& where : {std::string("state = 'claimed' AND lease_expires_ms < ") + kNowMs,
                                         std::string("state = 'queued'")}) {
            Statement pick(db_, "SELECT md5, sample_type, priority, enqueued_ms, seq FROM samples WHERE " +
                                    where + " AND " + filter +
                                    " ORDER BY priority DESC, enqueued_ms, seq LIMIT 1");
            pick.BindAll(types);
            int rc = pick.Step();
            if (rc == SQLITE_DONE) continue;
            if (rc != SQLITE_ROW) return AbortStatus(pick.Error(), error);
            Pick p{pick.Text(0), pick.Text(1), pick.Int(2), pick.Int(3), pick.Int(4)};
            // Priority is negated so the higher one sorts first, then the earlier enqueued_ms,
            // then the lower seq. E.g. both priority 5: queued at 90 beats expired at 100. On a
            // full tie the strict < keeps the expired lease.
            if (!best || std::make_tuple(-p.priority, p.enqueued, p.seq) <
                             std::make_tuple(-best->priority, best->enqueued, best->seq))
                best = std::move(p);
        }
        // Nothing to claim: the commit still keeps any rows given up above, and the result is Ok
        // with no lease.
        if (!best) return Commit(error) ? QueueStatus::Ok : QueueStatus::Error;
        // failures grows by 1 only when an expired claim is taken over (state = 'claimed'
        // evaluates to 1), by 0 for a queued row. attempt grows, so the previous holder's fenced
        // calls no longer match and return Fenced. The IMMEDIATE transaction keeps other writers
        // from changing the picked row between the pick and this update.
        Statement take(db_, std::string("UPDATE samples SET failures = failures + (state = 'claimed'), "
                                        "state = 'claimed', attempt = attempt + 1, lease_owner = ?, "
                                        "claimed_ms = ") +
                                kNowMs + ", lease_expires_ms = " + kNowMs +
                                " + ? WHERE md5 = ? AND sample_type = ? "
                                "RETURNING md5, sample_type, path, extension, priority, attempt, failures");
        // leaseSeconds is widened to int64 before multiplying; 300 s adds 300000 ms to now.
        take.Bind(options_.owner)
            .Bind(int64_t{options_.leaseSeconds} * 1000)
            .Bind(best->md5)
            .Bind(best->type);
        // The picked row was read in this transaction, so anything but a row is treated as an
        // error.
        if (take.Step() != SQLITE_ROW) return AbortStatus(take.Error(), error);
        Lease lease;
        lease.id = {take.Text(0), take.Text(1)};
        lease.path = take.Text(2);
        lease.extension = take.Text(3);
        lease.priority = take.Int(4);
        lease.attempt = take.Int(5);
        lease.failures = take.Int(6);
        // Stepped to the end so the statement is finished before COMMIT.
        if (take.Step() != SQLITE_DONE) return AbortStatus(take.Error(), error);
        if (!Commit(error)) return QueueStatus::Error;
        // The lease is handed out only after the commit succeeded.
        result->lease = std::move(lease);
        return QueueStatus::Ok;
    }

    // Sets the expiry to now plus the lease length, not old expiry plus it. The value is bound
    // before the WHERE parameters, since its ? comes first.
    QueueStatus Heartbeat(const Lease& lease, std::string* error) override {
        return Fenced(std::string("UPDATE samples SET lease_expires_ms = ") + kNowMs + " + ?", lease, error,
                      {int64_t{options_.leaseSeconds} * 1000});
    }

    QueueStatus Complete(const Lease& lease, const std::vector<ResultFile>& results,
                         std::string* error) override {
        (void)results;  // filed in the results tree by the worker; this queue keeps no files
        // Clears again, so an analysis asked for during this run counts as done. attempt is kept.
        return Fenced(
            std::string(
                "UPDATE samples SET state = 'done', again = 0, lease_owner = '', lease_expires_ms = 0, "
                "finished_ms = ") +
                kNowMs,
            lease, error, {});
    }

    // One fenced UPDATE decides the new state. With maxFailures 3, failures 1 and retry true gives
    // failures 2 and back to queued. Failures 2 gives 3, so failed with final true. retry false
    // always gives failed. again stays 1 only when the row is queued again.
    QueueStatus Fail(const Lease& lease, const std::string& reason, bool retry, bool* final,
                     std::string* error) override {
        if (!Begin(error)) return QueueStatus::Error;
        Statement s(
            db_, std::string("UPDATE samples SET failures = failures + 1, failure = ?, lease_owner = '', "
                             "lease_expires_ms = 0, state = CASE WHEN ? AND failures + 1 < ? THEN 'queued' "
                             "ELSE 'failed' END, again = again AND ? AND failures + 1 < ?, "
                             "finished_ms = CASE WHEN ? AND failures + 1 < ? THEN 0 ELSE ") +
                     kNowMs +
                     " END WHERE md5 = ? AND sample_type = ? AND state = 'claimed' AND lease_owner = ? "
                     "AND attempt = ? RETURNING state");
        // The retry/maxFailures pair is bound three times, once for each of the state CASE, the
        // again term and the finished_ms CASE, in that order.
        s.Bind(reason).Bind(int64_t{retry}).Bind(int64_t{options_.maxFailures});
        s.Bind(int64_t{retry}).Bind(int64_t{options_.maxFailures});
        s.Bind(int64_t{retry}).Bind(int64_t{options_.maxFailures});
        s.Bind(lease.id.md5).Bind(lease.id.type).Bind(options_.owner).Bind(lease.attempt);
        int rc = s.Step();
        // No row came back, so the lease is no longer held. The empty transaction is committed and
        // the caller gets Fenced.
        if (rc == SQLITE_DONE) return Commit(error) ? QueueStatus::Fenced : QueueStatus::Error;
        if (rc != SQLITE_ROW) return AbortStatus(s.Error(), error);
        // final may be null when the caller does not want it.
        if (final) *final = s.Text(0) == "failed";
        if (s.Step() != SQLITE_DONE) return AbortStatus(s.Error(), error);
        return Commit(error) ? QueueStatus::Ok : QueueStatus::Error;
    }

    // Back to queued with failures and attempt kept; the next Claim raises attempt, which fences
    // this holder out.
    QueueStatus Release(const Lease& lease, std::string* error) override {
        return Fenced("UPDATE samples SET state = 'queued', lease_owner = '', lease_expires_ms = 0", lease,
                      error, {});
    }

    // Untyped rows are never counted. Empty types count every typed row, so the IN filter, which
    // would have no ?, is added only when types are given.
    bool Counts(const std::vector<std::string>& types, QueueCounts* counts, std::string* error) override {
        *counts = QueueCounts{};
        std::string sql = "SELECT state, COUNT(*) FROM samples WHERE sample_type <> ''";
        if (!types.empty()) sql += " AND " + TypeFilter(types, false);
        Statement s(db_, sql + " GROUP BY state");
        s.BindAll(types);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            counts->Set(s.Text(0), s.Int(1));
        }
        if (rc != SQLITE_DONE) {
            *error = s.Error();
            return false;
        }
        return true;
    }

    // The fifth column is ms left on the lease, negative once it has run out. The sixth is ms held
    // since the claim, or 0 when claimed_ms is unset. Leases ending last come first.
    bool Holdings(std::vector<Holding>* holdings, std::string* error) override {
        holdings->clear();
        Statement s(db_,
                    std::string("SELECT md5, sample_type, lease_owner, path, attempt, lease_expires_ms - ") +
                        kNowMs + ", CASE WHEN claimed_ms > 0 THEN " + kNowMs +
                        " - claimed_ms ELSE 0 END FROM samples WHERE state = 'claimed' ORDER BY "
                        "lease_expires_ms DESC");
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            holdings->push_back(
                Holding{{s.Text(0), s.Text(1)}, s.Text(2), s.Text(3), s.Int(4), s.Int(5), s.Int(6)});
        if (rc != SQLITE_DONE) {
            *error = s.Error();
            return false;
        }
        return true;
    }

    // Oldest finished first.
    bool Failures(std::vector<GivenUp>* failed, std::string* error) override {
        failed->clear();
        Statement s(db_,
                    "SELECT md5, sample_type, path, failure FROM samples WHERE state = 'failed' ORDER BY "
                    "finished_ms");
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            failed->push_back(GivenUp{{s.Text(0), s.Text(1)}, s.Text(2), s.Text(3)});
        if (rc != SQLITE_DONE) {
            *error = s.Error();
            return false;
        }
        return true;
    }

    // Untyped queued rows count as "untyped", expired claims as "lease_run_out", and the rest by
    // state. Untyped done rows are left out. GROUP BY 1 groups by the CASE result.
    bool Overview(QueueOverview* overview, std::string* error) override {
        *overview = QueueOverview{};
        // A typed submission's own row is no longer work once its analyses are queued.
        Statement s(db_, std::string("SELECT CASE WHEN sample_type = '' AND state = 'queued' THEN 'untyped' "
                                     "WHEN state = 'claimed' AND lease_expires_ms < ") +
                             kNowMs +
                             " THEN 'lease_run_out' ELSE state END, COUNT(*) FROM samples WHERE NOT "
                             "(sample_type = '' AND state = 'done') GROUP BY 1");
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) overview->Add(s.Text(0), s.Int(1));
        if (rc != SQLITE_DONE) {
            *error = s.Error();
            return false;
        }
        return true;
    }

    // Reads without a transaction; every row comes back with changed false.
    bool SampleRows(const std::string& md5, std::vector<SampleRow>* rows, std::string* error) override {
        rows->clear();
        Statement s(db_,
                    "SELECT sample_type, state, failure, lease_owner FROM samples WHERE md5 = ? ORDER BY "
                    "sample_type");
        s.Bind(md5);
        return ReadRows(md5, s, false, rows, error);
    }

    // Reading inside the transaction means RetryTakes decides on the same rows the updates then
    // change. RetryTakes sees whether a type was named and all rows of the md5.
    bool Retry(const std::string& md5, const std::optional<std::string>& type, std::vector<SampleRow>* rows,
               std::string* error) override {
        rows->clear();
        if (!Begin(error)) return false;
        {
            Statement s(
                db_,
                std::string("SELECT sample_type, state, failure, lease_owner FROM samples WHERE md5 = ?") +
                    (type ? " AND sample_type = ?" : "") + " ORDER BY sample_type");
            s.Bind(md5);
            if (type) s.Bind(*type);
            if (!ReadRows(md5, s, false, rows, error)) {
                Rollback();
                return false;
            }
        }
        for (SampleRow& row : *rows) {
            row.changed = RetryTakes(row, type.has_value(), *rows);
            if (!row.changed) continue;
            // Unlike Requeue, this sets again = 1, which AnalysisRequested reports to the holder
            // and Complete clears. The state guard limits the update to done or failed rows.
            Statement put(db_,
                          "UPDATE samples SET state = 'queued', again = 1, failures = 0, failure = '', "
                          "finished_ms = 0, lease_owner = '', lease_expires_ms = 0 WHERE md5 = ? AND "
                          "sample_type = ? AND state IN ('done', 'failed')");
            put.Bind(md5).Bind(row.id.type);
            if (put.Step() != SQLITE_DONE) return Abort(put.Error(), error);
        }
        return Commit(error);
    }

    // Deletes every row of the md5, claimed ones included, so a holder's later fenced calls find
    // no row and get Fenced.
    bool Forget(const std::string& md5, std::vector<SampleRow>* rows, std::string* error) override {
        rows->clear();
        if (!Begin(error)) return false;
        {
            Statement s(
                db_, "DELETE FROM samples WHERE md5 = ? RETURNING sample_type, state, failure, lease_owner");
            s.Bind(md5);
            if (!ReadRows(md5, s, true, rows, error)) {
                Rollback();
                return false;
            }
        }
        // The order of RETURNING rows is not fixed, so they are sorted by type.
        std::sort(rows->begin(), rows->end(),
                  [](const SampleRow& a, const SampleRow& b) { return a.id.type < b.id.type; });
        return Commit(error);
    }

    // Fenced when the lease is no longer held, with requested left untouched. This is a single
    // read outside any transaction.
    QueueStatus AnalysisRequested(const Lease& lease, bool* requested, std::string* error) override {
        Statement s(db_,
                    "SELECT again FROM samples WHERE md5 = ? AND sample_type = ? AND state = 'claimed' AND "
                    "lease_owner = ? AND attempt = ?");
        s.Bind(lease.id.md5).Bind(lease.id.type).Bind(options_.owner).Bind(lease.attempt);
        const int rc = s.Step();
        if (rc == SQLITE_DONE) return QueueStatus::Fenced;
        if (rc != SQLITE_ROW) {
            *error = s.Error();
            return QueueStatus::Error;
        }
        *requested = s.Int(0) != 0;
        return QueueStatus::Ok;
    }

    // Polls at most once a second. With maxMs 2500 it checks, waits 1000, checks, waits 1000,
    // checks, waits 500, checks, and returns false. With maxMs 0 or less it checks once.
    bool WaitForWork(const std::vector<std::string>& types, int maxMs, const Waiter& wait) override {
        int left = maxMs;
        while (true) {
            Statement s(db_,
                        std::string("SELECT 1 FROM samples WHERE (state = 'queued' OR (state = 'claimed' AND "
                                    "lease_expires_ms < ") +
                            kNowMs + ")) AND " + TypeFilter(types, true) + " LIMIT 1");
            s.BindAll(types);
            // A database that cannot be read now is looked at again; the caller's claim reports it.
            if (s.Step() == SQLITE_ROW) return true;
            if (left <= 0) return false;
            int step = std::min(left, 1000);
            wait(-1, step);
            left -= step;
        }
    }

  private:
    // Prefers sqlite3_exec's own message, freed with sqlite3_free, over the connection's.
    bool Exec(const char* sql, std::string* error) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        *error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    // IMMEDIATE: the write lock is taken at the start, so a transaction never has to give up half-way
    // because another writer came first (the busy timeout covers the wait).
    bool Begin(std::string* error) { return Exec("BEGIN IMMEDIATE", error); }
    // A failed COMMIT is rolled back so the connection is not left inside a transaction; error
    // keeps the COMMIT message.
    bool Commit(std::string* error) {
        if (Exec("COMMIT", error)) return true;
        Rollback();
        return false;
    }
    void Rollback() {
        // Fails only when no transaction is open, which is what it is for.
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // cause must be read from the Statement before this call, since the rollback can replace the
    // connection's message.
    bool Abort(const std::string& cause, std::string* error) {
        *error = cause;
        Rollback();
        return false;
    }
    QueueStatus AbortStatus(const std::string& cause, std::string* error) {
        Abort(cause, error);
        return QueueStatus::Error;
    }
    // Rows of (sample_type, state, failure, lease_owner) of md5 as SampleRows.
    bool ReadRows(const std::string& md5, Statement& s, bool changed, std::vector<SampleRow>* rows,
                  std::string* error) {
        // s must already be bound. Its rows must give the columns in the order sample_type, state,
        // failure, lease_owner.
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            SampleRow row;
            row.id = {md5, s.Text(0)};
            // A state name that is not known reads as Failed.
            row.state = QueueStateFromName(s.Text(1)).value_or(QueueState::Failed);
            row.failure = s.Text(2);
            row.owner = s.Text(3);
            row.changed = changed;
            rows->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            *error = s.Error();
            return false;
        }
        return true;
    }

    // Runs an update of one row fenced by owner and attempt: Ok when it changed the row, Fenced when the
    // lease is no longer held.
    QueueStatus Fenced(const std::string& update, const Lease& lease, std::string* error,
                       const std::vector<int64_t>& values) {
        // update must end where a WHERE can follow. values are bound first, as their ?s come
        // before the WHERE. The single statement commits on its own outside a transaction.
        Statement s(db_, update +
                             " WHERE md5 = ? AND sample_type = ? AND state = 'claimed' AND lease_owner = ? "
                             "AND attempt = ?");
        for (int64_t v : values) s.Bind(v);
        s.Bind(lease.id.md5).Bind(lease.id.type).Bind(options_.owner).Bind(lease.attempt);
        if (s.Step() != SQLITE_DONE) {
            *error = s.Error();
            return QueueStatus::Error;
        }
        // Ok only when exactly one row matched owner and attempt.
        return sqlite3_changes(db_) == 1 ? QueueStatus::Ok : QueueStatus::Fenced;
    }

    std::string path_;
    // options_.owner is written as lease_owner and used to fence every lease call.
    QueueOptions options_;
    // Null until Open.
    sqlite3* db_ = nullptr;
};

}  // namespace

// Returns null on any Open failure, with the path put in front of the message; the half-opened
// queue is destroyed, which closes its handle.
std::unique_ptr<SampleQueue> OpenSqliteQueue(const std::string& path, const QueueOptions& options,
                                             std::string* error, bool* noSuchQueue) {
    auto queue = std::make_unique<SqliteQueue>(path, options);
    if (!queue->Open(error, noSuchQueue)) {
        *error = path + ": " + *error;
        return nullptr;
    }
    return queue;
}

}  // namespace sandock::queue
