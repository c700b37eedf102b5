// The sample queue on a PostgreSQL server shared by the workers of many hosts. Claims take the most
// urgent row with FOR UPDATE SKIP LOCKED, so concurrent workers never wait on each other's row; every
// time is the server's (statement_timestamp), so hosts whose clocks disagree agree on leases. Sample
// bytes travel through the database, and Complete stores the analysis's result files in the same
// transaction that marks it done, for sandock-collect to gather into the central results tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sandock/fs.h"
#include "sandock/pgqueue/connection.h"
#include "sandock/pgqueue/result_limits.h"
#include "sandock/pgqueue/schema.h"
#include "sandock/worker/sample_queue.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

// The build fails if the pgqueue schema version and the worker's queue schema version differ.
static_assert(pgqueue::kSchemaVersion == kQueueSchemaVersion, "one schema version for every back-end");

using pgqueue::Param;
using pgqueue::Result;

// This is spliced into statements as SQL text, not bound as a parameter, so each use is evaluated
// by the server inside the statement.
const std::string kNow = pgqueue::kServerNowMs;

// The longest sample carried through the database.
constexpr int64_t kMaxSampleBytes = int64_t{512} << 20;
// A statement (an upload of a large result over a slow link included) ends with an error after this.
constexpr int kStatementTimeoutMs = 10 * 60 * 1000;
// Idle workers look for expired leases this often even when no notification comes.
constexpr int kSlowPollMs = 5000;

