#include "sandock/queue/connection.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace sandock::queue {

namespace {

// Options given a bounded value when the address names none: a dead server, a cut link or a stalled
// peer must end a statement with an error instead of a wait without limit.
constexpr struct {
    // Pairs a libpq connection keyword with the text value used when the address does not name
    // that keyword.
    const char* keyword;
    const char* value;
} kBoundedDefaults[] = {
    {"connect_timeout", "10"},       {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "3"},    {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
    {"application_name", "sandock"},
};

// Puts the value in single quotes and escapes quote and backslash with a backslash, as conninfo
// values require; for example it's becomes 'it\'s', and an empty value becomes ''.
std::string Quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

// libpq error messages often end in a newline or span several lines. Newline, carriage return and
// tab each become a space, and trailing spaces are cut, so "FATAL: no\n" becomes "FATAL: no";
// leading spaces are kept.
std::string OneLine(std::string_view message) {
    std::string out;
    for (char c : message) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Only these two exact, case-sensitive prefixes are accepted.
bool IsPostgresqlUri(std::string_view uri) {
    return uri.starts_with("postgresql://") || uri.starts_with("postgres://");
}

// On failure it returns nullopt and sets *error, but only when error is non-null.
std::optional<ConnectionTarget> ParseQueueUri(std::string_view uri, std::string* error) {
    auto fail = [&](std::string cause) -> std::optional<ConnectionTarget> {
        if (error) *error = std::move(cause);
        return std::nullopt;
    };
    if (!IsPostgresqlUri(uri)) return fail("not a postgresql:// address");
    std::string text(uri);
    char* parseError = nullptr;
    // PQconninfoParse returns every option libpq knows, with val null for those the address leaves
    // out. The caller frees parseError with PQfreemem; a null result with no message is taken to
    // mean libpq ran out of memory.
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &parseError);
    if (!options) {
        std::string cause = parseError ? OneLine(parseError) : "out of memory";
        if (parseError) PQfreemem(parseError);
        return fail("the address cannot be read: " + cause);
    }
    ConnectionTarget target;
    std::string user, host, port, dbname, sslmode;
    bool hasPassword = false;
    std::vector<std::string> given;
    // The option array ends at the entry whose keyword is null.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        std::string keyword = o->keyword, value = o->val;
        // The password never enters conninfo, and only a non-empty password counts as one being
        // given.
        if (keyword == "password") {
            if (!value.empty()) hasPassword = true;
            continue;
        }
        given.push_back(keyword);
        if (!target.conninfo.empty()) target.conninfo += ' ';
        target.conninfo += keyword + "=" + Quote(value);
        if (keyword == "user") user = value;
        if (keyword == "host") host = value;
        // hostaddr only fills the display host while host is still empty, and a later host
        // overwrites it, so host wins whenever both are given.
        if (keyword == "hostaddr" && host.empty()) host = value;
        if (keyword == "port") port = value;
        if (keyword == "dbname") dbname = value;
        if (keyword == "sslmode") sslmode = value;
    }
    PQconninfoFree(options);
    // The check runs after PQconninfoFree, so the option array is released on this path too.
    if (hasPassword) {
        return fail(
            "the address holds a password; the profile is copied into the guest, so give the password in "
            "libpq's password file (~/.pgpass or PGPASSFILE) or in PGPASSWORD instead");
    }
    // An address with connect_timeout=3 keeps its 3 and gets the other six defaults appended after
    // its own options.
    for (const auto& d : kBoundedDefaults) {
        if (std::find(given.begin(), given.end(), d.keyword) != given.end()) continue;
        if (!target.conninfo.empty()) target.conninfo += ' ';
        target.conninfo += std::string(d.keyword) + "=" + Quote(d.value);
    }
    // For example, user u, host db, port 5432 and dbname q give "u@db:5432/q"; with no host and no
    // user it gives "(local socket)/q".
    target.display = (user.empty() ? "" : user + "@") + (host.empty() ? "(local socket)" : host) +
                     (port.empty() ? "" : ":" + port) + "/" + dbname;
    if (!sslmode.empty()) target.display += " sslmode=" + sslmode;
    return target;
}

// While next_ is zero the first delay is returned, and after that each delay doubles up to max_.
// With 250 and 4000 this gives 250, 500, 1000, 2000, 4000, 4000, and so on.
std::chrono::milliseconds Backoff::Next() {
    next_ = next_.count() == 0 ? first_ : std::min(max_, next_ * 2);
    return next_;
}

// Frees the result this object held, takes the other's result and nulls it so the source's
// destructor frees nothing; a self-move changes nothing.
Result& Result::operator=(Result&& o) noexcept {
    if (this != &o) {
        if (res_) PQclear(res_);
        res_ = o.res_;
        o.res_ = nullptr;
    }
    return *this;
}

Result::~Result() {
    if (res_) PQclear(res_);
}

// A null result (no connection, or libpq out of memory) is never ok. PGRES_SINGLE_TUPLE counts as
// ok so each row handed over by ExecRows reads as ok.
bool Result::ok() const {
    if (!res_) return false;
    auto status = PQresultStatus(res_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

// Empty when there is no result or the error has no SQLSTATE field, as with errors raised on the
// client side.
std::string Result::sqlState() const {
    if (!res_) return "";
    const char* state = PQresultErrorField(res_, PG_DIAG_SQLSTATE);
    return state ? state : "";
}

std::string Result::text(int row, int col) const {
    return std::string(view(row, col));
}

// An out-of-range row or column and a NULL field all give an empty view, which cannot be told
// apart from an empty string. PQgetlength gives the exact length, so binary values with NUL bytes
// stay whole. The view lives only as long as this Result.
std::string_view Result::view(int row, int col) const {
    if (!res_ || row >= PQntuples(res_) || col >= PQnfields(res_) || PQgetisnull(res_, row, col)) return {};
    return {PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col))};
}

// NULL or empty gives 0, and strtoll stops at the first non-digit, so "12x" gives 12.
long long Result::integer(int row, int col) const {
    std::string t = text(row, col);
    return t.empty() ? 0 : std::strtoll(t.c_str(), nullptr, 10);
}

// PQcmdTuples gives an empty string for commands that report no count, and that is read as 0.
long long Result::affected() const {
    if (!res_) return 0;
    const char* n = PQcmdTuples(res_);
    return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

Connection::Connection(ConnectionTarget target, LogLine log)
    : target_(std::move(target)), log_(std::move(log)) {}

Connection::~Connection() {
    Drop();
}

// Nulls conn_ after finishing it, so a second call, connected() and the destructor all see no
// handle.
void Connection::Drop() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

bool Connection::connected() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

// 0 stands for "no session".
int Connection::backendPid() const {
    return connected() ? PQbackendPID(conn_) : 0;
}

std::string Connection::lastError() const {
    return lastError_;
}

// down stays true until NoteSuccess, so only the first failure of an outage is logged, while
// lastError_ always takes the newest cause.
void Connection::NoteFailure(const std::string& cause) {
    lastError_ = cause;
    std::lock_guard lock(outage_->mutex);
    if (!outage_->down && log_)
        log_("Queue database " + target_.display + " unreachable (" + cause + "), retrying with back-off");
    outage_->down = true;
}

// Logs only when an outage was noted before this success.
void Connection::NoteSuccess() {
    std::lock_guard lock(outage_->mutex);
    if (outage_->down && log_) log_("Queue database " + target_.display + " reachable again");
    outage_->down = false;
}

// Returns at once while the session is good. Otherwise it replaces any bad handle with a fresh
// blocking connect, and refused_ is reset so that it describes this attempt only.
bool Connection::TryConnect(std::string* error) {
    if (connected()) return true;
    Drop();
    refused_ = false;
    conn_ = PQconnectdb(target_.conninfo.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        std::string cause = conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory";
        Drop();
        // A server that is up (not starting, not stopping) and still says no has refused this role.
        refused_ = PQping(target_.conninfo.c_str()) == PQPING_OK;
        // A refusal is not an outage: nothing is logged, the outage state is left alone, and
        // ConnectWithBackoff stops retrying.
        if (refused_)
            lastError_ = cause;
        else
            NoteFailure(cause);
        if (error) *error = cause;
        return false;
    }
    // Notices (e.g. "relation already exists, skipping") are not ours to show.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Every new session gets its settings (and its LISTEN again, e.g. after a server restart).
    if (onConnect_ && !onConnect_(*this)) {
        // lastError_ here holds what the hook's failed statements recorded through
        // NoteStatementFailure or ExecScript.
        std::string cause = "the session could not be set up: " + lastError_;
        Drop();
        NoteFailure(cause);
        if (error) *error = cause;
        return false;
    }
    NoteSuccess();
    return true;
}

// Retries until a session is made, the server refuses, the deadline passes or stop returns true.
// With a limit of 1 s and instant failures, it tries at 0, 250, 750 and 1000 ms (waits of 250, 500
// and then the 250 ms that are left) and returns false.
bool Connection::ConnectWithBackoff(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Backoff backoff(std::chrono::milliseconds(250), std::chrono::milliseconds(4000));
    for (;;) {
        if (TryConnect()) return true;
        // A refusal will not change by waiting, so it ends the loop at once.
        if (refused_) return false;
        auto wait = backoff.Next();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The wait never runs past the deadline.
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        // Sleep in short steps so a stop request is seen soon.
        auto until = now + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (stop && stop()) return false;
            std::this_thread::sleep_for(std::min(std::chrono::milliseconds(100),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     until - std::chrono::steady_clock::now())));
        }
        // Checked again after the last step, so a stop raised during it does not start another
        // connect.
        if (stop && stop()) return false;
    }
}

