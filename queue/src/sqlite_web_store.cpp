// sandock-web's tables in an SQLite queue: tokens, submissions, and the reads of the samples table. A
// connection of its own to the queue's file, made or upgraded first by opening the queue.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sandock/queue/sample_queue.h"
#include "sandock/queue/sample_view.h"
#include "sandock/queue/token_store.h"

namespace sandock::queue {

namespace {

// Current time in whole milliseconds, computed by SQLite from julianday('now') and spliced into
// statements as SQL text. Stored timestamps, the expiry test in Check and the value NowMs returns
// therefore all come from the database's clock, not the process's.
constexpr const char* kNowMs = "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";

// Binds values in order and steps; finalized at the end of its scope.
class Query {
  public:
    // When preparing fails, stmt_ stays null: every bind is skipped, Step returns SQLITE_ERROR,
    // and Fail then reports the connection's message about the failed prepare.
    Query(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case here.
    ~Query() { sqlite3_finalize(stmt_); }
    // Copying is removed so that no two objects finalize the same statement.
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    // Each bind takes the next 1-based parameter position, so calls must follow the order of the ?
    // placeholders. SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as
    // ScopesText's result may be bound.
    Query& Text(const std::string& text) {
        if (stmt_)
            sqlite3_bind_text(stmt_, ++index_, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& Int(int64_t value) {
        if (stmt_) sqlite3_bind_int64(stmt_, ++index_, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    // Reads the text pointer before the byte count and builds the string from that count, so a
    // value with embedded zero bytes is kept whole; a NULL column gives an empty string.
    std::string ColText(int column) const {
        const unsigned char* t = sqlite3_column_text(stmt_, column);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    int64_t ColInt(int column) const { return sqlite3_column_int64(stmt_, column); }
    // Always returns false, so callers can write rc == SQLITE_DONE || q.Fail(error) and fill error
    // only on the failing path.
    bool Fail(std::string* error) const {
        *error = sqlite3_errmsg(db_);
        return false;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    // Last parameter position bound; 0 before the first bind.
    int index_ = 0;
};

// Serves both TokenStore and SampleView over one SQLite connection. The two factories below return
// this same class behind either interface, each with a connection of its own.
class SqliteWebTables : public TokenStore, public SampleView {
  public:
    // Closes the handle even when Open failed after sqlite3_open_v2 had returned one, which SQLite
    // needs to release it; closing a null handle does nothing.
    ~SqliteWebTables() override { sqlite3_close(db_); }

    bool Open(const std::string& path, std::string* error) {
        // The queue makes or upgrades the schema, with the file's permissions.
        QueueOptions options;
        options.owner = "sandock-web";
        // The returned queue is dropped at once, since only its effect on the file is wanted. The
        // open below lacks SQLITE_OPEN_CREATE, so a file that does not exist fails there.
        if (!OpenSampleQueue("sqlite:" + path, options, error)) return false;
        // SQLITE_OPEN_NOMUTEX leaves the connection without SQLite's own locking, so one object
        // must not be used from several threads at once.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
            return false;
        }
        // Waits up to 30 seconds for locks held by other connections to the file before a
        // statement gives up with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 30000);
        return true;
    }

    bool Add(const NewToken& token, const std::string& sha256, const std::string& webhookSecret,
             std::string* error) override {
        // expiresDays is bound twice, once for the test and once for the arithmetic. For example,
        // 30 stores now + 2592000000 ms; 0 or less stores 0, which List shows as never and Check
        // treats as no expiry.
        Query q(db_, std::string("INSERT INTO api_tokens (name, scopes, sha256, created_ms, expires_ms, "
                                 "webhook_url, webhook_secret) VALUES (?, ?, ?, ") +
                         kNowMs + ", CASE WHEN ? > 0 THEN " + kNowMs + " + ? * 86400000 ELSE 0 END, ?, ?)");
        q.Text(token.name)
            .Text(ScopesText(token.scopes))
            .Text(sha256)
            .Int(token.expiresDays)
            .Int(token.expiresDays)
            .Text(token.webhookUrl)
            .Text(webhookSecret);
        const int rc = q.Step();
        // Any constraint failure is reported as a taken name.
        if (rc == SQLITE_CONSTRAINT) {
            *error = "a token named " + token.name + " exists (revoked tokens keep their name)";
            return false;
        }
        return rc == SQLITE_DONE || q.Fail(error);
    }

    bool List(std::vector<TokenRecord>* tokens, std::string* error) override {
        Query q(db_,
                "SELECT name, scopes, created_ms, expires_ms, last_used_ms, revoked_ms, webhook_url FROM "
                "api_tokens ORDER BY name");
        // Cleared first; if a step fails, the vector keeps the rows read before it.
        tokens->clear();
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            TokenRecord t;
            t.name = q.ColText(0);
            std::string why;
            // Scopes text that ParseScopes refuses becomes 0 instead of failing the whole listing,
            // and the reason is dropped.
            t.scopes = ParseScopes(q.ColText(1), &why).value_or(0);
            t.createdMs = q.ColInt(2);
            t.expiresMs = q.ColInt(3);
            t.lastUsedMs = q.ColInt(4);
            t.revokedMs = q.ColInt(5);
            t.webhookUrl = q.ColText(6);
            tokens->push_back(std::move(t));
        }
        return rc == SQLITE_DONE || q.Fail(error);
    }

    // Looks the row up first so that an unknown name and an earlier revocation are told apart from
    // a fresh one. Revocation only stamps revoked_ms; the row stays.
    bool Revoke(const std::string& name, RevokeOutcome* outcome, std::string* error) override {
        Query find(db_, "SELECT revoked_ms FROM api_tokens WHERE name = ?");
        find.Text(name);
        const int rc = find.Step();
        if (rc == SQLITE_DONE) {
            *outcome = RevokeOutcome::Unknown;
            return true;
        }
        if (rc != SQLITE_ROW) return find.Fail(error);
        // A nonzero revoked_ms is the earlier revocation time, and it is left unchanged.
        if (find.ColInt(0) != 0) {
            *outcome = RevokeOutcome::AlreadyRevoked;
            return true;
        }
        Query q(db_, std::string("UPDATE api_tokens SET revoked_ms = ") + kNowMs + " WHERE name = ?");
        q.Text(name);
        if (q.Step() != SQLITE_DONE) return q.Fail(error);
        *outcome = RevokeOutcome::Revoked;
        return true;
    }

    bool Check(const std::string& sha256, TokenState* state, TokenRecord* record,
               std::string* error) override {
        // One UPDATE with RETURNING stamps last_used_ms only when the token is unrevoked and
        // unexpired, and also returns the row with the SQL time. The state below is therefore
        // judged against time read by the same statement.
        Query q(db_,
                std::string("UPDATE api_tokens SET last_used_ms = CASE WHEN revoked_ms = 0 AND (expires_ms "
                            "= 0 OR expires_ms > ") +
                    kNowMs + ") THEN " + kNowMs +
                    " ELSE last_used_ms END WHERE sha256 = ? RETURNING name, scopes, created_ms, "
                    "expires_ms, revoked_ms, webhook_url, webhook_secret, " +
                    kNowMs);
        q.Text(sha256);
        const int rc = q.Step();
        // No row has this hash: record is left untouched.
        if (rc == SQLITE_DONE) {
            *state = TokenState::Unknown;
            return true;
        }
        if (rc != SQLITE_ROW) return q.Fail(error);
        TokenRecord t;
        t.name = q.ColText(0);
        std::string why;
        t.scopes = ParseScopes(q.ColText(1), &why).value_or(0);
        t.createdMs = q.ColInt(2);
        t.expiresMs = q.ColInt(3);
        t.revokedMs = q.ColInt(4);
        t.webhookUrl = q.ColText(5);
        t.webhookSecret = q.ColText(6);
        // Revocation wins over expiry, and expiry uses <=. With expiresMs 5000 and now 5000 the
        // token is Expired; expiresMs 0 never expires.
        const int64_t now = q.ColInt(7);
        *state = t.revokedMs != 0                         ? TokenState::Revoked
                 : t.expiresMs != 0 && t.expiresMs <= now ? TokenState::Expired
                                                          : TokenState::Valid;
        // Steps once more so the statement runs to completion; a second matching row also ends
        // here as a failure.
        if (q.Step() != SQLITE_DONE) return q.Fail(error);
        *record = std::move(t);
        return true;
    }

    // OR IGNORE turns a row that breaks a table constraint into a silent success, so noting the
    // same submission twice does not fail.
    bool NoteSubmission(const std::string& md5, const std::string& token, std::string* error) override {
        Query q(db_, std::string(
                         "INSERT OR IGNORE INTO api_submissions (md5, token, submitted_ms) VALUES (?, ?, ") +
                         kNowMs + ")");
        q.Text(md5).Text(token);
        return q.Step() == SQLITE_DONE || q.Fail(error);
    }

    // Column 5 is lease_expires_ms minus the SQL time, meaning the lease's remaining milliseconds,
    // which is negative once the lease has passed. Values fill SampleRowView by position in SELECT
    // order.
    bool Rows(const std::string& md5, std::vector<SampleRowView>* rows, std::string* error) override {
        Query q(
            db_,
            std::string("SELECT sample_type, state, attempt, failures, lease_owner, lease_expires_ms - ") +
                kNowMs +
                ", enqueued_ms, finished_ms, failure, priority, extension FROM samples WHERE md5 = ? "
                "ORDER BY sample_type");
        q.Text(md5);
        rows->clear();
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            rows->push_back({q.ColText(0), q.ColText(1), q.ColInt(2), q.ColInt(3), q.ColText(4), q.ColInt(5),
                             q.ColInt(6), q.ColInt(7), q.ColText(8), q.ColInt(9), q.ColText(10)});
        }
        return rc == SQLITE_DONE || q.Fail(error);
    }

    bool Page(const std::string& state, int64_t sinceMs, const AnalysisCursor& before, int limit,
              std::vector<AnalysisRow>* rows, std::string* error) override {
        // Keyset paging, newest first: a row qualifies only when it lies strictly before the
        // cursor in (enqueued_ms, seq) order. With cursor (900, 42), the rows (900, 41) and (899,
        // 70) qualify and (900, 42) does not. An empty state turns the state filter off, and rows
        // with an empty sample_type are skipped.
        Query q(db_,
                "SELECT md5, sample_type, state, enqueued_ms, finished_ms, seq, failure FROM samples WHERE "
                "sample_type <> '' AND (? = '' OR state = ?) AND enqueued_ms >= ? AND (enqueued_ms < ? OR "
                "(enqueued_ms = ? AND seq < ?)) ORDER BY enqueued_ms DESC, seq DESC LIMIT ?");
        q.Text(state).Text(state).Int(sinceMs).Int(before.enqueuedMs).Int(before.enqueuedMs).Int(before.seq);
        // The limit is clamped to 1..1000, so 0 becomes 1 and 5000 becomes 1000.
        q.Int(std::max(1, std::min(limit, 1000)));
        rows->clear();
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW)
            rows->push_back({q.ColText(0), q.ColText(1), q.ColText(2), q.ColInt(3), q.ColInt(4), q.ColInt(5),
                             q.ColText(6)});
        return rc == SQLITE_DONE || q.Fail(error);
    }

    bool Finished(int64_t sinceMs, std::vector<FinishedSubmission>* rows, std::string* error) override {
        // Finished analyses of submissions whose token is unrevoked and has a webhook, minus those
        // already noted in api_deliveries with the same md5, type, token and finished_ms. An
        // analysis that finishes again with a new finished_ms is therefore offered again. Rows
        // come oldest first, at most 1000 per call, with sinceMs as a strict lower bound.
        Query q(
            db_,
            "SELECT s.md5, s.sample_type, s.state, s.finished_ms, s.failure, t.name, t.webhook_url, "
            "t.webhook_secret FROM samples s JOIN api_submissions a ON a.md5 = s.md5 JOIN api_tokens t ON "
            "t.name = a.token WHERE s.sample_type <> '' AND s.state IN ('done', 'failed') AND "
            "s.finished_ms > ? AND t.webhook_url <> '' AND t.revoked_ms = 0 AND NOT EXISTS (SELECT 1 FROM "
            "api_deliveries d WHERE d.md5 = s.md5 AND d.sample_type = s.sample_type AND d.token = t.name AND "
            "d.finished_ms = s.finished_ms) ORDER BY s.finished_ms, s.md5, s.sample_type LIMIT 1000");
        q.Int(sinceMs);
        rows->clear();
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW)
            rows->push_back({q.ColText(0), q.ColText(1), q.ColText(2), q.ColInt(3), q.ColText(4),
                             q.ColText(5), q.ColText(6), q.ColText(7)});
        return rc == SQLITE_DONE || q.Fail(error);
    }

    bool NoteDelivery(const FinishedSubmission& call, DeliveryOutcome outcome, std::string* error) override {
        // Any outcome, "given up" included, satisfies the NOT EXISTS in Finished, so this finish
        // is not offered again; a repeated note is ignored.
        Query q(db_,
                std::string("INSERT OR IGNORE INTO api_deliveries (md5, sample_type, token, finished_ms, "
                            "outcome, noted_ms) VALUES (?, ?, ?, ?, ?, ") +
                    kNowMs + ")");
        q.Text(call.md5).Text(call.type).Text(call.token).Int(call.finishedMs);
        q.Text(outcome == DeliveryOutcome::Delivered ? "delivered" : "given up");
        return q.Step() == SQLITE_DONE || q.Fail(error);
    }

    // Takes the time from SQL so callers compare it with stored timestamps on the same clock.
    bool NowMs(int64_t* now, std::string* error) override {
        Query q(db_, std::string("SELECT ") + kNowMs);
        if (q.Step() != SQLITE_ROW) return q.Fail(error);
        *now = q.ColInt(0);
        return true;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace

// Each call opens the queue first and then a separate connection of its own.
std::unique_ptr<TokenStore> OpenSqliteTokenStore(const std::string& path, std::string* error) {
    auto tables = std::make_unique<SqliteWebTables>();
    if (!tables->Open(path, error)) return nullptr;
    return tables;
}

std::unique_ptr<SampleView> OpenSqliteSampleView(const std::string& path, std::string* error) {
    auto tables = std::make_unique<SqliteWebTables>();
    if (!tables->Open(path, error)) return nullptr;
    return tables;
}

}  // namespace sandock::queue
