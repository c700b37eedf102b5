// The shared sample queue: one table of analyses (sample MD5 + sample-type) that the workers of a host
// (SQLite) or of many hosts (PostgreSQL) feed and claim, so that several Probands share one workload
// without analysing a sample twice and without losing one when a worker dies.
//
// Every back-end implements SampleQueue over the same schema (kQueueSchemaColumns) and passes the same
// test suite (worker/tests/sample_queue_suite.h). Times that decide who holds what (lease expiry,
// enqueue order) are taken from the database's own clock, never from a worker's, so workers whose
// clocks disagree still agree on whose lease ran out.
//
// Contract of one analysis row:
//
//   queued --Claim--> claimed --Complete--> done
//     ^                 |  \---Fail(final, or failures reached the limit)--> failed
//     |                 |---Fail(retry)/Release---------------------------------> queued
//     +-----------------+ lease expired and taken over by the next Claim (counts as a failure)
//
// - Identity is (md5, sample_type). Enqueueing an identity that exists changes nothing.
// - A Claim hands a row to exactly one owner and raises its attempt number; the attempt is the fencing
//   token: Heartbeat, Complete, Fail and Release only act while the row is still claimed by that owner
//   with that attempt, so a worker that was presumed dead and wakes up later cannot finish it.
// - A lease lasts lease_seconds from the last Claim or Heartbeat (database clock). A row whose lease
//   has run out is claimable again; a row that lost its lease `max_failures` times is marked failed.
// - sample_type "" marks an untyped submission (sandock-submit knows no profile): the worker that
//   claims it types it with its own sample-types, enqueues one row per accepting type and completes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::queue {

enum class QueueState { Queued, Claimed, Done, Failed };

// "queued", "claimed", "done", "failed": the words stored in the state column.
const char* QueueStateName(QueueState state);
std::optional<QueueState> QueueStateFromName(const std::string& name);

// The columns of the table "samples", the same for every engine (types given for SQLite; the
// PostgreSQL back-end uses text, bigint and bytea of the same meaning).
inline constexpr const char* kQueueSchemaColumns =
    "md5 TEXT NOT NULL,"                            // 32 lower-case hexadecimal digits
    "sample_type TEXT NOT NULL,"                    // sample-type name, "" for an untyped submission
    "path TEXT NOT NULL,"                           // the sample file on the feeding host, "" when carried
    "extension TEXT NOT NULL,"                      // the sample's own extension (after the last ".")
    "priority INTEGER NOT NULL DEFAULT 0,"          // larger first
    "state TEXT NOT NULL,"                          // QueueStateName
    "attempt INTEGER NOT NULL DEFAULT 0,"           // raised by every claim; the fencing token
    "failures INTEGER NOT NULL DEFAULT 0,"          // lost leases and unsuccessful analyses
    "lease_owner TEXT NOT NULL DEFAULT '',"         // SampleQueue owner text of the holder
    "lease_expires_ms INTEGER NOT NULL DEFAULT 0,"  // database clock, ms since 1970
    "enqueued_ms INTEGER NOT NULL,"                 // database clock at enqueue
    "seq INTEGER NOT NULL,"                         // enqueue order, ties of enqueued_ms
    "finished_ms INTEGER NOT NULL DEFAULT 0,"       // database clock at done or failed
    "failure TEXT NOT NULL DEFAULT '',"             // why failed (or the last retried failure)
    "PRIMARY KEY (md5, sample_type)";

// The current schema version, kept in the table "queue_meta" (key "schema", value the number).
// Version 2 adds the operator's columns (kQueueOperatorColumns) and sandock-web's tables (api_tokens,
// api_submissions); a queue of version 1 is upgraded when it is opened.
inline constexpr int kQueueSchemaVersion = 2;

// The operator's columns, added to "samples" by version 2 (SQLite types; PostgreSQL: bigint, boolean).
inline constexpr const char* kQueueOperatorColumns[][2] = {
    // database clock at the claim: how long the holder has had it
    {"claimed_ms", "INTEGER NOT NULL DEFAULT 0"},
    // the operator asked for this row to be analysed again (retry), whatever its ready marker says;
    // cleared when it is done or failed
    {"again", "INTEGER NOT NULL DEFAULT 0"},
};

