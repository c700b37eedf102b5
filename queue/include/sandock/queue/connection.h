// The connection to the queue's PostgreSQL server through libpq: the queue address (a libpq connection
// URI) checked before use, statements with parameters, and reconnecting with back-off. Failures are
// values; a lost server is logged once when it goes and once when it is back.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::queue {

// What the queue address says, ready for libpq.
struct ConnectionTarget {
    std::string conninfo;  // keyword=value form libpq connects with (the URI's options plus our defaults)
    std::string display;   // user@host:port/db, for log lines (never holds a secret)
};

// True for an address the PostgreSQL back-end serves ("postgresql://" or "postgres://").
bool IsPostgresqlUri(std::string_view uri);

// Parses a queue address with libpq's own parser. A password in it is refused: the profile is copied
// into the guest, so the password comes from libpq's password file or environment instead. sslmode and
// every other option of the URI are kept as written; the connect time-out and TCP keep-alives get
// bounded defaults where the URI names none, so a dead server or a cut link is noticed. Empty with the
// reason in *error when the address cannot be used.
std::optional<ConnectionTarget> ParseQueueUri(std::string_view uri, std::string* error);

// Waits between attempts: doubles from first to max.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max) {}
    // The wait before the next attempt.
    std::chrono::milliseconds Next();
    void Reset() { next_ = std::chrono::milliseconds(0); }

  private:
    std::chrono::milliseconds first_, max_, next_{0};
};

// One query's outcome. Holds the PGresult; moves only.
class Result {
  public:
    Result() = default;
    explicit Result(PGresult* res) : res_(res) {}
    Result(Result&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
    Result& operator=(Result&& o) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    // The statement ran (a command, or rows returned).
    bool ok() const;
    // The SQLSTATE of a failed statement ("" when there is none, e.g. the connection broke).
    std::string sqlState() const;
    int rows() const { return res_ ? PQntuples(res_) : 0; }
    bool isNull(int row, int col) const { return !res_ || PQgetisnull(res_, row, col); }
    // The text (or, in a binary result, the raw bytes) of a field.
    std::string text(int row, int col) const;
    // The same without a copy; valid while the Result lives.
    std::string_view view(int row, int col) const;
    long long integer(int row, int col) const;
    // Rows a command changed.
    long long affected() const;

  private:
    PGresult* res_ = nullptr;
};

// A parameter: text, or raw bytes (sent in binary, for bytea), or SQL NULL.
struct Param {
    std::optional<std::string> value;
    bool binary = false;
    static Param Text(std::string v) { return Param{std::move(v), false}; }
    static Param Int(long long v) { return Param{std::to_string(v), false}; }
    static Param Bytes(std::string v) { return Param{std::move(v), true}; }
    static Param Null() { return Param{std::nullopt, false}; }
};

using LogLine = std::function<void(const std::string&)>;

// One connection, opened on demand. Exec reports a broken connection as a failed Result; the next Exec
// connects again. Not thread-safe: one per thread.
class Connection {
  public:
    Connection(ConnectionTarget target, LogLine log);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const ConnectionTarget& target() const { return target_; }
    // Connections of one program to one server share what they noticed: an outage is logged once,
    // however many of them meet it, and so is its end.
    void ShareOutageReports(const Connection& other) { outage_ = other.outage_; }
    // Runs after every successful connect (session settings, LISTEN); a false answer counts as a failed
    // connect.
    void SetOnConnect(std::function<bool(Connection&)> onConnect) { onConnect_ = std::move(onConnect); }
    // One attempt when not connected. False with the cause in *error.
    bool TryConnect(std::string* error = nullptr);
    // Whether the last failed attempt reached a server that answers and refused this connection (password,
    // role, database, pg_hba.conf): no outage, and waiting does not help. Not logged as an outage.
    bool refused() const { return refused_; }
    // Attempts with back-off until connected, until `limit` has passed, until stop() says so, or until
    // the server refuses (refused()). The first failure is logged once ("unreachable ... retrying"), the
    // return once ("reachable again").
    bool ConnectWithBackoff(std::chrono::milliseconds limit, const std::function<bool()>& stop = {});
    bool connected() const;
    // Closes the connection (the next Exec or TryConnect opens a new one).
    void Drop();
    // The server-side process of this session (0 when not connected), e.g. to end it in tests.
    int backendPid() const;

    // Runs one statement with parameters ($1, $2 ...). With binaryResult every field comes back as raw
    // bytes (use it only for bytea columns). Connects first when needed (one attempt).
    Result Exec(const std::string& sql, const std::vector<Param>& params = {}, bool binaryResult = false);
    // Runs one statement and hands its rows to onRow one at a time as they arrive (each Result holds
    // one row), so an answer larger than memory can be read. When onRow returns false the remaining
    // rows are skipped. False when the statement failed or onRow declined.
    bool ExecRows(const std::string& sql, const std::vector<Param>& params, bool binaryResult,
                  const std::function<bool(const Result& row)>& onRow);
    // Runs several statements without parameters (schema scripts).
    bool ExecScript(const std::string& sql, std::string* error = nullptr);
    // The last error of the connection, on one line.
    std::string lastError() const;
    // For LISTEN: waits until a notification arrives or `wait` passes; true when one arrived (all
    // pending ones are consumed). False at once when not connected.
    bool WaitForNotification(std::chrono::milliseconds wait);

    PGconn* raw() { return conn_; }

  private:
    void NoteFailure(const std::string& cause);
    // After a failed statement: a broken connection is noted and dropped; otherwise lastError is set.
    void NoteStatementFailure();
    void NoteSuccess();

    ConnectionTarget target_;
    LogLine log_;
    std::function<bool(Connection&)> onConnect_;
    PGconn* conn_ = nullptr;
    struct Outage {
        std::mutex mutex;
        bool down = false;  // an outage logged and its end not yet
    };
    std::shared_ptr<Outage> outage_ = std::make_shared<Outage>();
    std::string lastError_;
    bool refused_ = false;
};

// A statement's failure on one line: the server's message, or the connection's.
std::string OneLine(std::string_view message);

}  // namespace sandock::queue
