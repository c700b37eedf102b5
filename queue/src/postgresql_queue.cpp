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

#include "sandock/digest.h"
#include "sandock/fs.h"
#include "sandock/queue/connection.h"
#include "sandock/queue/result_limits.h"
#include "sandock/queue/sample_queue.h"
#include "sandock/queue/schema.h"

namespace sandock::queue {

namespace {

using queue::Param;
using queue::Result;

// A statement (an upload of a large result over a slow link included) ends with an error after this.
constexpr int kStatementTimeoutMs = 10 * 60 * 1000;
// Idle workers look for expired leases this often even when no notification comes.
constexpr int kSlowPollMs = 5000;

// A text[] literal for "= ANY($n::text[])".
std::string TextArray(const std::vector<std::string>& items) {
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
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // fstat on the open descriptor checks the same file that is then read, not whatever the path
    // names later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return false;
    }
    // A file of exactly limit bytes is accepted; anything larger is refused before reading.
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
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buf, static_cast<size_t>(n));
        // Checked again during the read, because the file may have grown after fstat.
        if (static_cast<int64_t>(bytes->size()) > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Every operation is a call to a server-side sandock_* function, or a group of them run through
// InTransaction on one Connection. The onConnect hook configures each new session, and it checks
// the schema on every connect until one check succeeds.
class PostgresqlQueue : public SampleQueue {
  public:
    PostgresqlQueue(queue::ConnectionTarget target, QueueOptions options)
        : options_(std::move(options)), conn_(std::move(target), {}) {
        conn_.SetOnConnect([this](queue::Connection& c) {
            // LISTEN belongs to a session, so each new session clears listening_, and WaitForWork
            // then issues LISTEN again.
            listening_ = false;
            if (!queue::ConfigureSession(c, options_.busyTimeoutMs, kStatementTimeoutMs)) return false;
            // After one successful schema check, later reconnects only configure the session.
            if (schemaReady_) return true;
            schemaError_.clear();
            // The programs never make or change the schema: a queue whose tables vanished is an error,
            // never a new empty queue.
            schemaReady_ = queue::CheckSchema(c, &schemaError_, &noQueue_);
            if (schemaReady_) trustWarning_ = queue::SingleRoleWarning(c);
            return schemaReady_;
        });
    }

    // False when the address cannot be used. A server that does not answer now (down, starting or
    // stopping) is not the address's fault: the queue is opened, and its first statements wait for it.
    bool Open(std::string* error, bool* noSuchQueue) {
        // TryConnect already writes its cause into *error, and that message stays when the address
        // is refused below.
        if (conn_.TryConnect(error)) return true;
        // A non-empty schemaError_ means the server answered but the schema check failed, so the
        // fault is in this address.
        if (!schemaError_.empty()) {
            *error = schemaError_;
            *noSuchQueue = noQueue_;
            return false;
        }
        // No response, or a server that rejects connections while starting or stopping, still
        // opens the queue. A server that answers and refuses the connection, or parameters libpq
        // cannot use, make Open return false.
        const PGPing ping = PQping(conn_.target().conninfo.c_str());
        return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
    }

    std::string Describe() const override { return "postgresql://" + conn_.target().display; }
    std::string TrustWarning() const override { return trustWarning_; }

    // Produces one result per item, in input order. An item refused for its own reasons is noted
    // in r.why and does not end the batch, while any database error ends the whole batch through
    // InTransaction.
    bool Enqueue(const std::vector<QueueItem>& items, std::vector<EnqueueResult>* results,
                 std::string* error) override {
        results->assign(items.size(), EnqueueResult{});
        return queue::InTransaction(
            conn_,
            [&] {
                for (size_t i = 0; i < items.size(); ++i) {
                    const QueueItem& item = items[i];
                    EnqueueResult& r = (*results)[i];
                    r = EnqueueResult{};
                    r.why = QueueItemRefusal(item);
                    if (!r.why.empty()) continue;
                    // Items already done need neither a path nor bytes.
                    if (item.path.empty() && !item.content && !item.alreadyDone) {
                        r.why = "neither a sample path nor the sample's bytes";
                        continue;
                    }
                    std::optional<std::string> carried = item.content;
                    if (!carried && !item.path.empty() && !item.alreadyDone) {
                        // A sample named by its path is carried too, read here on the feeding host,
                        // once per MD5: the other hosts cannot see this host's files.
                        Result known =
                            conn_.Exec("SELECT sandock_content_known($1)", {Param::Text(item.id.md5)});
                        if (!known.ok()) return false;
                        if (known.text(0, 0) != "t") {
                            std::string bytes, why;
                            if (ReadRegularFile(item.path, queue::kMaxSampleBytes, &bytes, &why)) {
                                carried = std::move(bytes);
                            } else if (why.starts_with("larger than")) {
                                r.why = why;
                                continue;
                            }
                            // Unreadable here: only the path is stored (a worker on this host still finds
                            // it).
                        }
                    }
                    if (carried) {
                        // Also covers bytes the caller gave in item.content, which were never read
                        // through ReadRegularFile.
                        if (static_cast<int64_t>(carried->size()) > queue::kMaxSampleBytes) {
                            r.why = "larger than " + std::to_string(queue::kMaxSampleBytes) + " bytes";
                            continue;
                        }
                        // Checked here for a clear answer; the server checks again.
                        if (Md5OfBytes(*carried) != item.id.md5) {
                            r.why = "the sample's bytes do not match its MD5 " + item.id.md5;
                            continue;
                        }
                    }
                    // alreadyDone travels as the text "true" or "false", and the bytes travel in
                    // binary format, or as NULL when none are carried.
                    Result answer = conn_.Exec(
                        "SELECT sandock_enqueue($1, $2, $3, $4, $5, $6, $7)",
                        {Param::Text(item.id.md5), Param::Text(item.id.type), Param::Text(item.path),
                         Param::Text(item.extension), Param::Int(item.priority),
                         Param::Text(item.alreadyDone ? "true" : "false"),
                         carried ? Param::Bytes(*carried) : Param::Null()});
                    if (!answer.ok()) return false;
                    const std::string outcome = answer.text(0, 0);
                    // Any answer other than "queued" or "known" is a refusal; a leading "refused:
                    // " (9 characters) is cut, so "refused: bad type" becomes "bad type".
                    if (outcome == "queued")
                        r.outcome = EnqueueOutcome::Queued;
                    else if (outcome == "known")
                        r.outcome = EnqueueOutcome::Known;
                    else
                        r.why = outcome.starts_with("refused: ") ? outcome.substr(9) : outcome;
                }
                return true;
            },
            error);
    }

    bool Requeue(const std::vector<QueueId>& ids, std::string* error) override {
        // Either every id is requeued or none is: the first failed call ends the transaction with
        // false.
        return queue::InTransaction(
            conn_,
            [&] {
                for (const QueueId& id : ids) {
                    if (!conn_
                             .Exec("SELECT sandock_requeue($1, $2)",
                                   {Param::Text(id.md5), Param::Text(id.type)})
                             .ok())
                        return false;
                }
                return true;
            },
            error);
    }

    QueueStatus Claim(const std::vector<std::string>& types, ClaimResult* result,
                      std::string* error) override {
        *result = ClaimResult{};
        // The lease length goes to the server as milliseconds, multiplied in 64 bits so a large
        // leaseSeconds cannot overflow an int.
        Result r = conn_.Exec(
            "SELECT kind, r_md5, r_type, r_path, r_extension, r_priority, r_attempt, "
            "r_failures, r_has_content, r_failure FROM sandock_claim($1::text[], $2, $3, $4)",
            {Param::Text(TextArray(types)), Param::Text(options_.owner),
             Param::Int(int64_t{options_.leaseSeconds} * 1000), Param::Int(options_.maxFailures)});
        if (!r.ok()) return Failed(error);
        // Rows of kind given_up go into givenUp, and any other row becomes the lease, with a later
        // such row replacing an earlier one. With no such row, result->lease keeps its reset
        // value.
        for (int i = 0; i < r.rows(); ++i) {
            if (r.text(i, 0) == "given_up") {
                result->givenUp.push_back(GivenUp{{r.text(i, 1), r.text(i, 2)}, r.text(i, 3), r.text(i, 9)});
                continue;
            }
            Lease lease;
            lease.id = {r.text(i, 1), r.text(i, 2)};
            lease.path = r.text(i, 3);
            lease.extension = r.text(i, 4);
            lease.priority = r.integer(i, 5);
            lease.attempt = r.integer(i, 6);
            lease.failures = r.integer(i, 7);
            lease.contentInQueue = r.text(i, 8) == "t";
            result->lease = std::move(lease);
        }
        return QueueStatus::Ok;
    }

    QueueStatus Heartbeat(const Lease& lease, std::string* error) override {
        Result r = conn_.Exec("SELECT sandock_heartbeat($1, $2, $3, $4, $5)",
                              FenceParams(lease, {Param::Int(int64_t{options_.leaseSeconds} * 1000)}));
        if (!r.ok()) return Failed(error);
        // "t" means the row is still held by this owner and attempt; any other answer is Fenced.
        return r.text(0, 0) == "t" ? QueueStatus::Ok : QueueStatus::Fenced;
    }

    QueueStatus Complete(const Lease& lease, const std::vector<ResultFile>& results,
                         std::string* error) override {
        // Read before the transaction: a slow disk must not hold the row's lock.
        struct Upload {
            // carried is true only when the file was read whole within the limit. Otherwise the
            // upload stores its name, size and host:path with NULL bytes.
            std::string name, path, bytes;
            int64_t size = 0;
            bool carried = false;
        };
        std::vector<Upload> uploads;
        const int64_t limit = queue::ResultUploadLimit();
        for (const ResultFile& file : results) {
            Upload u{file.name, file.path, {}, FileSize(file.path), false};
            std::string why;
            // A negative size, or one above the limit, is not read at all.
            if (u.size >= 0 && u.size <= limit) u.carried = ReadRegularFile(file.path, limit, &u.bytes, &why);
            // The size is taken from the bytes actually read, since the file may have changed
            // after FileSize.
            if (u.carried) u.size = static_cast<int64_t>(u.bytes.size());
            uploads.push_back(std::move(u));
        }
        const std::string host = OwnerHost(options_.owner);
        enum class Outcome { DbError, Written, DoneEarlier, TakenOver } outcome = Outcome::DbError;
        bool ok = queue::InTransaction(
            conn_,
            [&] {
                Result begin =
                    conn_.Exec("SELECT sandock_begin_results($1, $2, $3, $4)", FenceParams(lease, {}));
                if (!begin.ok()) return false;
                // Every answer other than "ok" means this lease may not write results.
                if (begin.text(0, 0) != "ok") {
                    // A retry after a commit whose answer was lost finds its own completion (done by
                    // this attempt); anything else is a lease that was taken over.
                    outcome = begin.text(0, 0) == "done_earlier" ? Outcome::DoneEarlier : Outcome::TakenOver;
                    return false;  // nothing to write
                }
                // Each file is uploaded under the same fence, and any failed upload ends the
                // transaction.
                for (const Upload& u : uploads) {
                    Result up = conn_.Exec(
                        "SELECT sandock_upload_result($1, $2, $3, $4, $5, $6, $7, $8)",
                        FenceParams(lease, {Param::Text(u.name), Param::Int(std::max<int64_t>(u.size, 0)),
                                            u.carried ? Param::Bytes(u.bytes) : Param::Null(),
                                            Param::Text(host + ":" + u.path)}));
                    if (!up.ok()) return false;
                }
                Result done = conn_.Exec("SELECT sandock_complete($1, $2, $3, $4, $5)",
                                         FenceParams(lease, {Param::Text(host)}));
                if (!done.ok()) return false;
                if (done.text(0, 0) != "t") {
                    outcome = Outcome::TakenOver;
                    return false;
                }
                outcome = Outcome::Written;
                return true;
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
        // outcome is still DbError only when a statement itself failed.
        return QueueStatus::Error;
    }

    // A NULL answer means fenced; the answer "failed" means the sample will not be retried. final
    // is left untouched when it is null or when the call is fenced.
    QueueStatus Fail(const Lease& lease, const std::string& reason, bool retry, bool* final,
                     std::string* error) override {
        Result r = conn_.Exec("SELECT sandock_fail($1, $2, $3, $4, $5, $6, $7)",
                              FenceParams(lease, {Param::Text(reason), Param::Text(retry ? "true" : "false"),
                                                  Param::Int(options_.maxFailures)}));
        if (!r.ok()) return Failed(error);
        if (r.isNull(0, 0)) return QueueStatus::Fenced;
        if (final) *final = r.text(0, 0) == "failed";
        return QueueStatus::Ok;
    }

    QueueStatus Release(const Lease& lease, std::string* error) override {
        Result r = conn_.Exec("SELECT sandock_release($1, $2, $3, $4)", FenceParams(lease, {}));
        if (!r.ok()) return Failed(error);
        // "t" means the lease was given back; any other answer means it is no longer this lease's.
        return r.text(0, 0) == "t" ? QueueStatus::Ok : QueueStatus::Fenced;
    }

    bool Counts(const std::vector<std::string>& types, QueueCounts* counts, std::string* error) override {
        *counts = QueueCounts{};
        Result r = conn_.Exec("SELECT r_state, r_count FROM sandock_counts($1::text[])",
                              {types.empty() ? Param::Null() : Param::Text(TextArray(types))});
        // Failed always returns Error, so this fills *error and returns false.
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i) counts->Set(r.text(i, 0), r.integer(i, 1));
        return true;
    }

    bool Holdings(std::vector<Holding>* holdings, std::string* error) override {
        holdings->clear();
        // r_left_ms and r_age_ms are read into the fields that follow owner, path and attempt, in
        // that order.
        Result r = conn_.Exec(
            "SELECT r_md5, r_type, r_owner, r_path, r_attempt, r_left_ms, r_age_ms FROM sandock_claims()");
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i)
            holdings->push_back(Holding{{r.text(i, 0), r.text(i, 1)},
                                        r.text(i, 2),
                                        r.text(i, 3),
                                        r.integer(i, 4),
                                        r.integer(i, 5),
                                        r.integer(i, 6)});
        return true;
    }

    bool Overview(QueueOverview* overview, std::string* error) override {
        *overview = QueueOverview{};
        Result r = conn_.Exec("SELECT r_what, r_count, r_oldest_ms FROM sandock_overview()");
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i) {
            // The not_collected row fills its own two fields; every other row is added by name.
            if (r.text(i, 0) == "not_collected") {
                overview->notCollected = r.integer(i, 1);
                overview->oldestNotCollectedMs = r.integer(i, 2);
            } else {
                overview->Add(r.text(i, 0), r.integer(i, 1));
            }
        }
        return true;
    }

    bool SampleRows(const std::string& md5, std::vector<SampleRow>* rows, std::string* error) override {
        Result r = conn_.Exec("SELECT r_type, r_state, r_failure, r_owner FROM sandock_sample_states($1)",
                              {Param::Text(md5)});
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        *rows = RowsOf(md5, r, false);
        return true;
    }

    // FOR UPDATE locks the sample's rows, so other changes to them wait until this transaction
    // ends. RetryTakes picks rows using whether a type was named and the full row set, and changed
    // reflects whether the server answered "t".
    bool Retry(const std::string& md5, const std::optional<std::string>& type, std::vector<SampleRow>* rows,
               std::string* error) override {
        rows->clear();
        return queue::InTransaction(
            conn_,
            [&] {
                // The sample's rows stay as read until the end of the transaction.
                Result r = conn_.Exec(
                    "SELECT sample_type, state, failure, lease_owner FROM samples WHERE md5 = $1 AND "
                    "($2::text IS NULL OR sample_type = $2) ORDER BY sample_type FOR UPDATE",
                    {Param::Text(md5), type ? Param::Text(*type) : Param::Null()});
                if (!r.ok()) return false;
                *rows = RowsOf(md5, r, false);
                for (SampleRow& row : *rows) {
                    if (!RetryTakes(row, type.has_value(), *rows)) continue;
                    Result put = conn_.Exec("SELECT sandock_retry($1, $2)",
                                            {Param::Text(md5), Param::Text(row.id.type)});
                    if (!put.ok()) return false;
                    row.changed = put.text(0, 0) == "t";
                }
                return true;
            },
            error);
    }

    bool Forget(const std::string& md5, std::vector<SampleRow>* rows, std::string* error) override {
        Result r = conn_.Exec("SELECT r_type, r_state, r_failure, r_owner FROM sandock_forget($1) ORDER BY 1",
                              {Param::Text(md5)});
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        *rows = RowsOf(md5, r, true);
        return true;
    }

    QueueStatus AnalysisRequested(const Lease& lease, bool* requested, std::string* error) override {
        Result r = conn_.Exec("SELECT sandock_again($1, $2, $3, $4)", FenceParams(lease, {}));
        if (!r.ok()) return Failed(error);
        // No row or a NULL answer means the lease is gone, and *requested is then left untouched.
        if (r.rows() != 1 || r.isNull(0, 0)) return QueueStatus::Fenced;
        *requested = r.text(0, 0) == "t";
        return QueueStatus::Ok;
    }

    bool Failures(std::vector<GivenUp>* failed, std::string* error) override {
        failed->clear();
        Result r = conn_.Exec("SELECT r_md5, r_type, r_path, r_failure FROM sandock_failures()");
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        for (int i = 0; i < r.rows(); ++i)
            failed->push_back(GivenUp{{r.text(i, 0), r.text(i, 1)}, r.text(i, 2), r.text(i, 3)});
        return true;
    }

    // Loops until work is waiting or the deadline passes, waiting at most kSlowPollMs per pass;
    // maxMs 12000 gives waits of up to 5000, 5000 and about 2000 ms.
    bool WaitForWork(const std::vector<std::string>& types, int maxMs, const Waiter& wait) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        for (;;) {
            // LISTEN first, then look: a row queued in between is seen by the look or notified.
            if (!listening_ && conn_.ExecScript(std::string("LISTEN ") + queue::kWorkChannel))
                listening_ = true;
            Result r = conn_.Exec("SELECT sandock_work_waiting($1::text[])", {Param::Text(TextArray(types))});
            // A failed query counts as "no work yet", not as an error.
            if (r.ok() && r.text(0, 0) == "t") return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            int step = static_cast<int>(std::min<int64_t>(left.count(), kSlowPollMs));
            // A server that cannot be reached now is asked again after the step; the claim reports it.
            int fd = conn_.connected() && listening_ ? PQsocket(conn_.raw()) : -1;
            wait(fd, step);
            // A zero-wait read drains notifications that woke the waiter, so the still-readable
            // socket does not end the next wait at once.
            if (fd >= 0) (void)conn_.WaitForNotification(std::chrono::milliseconds(0));
        }
    }