// What every program says of an address that holds no queue (only `sandock-queue QUEUE init`, and a
// worker or sandock-submit on an SQLite path, make one).
inline constexpr const char* kNoSuchQueue = "no such queue";

struct QueueId {
    std::string md5;
    std::string type;  // "" = untyped submission
    bool operator==(const QueueId&) const = default;
};

struct QueueItem {
    QueueId id;
    std::string path;       // absolute path on the feeding host; may be "" when content is carried
    std::string extension;  // the sample's own extension
    int64_t priority = 0;
    bool alreadyDone = false;  // its ready marker exists: enqueued as done (rebuilding from ready/)
    // Back-ends that carry sample bytes (CarriesContent) store them content-addressed by md5 and check
    // the digest on arrival; others ignore it. None: they are read from path on the feeding host (an
    // empty sample travels as empty bytes).
    std::optional<std::string> content;
};

// Why every back-end refuses an item, whatever it stores: a digest that is not lower-case hexadecimal MD5,
// control characters in its texts. Empty when the item passes these checks.
std::string QueueItemRefusal(const QueueItem& item);

enum class EnqueueOutcome { Queued, Known, Rejected };

struct EnqueueResult {
    EnqueueOutcome outcome = EnqueueOutcome::Rejected;
    std::string why;  // Rejected: the cause
};

// A claimed row. Valid for as long as Heartbeat keeps returning Ok.
struct Lease {
    QueueId id;
    std::string path;
    std::string extension;
    int64_t priority = 0;
    int64_t attempt = 0;          // fencing token
    int64_t failures = 0;         // failures before this claim
    bool contentInQueue = false;  // FetchContent brings the bytes (path may be "")
};

// Why a worker refuses a row it claimed instead of analysing it: a row that neither a worker nor
// sandock-submit writes (a digest that is not lower-case hexadecimal MD5, a sample-type other than ""
// and those the worker claimed for, control characters in the path or the extension, a "/" in the
// extension), which only a host in other hands puts there. The worker builds no path and no result
// prefix from such a row. A fixed text that holds nothing of the row (it becomes the row's failure);
// empty when the row may be analysed.
std::string ClaimedRowRefusal(const Lease& lease, const std::vector<std::string>& types);

// A row that a Claim gave up on (its lease ran out once too often); the caller logs one line each.
struct GivenUp {
    QueueId id;
    std::string path;
    std::string failure;
};

struct ClaimResult {
    std::optional<Lease> lease;  // empty: nothing claimable for these types now
    std::vector<GivenUp> givenUp;
};

// A result file that back-ends with StoresResults keep with the row, in the transaction that marks it
// done. Others ignore the list (the worker has filed the files into the results tree already).
struct ResultFile {
    std::string name;  // the filed name (ResultPrefix + "++" + name, or + ".zip", markers)
    std::string path;  // where it lies now
};

enum class QueueStatus {
    Ok,
    Fenced,  // the row is no longer held under this lease (taken over, or finished)
    Error,   // the database could not be used; the error text says why
};

struct QueueCounts {
    int64_t queued = 0, claimed = 0, done = 0, failed = 0;
    int64_t total() const { return queued + claimed + done + failed; }
    // Sets the count of the state a back-end read by its name; an unknown name is not counted.
    void Set(const std::string& stateName, int64_t n);
};

struct Holding {
    QueueId id;
    std::string owner;
    std::string path;
    int64_t attempt = 0;
    int64_t leaseLeftMs = 0;  // may be negative: expired, not yet taken over
    int64_t ageMs = 0;        // since the claim (0 when the queue did not record it)
};

