// sandock-web's tables in a PostgreSQL queue. Token administration runs as the owner role on the table
// itself; the web server's role reaches tokens, submissions and the samples through the functions
// granted to "sandock_web" (schema.cpp).
#include <string>
#include <vector>

#include "sandock/queue/connection.h"
#include "sandock/queue/sample_view.h"
#include "sandock/queue/schema.h"
#include "sandock/queue/token_store.h"

namespace sandock::queue {

namespace {

constexpr int kStatementTimeoutMs = 30000;

class PostgresqlWebTables : public TokenStore, public SampleView {
  public:
    explicit PostgresqlWebTables(ConnectionTarget target) : conn_(std::move(target), {}) {
        conn_.SetOnConnect([this](Connection& c) {
            if (!ConfigureSession(c, kStatementTimeoutMs, kStatementTimeoutMs)) return false;
            schemaError_.clear();
            return CheckSchema(c, &schemaError_);
        });
    }

    bool Open(std::string* error) {
        if (conn_.TryConnect(error)) return true;
        if (!schemaError_.empty()) *error = schemaError_;
        return false;
    }

    bool Add(const NewToken& token, const std::string& sha256, const std::string& webhookSecret,
             std::string* error) override {
        Result r = conn_.Exec(
            "INSERT INTO api_tokens (name, scopes, sha256, created_ms, expires_ms, webhook_url, "
            "webhook_secret) "
            "VALUES ($1, $2, $3, sandock_now_ms(), CASE WHEN $4::bigint > 0 THEN sandock_now_ms() + "
            "$4::bigint * "
            "86400000 ELSE 0 END, $5, $6) ON CONFLICT (name) DO NOTHING",
            {Param::Text(token.name), Param::Text(ScopesText(token.scopes)), Param::Text(sha256),
             Param::Int(token.expiresDays), Param::Text(token.webhookUrl), Param::Text(webhookSecret)});
        if (!r.ok()) return Fail(error);
        if (r.affected() == 0) {
            *error = "a token named " + token.name + " exists (revoked tokens keep their name)";
            return false;
        }
        return true;
    }

    bool List(std::vector<TokenRecord>* tokens, std::string* error) override {
        Result r = conn_.Exec(
            "SELECT name, scopes, created_ms, expires_ms, last_used_ms, revoked_ms, webhook_url FROM "
            "api_tokens "
            "ORDER BY name");
        if (!r.ok()) return Fail(error);
        tokens->clear();
        for (int i = 0; i < r.rows(); ++i) {
            TokenRecord t;
            t.name = r.text(i, 0);
            std::string why;
            t.scopes = ParseScopes(r.text(i, 1), &why).value_or(0);
            t.createdMs = r.integer(i, 2);
            t.expiresMs = r.integer(i, 3);
            t.lastUsedMs = r.integer(i, 4);
            t.revokedMs = r.integer(i, 5);
            t.webhookUrl = r.text(i, 6);
            tokens->push_back(std::move(t));
        }
        return true;
    }

    bool Revoke(const std::string& name, RevokeOutcome* outcome, std::string* error) override {
        Result r = conn_.Exec(
            "WITH t AS (SELECT revoked_ms FROM api_tokens WHERE name = $1 FOR UPDATE), "
            "u AS (UPDATE api_tokens SET revoked_ms = sandock_now_ms() WHERE name = $1 AND revoked_ms = 0 "
            "RETURNING 1) SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM u)",
            {Param::Text(name)});
        if (!r.ok()) return Fail(error);
        *outcome = r.integer(0, 0) == 0   ? RevokeOutcome::Unknown
                   : r.integer(0, 1) == 1 ? RevokeOutcome::Revoked
                                          : RevokeOutcome::AlreadyRevoked;
        return true;
    }

    bool Check(const std::string& sha256, TokenState* state, TokenRecord* record,
               std::string* error) override {
        Result r = conn_.Exec("SELECT * FROM sandock_token_check($1)", {Param::Text(sha256)});
        if (!r.ok()) return Fail(error);
        if (r.rows() == 0) {
            *state = TokenState::Unknown;
            return true;
        }
        TokenRecord t;
        t.name = r.text(0, 0);
        std::string why;
        t.scopes = ParseScopes(r.text(0, 1), &why).value_or(0);
        t.createdMs = r.integer(0, 2);
        t.expiresMs = r.integer(0, 3);
        const std::string s = r.text(0, 4);
        t.webhookUrl = r.text(0, 5);
        t.webhookSecret = r.text(0, 6);
        *state = s == "valid"     ? TokenState::Valid
                 : s == "expired" ? TokenState::Expired
                                  : TokenState::Revoked;
        *record = std::move(t);
        return true;
    }