// A text[] literal for "= ANY($n::text[])".
std::string TextArray(const std::vector<std::string>& items) {
    // Each element is double-quoted, with a backslash before every '"' and '\'. For example, {a"b,
    // c} gives {"a\"b","c"}. An empty list gives "{}", which matches nothing, so filters built
    // with it only admit rows with an empty sample_type.
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// Reads a whole regular file (never through a link) of at most limit bytes.
bool ReadRegularFile(const std::string& path, int64_t limit, std::string* bytes, std::string* error) {
    // O_NOFOLLOW makes the open fail when the last path component is a link, and fstat checks the
    // descriptor that was actually opened, so the checks and the read concern the same file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return false;
    }
    // This first check rejects oversized files before reading. The check inside the loop still
    // applies, because the file can grow while it is read.
    if (st.st_size > limit) {
        *error = "larger than " + std::to_string(limit) + " bytes";
        ::close(fd);
        return false;
    }
    bytes->clear();
    bytes->reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buf, static_cast<size_t>(n));
        if (static_cast<int64_t>(bytes->size()) > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The host part of an owner text (host + ":" + pid + ":" + profile).
std::string HostOfOwner(const std::string& owner) {
    // For example, "h1:42:p" gives "h1", and a text without a colon is returned whole.
    size_t colon = owner.find(':');
    return colon == std::string::npos ? owner : owner.substr(0, colon);
}

class PostgresqlQueue : public SampleQueue {
  public:
    // The hook runs on every connect. It resets listening_ because LISTEN belongs to a session,
    // applies the busy and statement timeouts, and ensures the schema only until it has succeeded
    // once. A schema failure keeps its text for Open.
    PostgresqlQueue(pgqueue::ConnectionTarget target, QueueOptions options)
        : options_(std::move(options)), conn_(std::move(target), {}) {
        conn_.SetOnConnect([this](pgqueue::Connection& c) {
            listening_ = false;
            if (!pgqueue::ConfigureSession(c, options_.busyTimeoutMs, kStatementTimeoutMs)) return false;
            if (schemaReady_) return true;
            schemaError_.clear();
            schemaReady_ = pgqueue::EnsureSchema(c, kQueueSchemaVersion, &schemaError_);
            return schemaReady_;
        });
    }

    // False when the address cannot be used. A server that does not answer now (down, starting or
    // stopping) is not the address's fault: the queue is opened, and its first statements wait for it.
    bool Open(std::string* error) {
        // If the first connect failed, a recorded schema error rules out the address outright.
        if (conn_.TryConnect(error)) return true;
        if (!schemaError_.empty()) {
            *error = schemaError_;
            return false;
        }
        // With libpq's ping, no response or a refusal to accept connections means a server that
        // may come up later, so the queue is opened. A bad connection string or a server that
        // answered although the connect failed makes Open return false.
        const PGPing ping = PQping(conn_.target().conninfo.c_str());
        return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
    }

    std::string Describe() const override { return "postgresql://" + conn_.target().display; }

    bool Enqueue(const std::vector<QueueItem>& items, std::vector<EnqueueResult>* results,
                 std::string* error) override {
        // There is one result per item, in item order. The whole batch is one transaction, so a
        // database error undoes every item, while a per-item refusal only sets that item's why and
        // moves on.
        results->assign(items.size(), EnqueueResult{});
        bool anyQueued = false;
        bool ok = pgqueue::InTransaction(
            conn_,
            [&] {
                for (size_t i = 0; i < items.size(); ++i) {
                    const QueueItem& item = items[i];
                    EnqueueResult& r = (*results)[i];
                    r = EnqueueResult{};
                    r.why = QueueItemRefusal(item);
                    if (!r.why.empty()) continue;
                    // Items marked already done may carry neither a path nor content.
                    if (item.path.empty() && item.content.empty() && !item.alreadyDone) {
                        r.why = "neither a sample path nor the sample's bytes";
                        continue;
                    }
                    // An empty sample type marks a submission by hand.
                    if (item.id.type.empty()) {
                        // A submission by hand is known once its sample is known under any sample-type.
                        Result known = conn_.Exec("SELECT 1 FROM samples WHERE md5 = $1 LIMIT 1",
                                                  {Param::Text(item.id.md5)});
                        if (!known.ok()) return false;
                        if (known.rows() > 0) {
                            r.outcome = EnqueueOutcome::Known;
                            continue;
                        }
                    }
                    std::string carried = item.content;
                    if (carried.empty() && !item.path.empty() && !item.alreadyDone) {
                        // A sample named by its path is carried too, read here on the feeding host,
                        // once per MD5: the other hosts cannot see this host's files.
                        Result known = conn_.Exec("SELECT 1 FROM sample_content WHERE md5 = $1",
                                                  {Param::Text(item.id.md5)});
                        if (!known.ok()) return false;
                        // Unreadable here: only the path is stored (a worker on this host still finds it).
                        std::string why;
                        // The file is read only when the queue holds no bytes for this MD5 yet. A
                        // read failure leaves carried empty, so only the path is stored.
                        if (known.rows() == 0 && !ReadRegularFile(item.path, kMaxSampleBytes, &carried, &why))
                            carried.clear();
                    }
                    if (!carried.empty()) {
                        if (static_cast<int64_t>(carried.size()) > kMaxSampleBytes) {
                            r.why = "the sample is larger than " + std::to_string(kMaxSampleBytes) +
                                    " bytes, too large to carry through the queue";
                            continue;
                        }
                        // Bytes are stored only if they hash to the item's MD5, so a row's content
                        // always matches the MD5 it is stored under.
                        if (Md5OfBytes(carried) != item.id.md5) {
                            r.why = "the sample's bytes do not match its MD5 " + item.id.md5;
                            continue;
                        }
                        if (!conn_
                                 .Exec("INSERT INTO sample_content (md5, bytes) VALUES ($1, $2) "
                                       "ON CONFLICT (md5) DO NOTHING",
                                       {Param::Text(item.id.md5), Param::Bytes(carried)})
                                 .ok())
                            return false;
                    }
                    // seq comes from a sequence and breaks ties between rows enqueued in the same
                    // millisecond in Claim's ordering. On conflict, an existing row is left
                    // untouched and affects no rows.
                    Result insert = conn_.Exec(
                        "INSERT INTO samples (md5, sample_type, path, extension, priority, state, "
                        "enqueued_ms, "
                        "finished_ms, seq) VALUES ($1, $2, $3, $4, $5, $6, " +
                            kNow + ", CASE WHEN $7 THEN " + kNow +
                            " ELSE 0 END, nextval('samples_seq')) ON CONFLICT (md5, sample_type) DO NOTHING",
                        {Param::Text(item.id.md5), Param::Text(item.id.type), Param::Text(item.path),
                         Param::Text(item.extension), Param::Int(item.priority),
                         Param::Text(item.alreadyDone ? "done" : "queued"),
                         Param::Text(item.alreadyDone ? "true" : "false")});
                    if (!insert.ok()) return false;
                    // One affected row means the row is new. Only new rows that are not already
                    // done count toward the notification.
                    if (insert.affected() == 1) {
                        r.outcome = EnqueueOutcome::Queued;
                        anyQueued = anyQueued || !item.alreadyDone;
                        continue;
                    }
                    r.outcome = EnqueueOutcome::Known;
                    // An already-done item turns an existing queued row done. A claimed, done or
                    // failed row is left as it is.
                    if (item.alreadyDone &&
                        !conn_
                             .Exec("UPDATE samples SET state = 'done', finished_ms = " + kNow +
                                       " WHERE md5 = $1 AND sample_type = $2 AND state = 'queued'",
                                   {Param::Text(item.id.md5), Param::Text(item.id.type)})
                             .ok())
                        return false;
                }
                // The notification is sent only when some new work was queued, inside the same
                // transaction.
                return !anyQueued || Notify(pgqueue::kWorkChannel);
            },
            error);
        return ok;
    }

    // Only done or failed rows are reset, with failures cleared. Queued and claimed rows are
    // untouched, and the notification is sent even if nothing matched.
    bool Requeue(const std::vector<QueueId>& ids, std::string* error) override {
        return pgqueue::InTransaction(
            conn_,
            [&] {
                for (const QueueId& id : ids) {
                    if (!conn_
                             .Exec(
                                 "UPDATE samples SET state = 'queued', failures = 0, failure = '', "
                                 "finished_ms = 0 WHERE md5 = $1 AND sample_type = $2 AND state IN ('done', "
                                 "'failed')",
                                 {Param::Text(id.md5), Param::Text(id.type)})
                             .ok())
                        return false;
                }
                return Notify(pgqueue::kWorkChannel);
            },
            error);
    }

    QueueStatus Claim(const std::vector<std::string>& types, ClaimResult* result,
                      std::string* error) override {
        *result = ClaimResult{};
        // Rows of the listed types and rows with an empty type qualify, and $1 is shared by both
        // statements below.
        const std::string filter = "(sample_type = ANY($1::text[]) OR sample_type = '')";
        // Rows whose holders died once too often are given up before anything is claimed.
        Result giveUp = conn_.Exec(
            "UPDATE samples s SET state = 'failed', failures = s.failures + 1, lease_owner = '', "
            "lease_expires_ms = 0, finished_ms = " +
                kNow +
                ", failure = 'its worker ended during the analysis ' || (s.failures + 1) || ' times (last: ' "
                "|| "
                "s.lease_owner || ')' FROM (SELECT md5, sample_type FROM samples WHERE state = 'claimed' AND "
                "lease_expires_ms < " +
                kNow + " AND failures + 1 >= $2 AND " + filter +
                " FOR UPDATE SKIP LOCKED) g WHERE s.md5 = g.md5 AND s.sample_type = g.sample_type "
                "RETURNING s.md5, s.sample_type, s.path, s.failure",
            {Param::Text(TextArray(types)), Param::Int(options_.maxFailures)});
        // For example, with maxFailures 3, a claimed row whose lease expired and whose failures is
        // 2 becomes failed with failures 3 and the text "its worker ended during the analysis 3
        // times (last: <owner>)".
        if (!giveUp.ok()) return Failed(error);
        for (int i = 0; i < giveUp.rows(); ++i)
            result->givenUp.push_back(
                GivenUp{{giveUp.text(i, 0), giveUp.text(i, 1)}, giveUp.text(i, 2), giveUp.text(i, 3)});
        // A queued row is taken without a failure, while an expired claimed row is re-taken with
        // failures raised by one. attempt rises on every claim, and the fence uses it. The lease
        // ends at server now + leaseSeconds × 1000 ms, for example 600 s gives 600000. The order
        // is highest priority, then oldest enqueue, then seq.
        Result take = conn_.Exec(
            "UPDATE samples s SET failures = s.failures + CASE WHEN s.state = 'claimed' THEN 1 ELSE 0 END, "
            "state = 'claimed', attempt = s.attempt + 1, lease_owner = $2, lease_expires_ms = " +
                kNow +
                " + $3 FROM (SELECT md5, sample_type FROM samples WHERE (state = 'queued' OR (state = "
                "'claimed' AND lease_expires_ms < " +
                kNow + ")) AND " + filter +
                " ORDER BY priority DESC, enqueued_ms, seq LIMIT 1 FOR UPDATE SKIP LOCKED) c "
                "WHERE s.md5 = c.md5 AND s.sample_type = c.sample_type RETURNING s.md5, s.sample_type, "
                "s.path, "
                "s.extension, s.priority, s.attempt, s.failures, "
                "EXISTS (SELECT 1 FROM sample_content sc WHERE sc.md5 = s.md5)",
            {Param::Text(TextArray(types)), Param::Text(options_.owner),
             Param::Int(int64_t{options_.leaseSeconds} * 1000)});
        if (!take.ok()) return Failed(error);
        // If no row qualified, the result is Ok with no lease.
        if (take.rows() == 0) return QueueStatus::Ok;
        Lease lease;
        lease.id = {take.text(0, 0), take.text(0, 1)};
        lease.path = take.text(0, 2);
        lease.extension = take.text(0, 3);
        lease.priority = take.integer(0, 4);
        lease.attempt = take.integer(0, 5);
        lease.failures = take.integer(0, 6);
        // libpq gives booleans in text form as "t" or "f".
        lease.contentInQueue = take.text(0, 7) == "t";
        result->lease = std::move(lease);
        return QueueStatus::Ok;
    }

    QueueStatus Heartbeat(const Lease& lease, std::string* error) override {
        // The fence's four parameters come first, so the lease length is $5. A row that is no
        // longer claimed by this owner and attempt updates nothing and gives Fenced.
        Result r = conn_.Exec("UPDATE samples SET lease_expires_ms = " + kNow + " + $5" + kFence,
                              FenceParams(lease, {Param::Int(int64_t{options_.leaseSeconds} * 1000)}));
        if (!r.ok()) return Failed(error);
        return r.affected() == 1 ? QueueStatus::Ok : QueueStatus::Fenced;
    }

    QueueStatus Complete(const Lease& lease, const std::vector<ResultFile>& results,
                         std::string* error) override {
        // Read before the transaction: a slow disk must not hold the row's lock.
        struct Upload {
            // name is the result's name in the queue, path its file on this host, and bytes its
            // content if it was read.
            std::string name, path, bytes;
            // FileSize's value is trusted only when it is not negative. Once the file is carried,
            // it is replaced by the length actually read.
            int64_t size = 0;
            // False when the file was too large, unreadable or not a regular file: only its size
            // and host path are stored then.
            bool carried = false;
        };
        std::vector<Upload> uploads;
        const int64_t limit = pgqueue::ResultUploadLimit();
        for (const ResultFile& file : results) {
            Upload u{file.name, file.path, {}, FileSize(file.path), false};
            std::string why;
            // Files above ResultUploadLimit are not read, and their bytes are stored as NULL.
            if (u.size >= 0 && u.size <= limit) u.carried = ReadRegularFile(file.path, limit, &u.bytes, &why);
            if (u.carried) u.size = static_cast<int64_t>(u.bytes.size());
            uploads.push_back(std::move(u));
        }
        // The lambda sets this to explain a false return: Written on success, DoneEarlier or
        // TakenOver when the fence failed, DbError otherwise.
        enum class Outcome { DbError, Written, DoneEarlier, TakenOver } outcome = Outcome::DbError;
        bool ok = pgqueue::InTransaction(
            conn_,
            [&] {
                // The fenced update makes completion succeed only for the lease's own owner and
                // attempt.
                Result done = conn_.Exec(
                    "UPDATE samples SET state = 'done', lease_owner = '', lease_expires_ms = "
                    "0, finished_ms = " +
                        kNow + kFence,
                    FenceParams(lease, {}));
                if (!done.ok()) return false;
                if (done.affected() != 1) {
                    // A retry after a commit whose answer was lost finds its own completion (done by
                    // this attempt); anything else is a lease that was taken over.
                    Result mine = conn_.Exec(
                        "SELECT 1 FROM samples WHERE md5 = $1 AND sample_type = $2 AND state = 'done' AND "
                        "attempt = $3",
                        {Param::Text(lease.id.md5), Param::Text(lease.id.type), Param::Int(lease.attempt)});
                    if (!mine.ok()) return false;
                    outcome = mine.rows() == 1 ? Outcome::DoneEarlier : Outcome::TakenOver;
                    return false;  // nothing to write
                }
                // Rows from any earlier completion of this sample and type are removed, so no file
                // from an older run remains.
                if (!conn_
                         .Exec("DELETE FROM result_files WHERE md5 = $1 AND sample_type = $2",
                               {Param::Text(lease.id.md5), Param::Text(lease.id.type)})
                         .ok())
                    return false;
                for (const Upload& u : uploads) {
                    // The size is stored as at least 0. host_path joins the owner's host and the
                    // local path, so a file stored without bytes can still be located on its host.
                    if (!conn_
                             .Exec(
                                 "INSERT INTO result_files (md5, sample_type, name, size, bytes, host_path) "
                                 "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (md5, sample_type, name) DO "
                                 "UPDATE SET size = EXCLUDED.size, bytes = EXCLUDED.bytes, host_path = "
                                 "EXCLUDED.host_path",
                                 {Param::Text(lease.id.md5), Param::Text(lease.id.type), Param::Text(u.name),
                                  Param::Int(std::max<int64_t>(u.size, 0)),
                                  u.carried ? Param::Bytes(u.bytes) : Param::Null(),
                                  Param::Text(HostOfOwner(options_.owner) + ":" + u.path)})
                             .ok())
                        return false;
                }
                // There is one analyses row per sample and type, overwritten by each completion,
                // and collected_ms is set back to 0 each time.
                if (!conn_
                         .Exec("INSERT INTO analyses (md5, sample_type, attempt, host, owner, finished_ms, "
                               "collected_ms) VALUES ($1, $2, $3, $4, $5, " +
                                   kNow +
                                   ", 0) ON CONFLICT (md5, sample_type) DO UPDATE SET attempt = "
                                   "EXCLUDED.attempt, host = EXCLUDED.host, owner = EXCLUDED.owner, "
                                   "finished_ms "
                                   "= EXCLUDED.finished_ms, collected_ms = 0",
                               {Param::Text(lease.id.md5), Param::Text(lease.id.type),
                                Param::Int(lease.attempt), Param::Text(HostOfOwner(options_.owner)),
                                Param::Text(options_.owner)})
                         .ok())
                    return false;
                outcome = Outcome::Written;
                // With PostgreSQL, a notification sent inside a transaction is delivered only at
                // commit, so listeners never see results that were rolled back.
                return Notify(pgqueue::kResultsChannel);
            },
            error);
        if (ok) return QueueStatus::Ok;
        // Fenced either way: the row is no longer this lease's. A retry whose first commit went through
        // (its answer lost with the connection) is told so, and nothing is stored twice.
        if (outcome == Outcome::DoneEarlier) {
            if (error) *error = "completed already by this attempt (an earlier completion was stored)";
            return QueueStatus::Fenced;
        }
        if (outcome == Outcome::TakenOver) {
            if (error) *error = "the lease was taken over by another worker";
            return QueueStatus::Fenced;
        }
        // The transaction failed, so the row stays as the rollback left it and may be completed
        // again.
        return QueueStatus::Error;
    }

    QueueStatus Fail(const Lease& lease, const std::string& reason, bool retry, bool* final,
                     std::string* error) override {
        // SQL evaluates the CASE on the row's old failures. For example, with maxFailures 3 and
        // retry true, failures 1 gives 2 < 3, so the row is requeued with finished_ms 0, while
        // failures 2 gives 3, so it is failed. With retry false the row always becomes failed.
        Result r = conn_.Exec(
            "UPDATE samples SET failures = failures + 1, failure = $5, lease_owner = '', lease_expires_ms = "
            "0, "
            "state = CASE WHEN $6 AND failures + 1 < $7 THEN 'queued' ELSE 'failed' END, finished_ms = CASE "
            "WHEN "
            "$6 AND failures + 1 < $7 THEN 0 ELSE " +
                kNow + " END" + kFence + " RETURNING state",
            FenceParams(lease, {Param::Text(reason), Param::Text(retry ? "true" : "false"),
                                Param::Int(options_.maxFailures)}));
        if (!r.ok()) return Failed(error);
        if (r.rows() != 1) return QueueStatus::Fenced;
        // final is filled only when the caller passes it.
        if (final) *final = r.text(0, 0) == "failed";
        // A failed notification is ignored here.
        if (r.text(0, 0) == "queued") (void)Notify(pgqueue::kWorkChannel);  // idle workers also poll
        return QueueStatus::Ok;
    }

    // Returns the row to the queue without counting a failure. Its attempt still rises at the next
    // claim, which fences out this lease.
    QueueStatus Release(const Lease& lease, std::string* error) override {
        Result r = conn_.Exec(
            std::string("UPDATE samples SET state = 'queued', lease_owner = '', lease_expires_ms = 0") +
                kFence,
            FenceParams(lease, {}));
        if (!r.ok()) return Failed(error);
        if (r.affected() != 1) return QueueStatus::Fenced;
        (void)Notify(pgqueue::kWorkChannel);  // idle workers also poll
        return QueueStatus::Ok;
    }

    bool Counts(const std::vector<std::string>& types, QueueCounts* counts, std::string* error) override {
        *counts = QueueCounts{};
        // Rows with an empty type are never counted. An empty types list counts every type, unlike
        // Claim, where it admits only empty-type rows.
        Result r =
            types.empty()
                ? conn_.Exec("SELECT state, count(*) FROM samples WHERE sample_type <> '' GROUP BY state")
                : conn_.Exec(
                      "SELECT state, count(*) FROM samples WHERE sample_type <> '' AND sample_type "
                      "= ANY($1::text[]) GROUP BY state",
                      {Param::Text(TextArray(types))});
        // Failed always returns Error, so the comparison yields false after filling in the error
        // text.
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i) {
            counts->Set(r.text(i, 0), r.integer(i, 1));
        }
        return true;
    }

    bool Holdings(std::vector<Holding>* holdings, std::string* error) override {
        holdings->clear();
        // The last column is the lease time left in milliseconds, negative once expired, and
        // leases that run longest come first.
        Result r = conn_.Exec("SELECT md5, sample_type, lease_owner, path, attempt, lease_expires_ms - " +
                              kNow + " FROM samples WHERE state = 'claimed' ORDER BY lease_expires_ms DESC");
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i)
            holdings->push_back(Holding{
                {r.text(i, 0), r.text(i, 1)}, r.text(i, 2), r.text(i, 3), r.integer(i, 4), r.integer(i, 5)});
        return true;
    }

    bool Failures(std::vector<GivenUp>* failed, std::string* error) override {
        failed->clear();
        // The oldest failure comes first.
        Result r = conn_.Exec(
            "SELECT md5, sample_type, path, failure FROM samples WHERE state = 'failed' ORDER BY "
            "finished_ms");
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i)
            failed->push_back(GivenUp{{r.text(i, 0), r.text(i, 1)}, r.text(i, 2), r.text(i, 3)});
        return true;
    }

    // Returns true once a matching row is queued or its lease has expired, and false at maxMs.
    // Each wait lasts at most 5000 ms on the connection's socket, so a notification cuts it short.
    // For example, maxMs 12000 with no work waits 5000, 5000 and then 2000 ms. If LISTEN failed,
    // wait receives -1 and only sleeps.
    bool WaitForWork(const std::vector<std::string>& types, int maxMs, const Waiter& wait) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        for (;;) {
            // LISTEN first, then look: a row queued in between is seen by the look or notified.
            if (!listening_ && conn_.ExecScript(std::string("LISTEN ") + pgqueue::kWorkChannel))
                listening_ = true;
            Result r = conn_.Exec(
                "SELECT 1 FROM samples WHERE (state = 'queued' OR (state = 'claimed' AND "
                "lease_expires_ms < " +
                    kNow + ")) AND (sample_type = ANY($1::text[]) OR sample_type = '') LIMIT 1",
                {Param::Text(TextArray(types))});
            // A failed query counts as no work, and waiting continues until the deadline.
            if (r.ok() && r.rows() > 0) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            int step = static_cast<int>(std::min<int64_t>(left.count(), kSlowPollMs));
            // A server that cannot be reached now is asked again after the step; the claim reports it.
            int fd = conn_.connected() && listening_ ? PQsocket(conn_.raw()) : -1;
            wait(fd, step);
            // Pending notifications are consumed without waiting, so the next wait does not wake
            // at once on the same notification.
            if (fd >= 0) (void)conn_.WaitForNotification(std::chrono::milliseconds(0));
        }
    }

    bool CarriesContent() const override { return true; }

    bool FetchContent(const Lease& lease, const std::string& destination, std::string* error) override {
        Result r =
            conn_.Exec("SELECT bytes FROM sample_content WHERE md5 = $1", {Param::Text(lease.id.md5)}, true);
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        if (r.rows() != 1) {
            *error = "the queue holds no bytes for " + lease.id.md5;
            return false;
        }
        std::string bytes = r.text(0, 0);
        // The bytes are checked against the MD5 again before they reach the destination.
        if (Md5OfBytes(bytes) != lease.id.md5) {
            *error = "the bytes in the queue do not match the MD5 " + lease.id.md5;
            return false;
        }
        // Written under a private temporary name beside the target and renamed over it: the target's
        // folder may be writable by the guest, and a link planted under the name is replaced, never
        // followed.
        if (IoStatus written = ReplaceFile(
                destination, ReplaceOptions{destination + ".sandock-fetch.XXXXXX", 0600}, FillWith(bytes));
            !written) {
            *error = destination + ": " + written.cause();
            return false;
        }
        return true;
    }

    bool StoresResults() const override { return true; }

  private:
    // " WHERE" clause of the fenced updates: $1 md5, $2 type, $3 owner, $4 attempt.
    static constexpr const char* kFence =
        " WHERE md5 = $1 AND sample_type = $2 AND state = 'claimed' AND lease_owner = $3 AND attempt = $4";

    // The first four parameters are $1 to $4 of kFence, and extras continue from $5. Heartbeat's
    // lease length is therefore $5, and Fail's reason, retry flag and limit are $5 to $7.
    std::vector<Param> FenceParams(const Lease& lease, std::vector<Param> extra) const {
        std::vector<Param> p{Param::Text(lease.id.md5), Param::Text(lease.id.type),
                             Param::Text(options_.owner), Param::Int(lease.attempt)};
        for (auto& e : extra) p.push_back(std::move(e));
        return p;
    }

    // The channel is bound as a parameter and the payload is empty. Listeners only learn that
    // something changed.
    bool Notify(const char* channel) {
        return conn_.Exec("SELECT pg_notify($1, '')", {Param::Text(channel)}).ok();
    }

    // Uses the connection's last error if there is one, otherwise a generic text, and always
    // returns Error.
    QueueStatus Failed(std::string* error) {
        if (error) *error = conn_.lastError().empty() ? "the database could not be used" : conn_.lastError();
        return QueueStatus::Error;
    }

    QueueOptions options_;
    pgqueue::Connection conn_;
    // Reset by the connect hook, because a new session has not yet run LISTEN.
    bool listening_ = false;
    // Once true, later reconnects skip EnsureSchema.
    bool schemaReady_ = false;
    // Cleared before each schema attempt and read by Open to refuse the address.
    std::string schemaError_;
};

}  // namespace

// A URI that cannot be parsed returns null with the parser's error. An Open failure returns null
// with the display address put in front of the error.
std::unique_ptr<SampleQueue> OpenPostgresqlQueue(const std::string& uri, const QueueOptions& options,
                                                 std::string* error) {
    auto target = pgqueue::ParseQueueUri(uri, error);
    if (!target) return nullptr;
    auto queue = std::make_unique<PostgresqlQueue>(*target, options);
    if (!queue->Open(error)) {
        *error = "postgresql://" + target->display + ": " + *error;
        return nullptr;
    }
    return queue;
}

}  // namespace sandock::worker