// The queue's state for its operator. Every row is counted once, so the counts add up to total(): an
// untyped submission until it is typed (then its analyses count), a failed typing in failed.
struct QueueOverview {
    int64_t untyped = 0;               // submitted, not yet typed
    int64_t queued = 0;                // analyses waiting
    int64_t claimed = 0;               // held (typings included), of which
    int64_t leaseRunOut = 0;           //   the lease ran out, not yet taken over
    int64_t done = 0;                  // analyses done, of which (queues that store results)
    int64_t notCollected = 0;          //   not yet in the central results tree
    int64_t oldestNotCollectedMs = 0;  //   the age of the oldest of them
    int64_t failed = 0;                // analyses and typings that failed
    int64_t total() const { return untyped + queued + claimed + done + failed; }
    // Adds a count a back-end read by its name: a QueueStateName, "untyped" or "lease_run_out" (also
    // claimed); an unknown name is not counted.
    void Add(const std::string& name, int64_t n);
};

// One row of a sample, as the operator's commands show it.
struct SampleRow {
    QueueId id;
    QueueState state = QueueState::Queued;
    std::string failure;   // failed: why
    std::string owner;     // claimed: who holds it
    bool changed = false;  // Retry and Forget: this row was put back or removed
};

// The host part of an owner text (host + ":" + pid + ":" + profile).
std::string OwnerHost(const std::string& owner);

// The lasting settings of a queue connection.
struct QueueOptions {
    std::string owner;          // who claims: host + ":" + pid + ":" + profile (logged, shown by --status)
    int leaseSeconds = 60;      // a dead worker's sample is claimable again this long after its last renewal
    int maxFailures = 3;        // failures (lost leases, unsuccessful analyses) before a row is failed
    int busyTimeoutMs = 30000;  // how long one statement waits for a lock held by another process
    bool mustExist = false;     // an SQLite path that holds no queue is refused, never made
};

// Which rows of a sample the operator's retry puts back: a done or failed one; without a type given
// (retry MD5), the untyped submission's own row only when its typing failed or no analysis of the
// sample exists (else typing it again would find its analyses known and change nothing).
bool RetryTakes(const SampleRow& row, bool typeGiven, const std::vector<SampleRow>& rowsOfSample);

class SampleQueue {
  public:
    virtual ~SampleQueue() = default;

    // The queue's name without anything secret (a PostgreSQL password never appears): for log lines.
    virtual std::string Describe() const = 0;

    // Not empty when the queue's set-up trusts every host that uses it (one database role for all): the
    // line a program logs once when it starts.
    virtual std::string TrustWarning() const { return ""; }

    // Adds every item in one transaction; results in the order of items. An existing identity is Known
    // and left as it is, except that alreadyDone marks a queued row done (its ready marker exists). An
    // untyped item is Known as soon as its md5 has a row of any sample-type.
    [[nodiscard]] virtual bool Enqueue(const std::vector<QueueItem>& items,
                                       std::vector<EnqueueResult>* results, std::string* error) = 0;

    // Puts done and failed rows of these identities back to queued (samplesource_override).
    [[nodiscard]] virtual bool Requeue(const std::vector<QueueId>& ids, std::string* error) = 0;

    // Claims the most urgent claimable row whose sample_type is in types or is "" (untyped): queued, or
    // claimed with an expired lease; highest priority first, then oldest (enqueued_ms, seq). Before
    // that, expired rows that reached maxFailures are marked failed and reported in givenUp.
    // Never blocks longer than the busy timeout; never hands one row to two owners.
    [[nodiscard]] virtual QueueStatus Claim(const std::vector<std::string>& types, ClaimResult* result,
                                            std::string* error) = 0;

    // Extends the lease by leaseSeconds from now (database clock). Fenced: the lease is lost; the
    // worker must not file the analysis as done through the queue (its files may still be filed).
    [[nodiscard]] virtual QueueStatus Heartbeat(const Lease& lease, std::string* error) = 0;

    // Marks the row done, with results for back-ends that store them, in one transaction.
    [[nodiscard]] virtual QueueStatus Complete(const Lease& lease, const std::vector<ResultFile>& results,
                                               std::string* error) = 0;

    // Records a failed analysis. retry: back to queued unless failures reach maxFailures; otherwise (or
    // without retry) failed with reason. *final (may be null) tells which happened.
    [[nodiscard]] virtual QueueStatus Fail(const Lease& lease, const std::string& reason, bool retry,
                                           bool* final, std::string* error) = 0;