    bool CarriesContent() const override { return true; }

    bool FetchContent(const Lease& lease, const std::string& destination, std::string* error) override {
        // The binary result format returns the stored bytes unchanged, with no text encoding.
        Result r = conn_.Exec("SELECT sandock_sample_content($1, $2, $3, $4)", FenceParams(lease, {}), true);
        if (!r.ok()) return Failed(error) == QueueStatus::Ok;
        // Exactly one row is expected; no row means no bytes are stored for this fenced lease.
        if (r.rows() != 1) {
            *error = "the queue holds no bytes for " + lease.id.md5;
            return false;
        }
        // text copies by the field's length, so NUL bytes in the sample are kept.
        std::string bytes = r.text(0, 0);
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
    // The fence of every change to a claim: $1 md5, $2 type, $3 owner, $4 attempt (the server adds the
    // login role).
    std::vector<Param> FenceParams(const Lease& lease, std::vector<Param> extra) const {
        // The extra parameters follow the four fence parameters, becoming $5 onwards; for example
        // Heartbeat's lease milliseconds is $5.
        std::vector<Param> p{Param::Text(lease.id.md5), Param::Text(lease.id.type),
                             Param::Text(options_.owner), Param::Int(lease.attempt)};
        for (auto& e : extra) p.push_back(std::move(e));
        return p;
    }

    // Rows of (sample_type, state, failure, lease_owner) of md5.
    static std::vector<SampleRow> RowsOf(const std::string& md5, const Result& r, bool changed) {
        std::vector<SampleRow> rows;
        for (int i = 0; i < r.rows(); ++i) {
            SampleRow row;
            row.id = {md5, r.text(i, 0)};
            // A state name that is not recognised is read as Failed.
            row.state = QueueStateFromName(r.text(i, 1)).value_or(QueueState::Failed);
            row.failure = r.text(i, 2);
            row.owner = r.text(i, 3);
            row.changed = changed;
            rows.push_back(std::move(row));
        }
        return rows;
    }

    QueueStatus Failed(std::string* error) {
        // Falls back to a fixed message when the connection recorded no error, for example when no
        // session could be made and none was noted.
        if (error) *error = conn_.lastError().empty() ? "the database could not be used" : conn_.lastError();
        return QueueStatus::Error;
    }

    QueueOptions options_;
    queue::Connection conn_;
    // True only while the current session has run LISTEN on kWorkChannel.
    bool listening_ = false;
    // Stays true once a schema check has passed, so later sessions skip the check.
    bool schemaReady_ = false;
    // Set by CheckSchema; Open passes it to the caller only when the schema check failed.
    bool noQueue_ = false;
    std::string schemaError_;
    std::string trustWarning_;
};

}  // namespace

std::unique_ptr<SampleQueue> OpenPostgresqlQueue(const std::string& uri, const QueueOptions& options,
                                                 std::string* error, bool* noSuchQueue) {
    auto target = queue::ParseQueueUri(uri, error);
    if (!target) return nullptr;
    auto queue = std::make_unique<PostgresqlQueue>(*target, options);
    // On failure *error is given the queue's display address as a prefix; noSuchQueue is written
    // only when the schema check failed.
    if (!queue->Open(error, noSuchQueue)) {
        *error = "postgresql://" + target->display + ": " + *error;
        return nullptr;
    }
    return queue;
}

}  // namespace sandock::queue