namespace {

// libpq's view of a statement's parameters; points into params.
struct ParamArrays {
    // A missing value becomes a null pointer, which libpq sends as SQL NULL; format 1 is binary
    // and 0 is text. The pointers borrow params' strings and are valid only while params lives
    // unchanged.
    explicit ParamArrays(const std::vector<Param>& params) {
        for (const auto& p : params) {
            values.push_back(p.value ? p.value->data() : nullptr);
            lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
            formats.push_back(p.binary ? 1 : 0);
        }
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
};

}  // namespace

// A lost connection counts as an outage and the handle is dropped so the next call reconnects. An
// error on a live session, such as a constraint failure, only updates lastError_.
void Connection::NoteStatementFailure() {
    if (PQstatus(conn_) == CONNECTION_BAD) {
        NoteFailure(OneLine(PQerrorMessage(conn_)));
        Drop();
    } else {
        lastError_ = OneLine(PQerrorMessage(conn_));
    }
}

// Returns an empty Result, whose ok() is false, when no session can be made. Parameter types are
// left null for the server to infer from the SQL.
Result Connection::Exec(const std::string& sql, const std::vector<Param>& params, bool binaryResult) {
    if (!connected() && !TryConnect()) return Result();
    ParamArrays p(params);
    Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, p.values.data(),
                               p.lengths.data(), p.formats.data(), binaryResult ? 1 : 0));
    if (!result.ok()) NoteStatementFailure();
    return result;
}