    // Gives the row back unchanged in failures (the worker stops: quit, VM command missing).
    [[nodiscard]] virtual QueueStatus Release(const Lease& lease, std::string* error) = 0;

    // Counts by state. types: only rows of these sample-types (empty: all typed rows). Untyped rows
    // are never counted: progress is about analyses.
    [[nodiscard]] virtual bool Counts(const std::vector<std::string>& types, QueueCounts* counts,
                                      std::string* error) = 0;

    // What each owner holds now, most recent claim first.
    [[nodiscard]] virtual bool Holdings(std::vector<Holding>* holdings, std::string* error) = 0;

    // Every row that failed, with its reason.
    [[nodiscard]] virtual bool Failures(std::vector<GivenUp>* failed, std::string* error) = 0;

    // The counts of QueueOverview, read in one statement or transaction.
    [[nodiscard]] virtual bool Overview(QueueOverview* overview, std::string* error) = 0;

    // The rows of one sample, by sample-type ("" first).
    [[nodiscard]] virtual bool SampleRows(const std::string& md5, std::vector<SampleRow>* rows,
                                          std::string* error) = 0;

    // The operator's retry, in one transaction: the done and failed rows of md5 (of that sample-type
    // only, when type is given) are queued again with no failures, to be analysed once more whatever
    // a ready marker says. Without a type, an untyped submission is typed again only when its typing
    // failed (or it has no analyses). Every matching row is returned; changed marks those put back.
    [[nodiscard]] virtual bool Retry(const std::string& md5, const std::optional<std::string>& type,
                                     std::vector<SampleRow>* rows, std::string* error) = 0;

    // The operator's forget, in one transaction: every row of md5 and its bytes (and results not yet
    // collected) leave the queue. A holder's renewal and completion are refused from then on. The
    // removed rows are returned.
    [[nodiscard]] virtual bool Forget(const std::string& md5, std::vector<SampleRow>* rows,
                                      std::string* error) = 0;

    // Whether the operator asked for the claimed row to be analysed again (retry), so that its ready
    // marker does not make it done without an analysis. Fenced like Heartbeat.
    [[nodiscard]] virtual QueueStatus AnalysisRequested(const Lease& lease, bool* requested,
                                                        std::string* error) = 0;

    // Waits at most maxMs for claimable work of these types (new rows or expired leases), through
    // `wait`, which the caller makes answer its own duties (the worker's instance port): wait(fd, ms)
    // returns when fd (if >= 0) is readable or ms have passed. True when work is there. No busy loop:
    // SQLite looks once per second, PostgreSQL sleeps on its LISTEN socket.
    using Waiter = std::function<void(int fd, int ms)>;
    [[nodiscard]] virtual bool WaitForWork(const std::vector<std::string>& types, int maxMs,
                                           const Waiter& wait) = 0;

    // Whether sample bytes travel through the queue, and where claimed bytes are written to.
    virtual bool CarriesContent() const { return false; }
    [[nodiscard]] virtual bool FetchContent(const Lease& lease, const std::string& destination,
                                            std::string* error) {
        (void)lease;
        (void)destination;
        *error = "this queue does not carry sample files";
        return false;
    }
    // Whether Complete keeps the result files.
    virtual bool StoresResults() const { return false; }
};

// Opens a queue by its profile text: "sqlite:PATH" (created when missing, unless options.mustExist) or
// "postgresql://...". Null with *error naming the cause (an unknown scheme, an unusable database);
// *noSuchQueue (may be null) is set when the address holds no queue (*error is then kNoSuchQueue and
// what to do).
std::unique_ptr<SampleQueue> OpenSampleQueue(const std::string& queueText, const QueueOptions& options,
                                             std::string* error, bool* noSuchQueue = nullptr);

// Whether a queue text names a queue at all ("" = the plain folder walk) and whether it is one that
// OpenSampleQueue knows; *why explains a refusal (also a secret in the text: the profile is copied
// into the guest).
bool QueueTextAcceptable(const std::string& queueText, std::string* why);

}  // namespace sandock::queue