    bool NoteSubmission(const std::string& md5, const std::string& token, std::string* error) override {
        return conn_.Exec("SELECT sandock_note_submission($1, $2)", {Param::Text(md5), Param::Text(token)})
                   .ok() ||
               Fail(error);
    }

    bool Rows(const std::string& md5, std::vector<SampleRowView>* rows, std::string* error) override {
        Result r = conn_.Exec("SELECT * FROM sandock_sample_rows($1)", {Param::Text(md5)});
        if (!r.ok()) return Fail(error);
        rows->clear();
        for (int i = 0; i < r.rows(); ++i)
            rows->push_back({r.text(i, 0), r.text(i, 1), r.integer(i, 2), r.integer(i, 3), r.text(i, 4),
                             r.integer(i, 5), r.integer(i, 6), r.integer(i, 7), r.text(i, 8), r.integer(i, 9),
                             r.text(i, 10)});
        return true;
    }

    bool Page(const std::string& state, int64_t sinceMs, const AnalysisCursor& before, int limit,
              std::vector<AnalysisRow>* rows, std::string* error) override {
        Result r = conn_.Exec("SELECT * FROM sandock_analyses_page($1, $2, $3, $4, $5)",
                              {state.empty() ? Param::Null() : Param::Text(state), Param::Int(sinceMs),
                               Param::Int(before.enqueuedMs), Param::Int(before.seq), Param::Int(limit)});
        if (!r.ok()) return Fail(error);
        rows->clear();
        for (int i = 0; i < r.rows(); ++i)
            rows->push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3), r.integer(i, 4),
                             r.integer(i, 5), r.text(i, 6)});
        return true;
    }

    bool Finished(int64_t sinceMs, std::vector<FinishedSubmission>* rows, std::string* error) override {
        Result r = conn_.Exec("SELECT * FROM sandock_finished_submissions($1)", {Param::Int(sinceMs)});
        if (!r.ok()) return Fail(error);
        rows->clear();
        for (int i = 0; i < r.rows(); ++i)
            rows->push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3), r.text(i, 4),
                             r.text(i, 5), r.text(i, 6), r.text(i, 7)});
        return true;
    }

    bool NoteDelivery(const FinishedSubmission& call, DeliveryOutcome outcome, std::string* error) override {
        Result r =
            conn_.Exec("SELECT sandock_note_delivery($1, $2, $3, $4, $5)",
                       {Param::Text(call.md5), Param::Text(call.type), Param::Text(call.token),
                        Param::Int(call.finishedMs),
                        Param::Text(outcome == DeliveryOutcome::Delivered ? "delivered" : "given up")});
        return r.ok() || Fail(error);
    }

    bool NowMs(int64_t* now, std::string* error) override {
        Result r = conn_.Exec("SELECT sandock_now_ms()");
        if (!r.ok()) return Fail(error);
        *now = r.integer(0, 0);
        return true;
    }

  private:
    bool Fail(std::string* error) {
        *error = conn_.lastError();
        return false;
    }

    Connection conn_;
    std::string schemaError_;
};

template <typename T>
std::unique_ptr<T> OpenTables(const std::string& uri, std::string* error) {
    auto target = ParseQueueUri(uri, error);
    if (!target) return nullptr;
    auto tables = std::make_unique<PostgresqlWebTables>(*std::move(target));
    if (!tables->Open(error)) return nullptr;
    return tables;
}

}  // namespace

std::unique_ptr<TokenStore> OpenPostgresqlTokenStore(const std::string& uri, std::string* error) {
    return OpenTables<TokenStore>(uri, error);
}

std::unique_ptr<SampleView> OpenPostgresqlSampleView(const std::string& uri, std::string* error) {
    return OpenTables<SampleView>(uri, error);
}

}  // namespace sandock::queue