bool Connection::ExecRows(const std::string& sql, const std::vector<Param>& params, bool binaryResult,
                          const std::function<bool(const Result& row)>& onRow) {
    if (!connected() && !TryConnect()) return false;
    ParamArrays p(params);
    // If the send fails, nothing is queued on the session, so no results have to be drained.
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, p.values.data(),
                           p.lengths.data(), p.formats.data(), binaryResult ? 1 : 0)) {
        NoteStatementFailure();
        return false;
    }
    // Row by row as the server sends them: libpq holds one row at a time, not the whole answer.
    if (PQsetSingleRowMode(conn_) != 1) {
        // The query is already sent but its rows cannot be read one at a time, so the handle is
        // dropped rather than reused with an answer still pending.
        lastError_ = "the server's answer cannot be read row by row";
        Drop();
        return false;
    }
    bool ok = true, wanted = true;
    // PQgetResult is read until it returns null, which libpq needs before the session takes
    // another command. A successful answer ends with an empty PGRES_TUPLES_OK, and each Result
    // frees its PGresult at the end of its iteration.
    while (PGresult* res = PQgetResult(conn_)) {
        Result row(res);
        auto status = PQresultStatus(res);
        if (status == PGRES_SINGLE_TUPLE) {
            // After onRow declines, the rest of the answer is read and dropped: the connection stays
            // usable.
            if (wanted) wanted = onRow(row);
        } else if (status != PGRES_TUPLES_OK) {
            ok = false;
            NoteStatementFailure();
        }
    }
    // Returns false both on a statement error and when onRow stopped early.
    return ok && wanted;
}

// PQexec without parameters lets one string hold several statements separated by semicolons. Its
// result is the last statement's, so an earlier error surfaces through that result.
bool Connection::ExecScript(const std::string& sql, std::string* error) {
    if (!connected() && !TryConnect(error)) return false;
    Result result(PQexec(conn_, sql.c_str()));
    if (result.ok()) return true;
    std::string cause = OneLine(PQerrorMessage(conn_));
    if (PQstatus(conn_) == CONNECTION_BAD) {
        NoteFailure(cause);
        Drop();
    }
    lastError_ = cause;
    if (error) *error = cause;
    return false;
}

// Returns true when at least one notification arrived. All pending notifications are read and
// freed, so the caller learns only that some came, not how many or on which channel.
bool Connection::WaitForNotification(std::chrono::milliseconds wait) {
    if (!connected()) return false;
    auto drain = [&] {
        bool any = false;
        while (PGnotify* n = PQnotifies(conn_)) {
            any = true;
            PQfreemem(n);
        }
        return any;
    };
    // Reads whatever already reached the socket first, so a notification buffered during an
    // earlier statement is seen without polling.
    if (PQconsumeInput(conn_) == 0) {
        NoteFailure(OneLine(PQerrorMessage(conn_)));
        Drop();
        return false;
    }
    if (drain()) return true;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    // A wait of 0 polls without blocking. A timeout (0) or a poll error (negative) both return
    // false without marking an outage.
    int rc = poll(&pfd, 1, static_cast<int>(wait.count()));
    if (rc <= 0) return false;
    if (PQconsumeInput(conn_) == 0) {
        NoteFailure(OneLine(PQerrorMessage(conn_)));
        Drop();
        return false;
    }
    return drain();
}

}  // namespace sandock::queue
