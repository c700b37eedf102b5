// The queue's tables on PostgreSQL: "samples" with the same columns as every other back-end, and the
// tables only a queue shared by several hosts needs: the sample bytes (content-addressed by MD5) and the
// finished analyses' result files on their way to the central results tree.
//
// The database decides who may do what. Only the role that owns the tables makes or upgrades them
// (`sandock-queue QUEUE init`); the programs check the version and never run DDL. A worker host logs in
// as a role of its own, member of "sandock_worker", and reaches the tables only through functions that
// run as the owner and act on the login role's own claims (session_user); the collector's role reads
// finished analyses and marks them collected; the submitter's role enqueues and reads the queue's state.
#pragma once

#include <string>
#include <vector>

#include "sandock/queue/connection.h"

namespace sandock::queue {

// The version stored in queue_meta. Version 1 was the single-role schema that every program made itself;
// version 2 gave each host a role of its own; version 3 adds the operator's tools and sandock-web's tables.
inline constexpr int kSchemaVersion = 3;

// The group roles that `init` makes and grants the queue's functions to.
inline constexpr const char* kWorkerRole = "sandock_worker";
inline constexpr const char* kCollectorRole = "sandock_collector";
inline constexpr const char* kSubmitterRole = "sandock_submitter";
// sandock-web's login role is a member: it checks API tokens, enqueues uploads and reads the state of
// samples and analyses, all through functions (docs/web.md).
inline constexpr const char* kWebRole = "sandock_web";

// The channels idle workers and collectors LISTEN on.
inline constexpr const char* kWorkChannel = "sandock_queue";
inline constexpr const char* kResultsChannel = "sandock_results";

// Milliseconds since 1970 on the server's clock, the same throughout one statement. Leases are judged
// by it alone, so the hosts' own clocks do not matter.
inline constexpr const char* kServerNowMs = "(extract(epoch from statement_timestamp()) * 1000)::bigint";

// The longest sample carried through the database (the schema's enqueue function refuses more).
inline constexpr int64_t kMaxSampleBytes = int64_t{512} << 20;

// What `init` did, line by line for its caller to print, and whether it finished.
struct InitReport {
    std::vector<std::string> lines;
    // Statements a superuser must run first (the owner may not create roles); init ends with status 1.
    std::vector<std::string> superuserStatements;
    bool changed = false;
};

// Makes the schema, or upgrades it to kSchemaVersion, makes the four group roles where they are missing
// and grants each its rights. Run by the role that owns the database. Idempotent: on an up-to-date
// schema with its roles it changes nothing. False with the cause in *error (the database refused, or
// the schema is newer than this program's).
bool InitSchema(Connection& conn, InitReport* report, std::string* error);

// Checks that the database holds the queue at kSchemaVersion; never changes anything. False with one
// line in *error that says what is missing and that `sandock-queue QUEUE init` makes it. *noQueue (may
// be null) is set when the database holds no queue at all (*error then begins with kNoSuchQueue).
bool CheckSchema(Connection& conn, std::string* error, bool* noQueue = nullptr);

// Not empty when the login role owns the queue's tables or is a superuser: the one-role set-up, in which
// every host that uses the role is trusted with the whole queue. The line to log once at start.
std::string SingleRoleWarning(Connection& conn);

// Sets the session's waits: a lock is waited for at most lockTimeoutMs, a statement runs at most
// statementTimeoutMs. False when the connection failed.
bool ConfigureSession(Connection& conn, int lockTimeoutMs, int statementTimeoutMs);

// Runs fn between BEGIN and COMMIT; any failure rolls back. fn returns false to roll back.
bool InTransaction(Connection& conn, const std::function<bool()>& fn, std::string* error);

}  // namespace sandock::queue
