// The queue's tables on PostgreSQL: "samples" with the same columns as every other back-end, and the
// tables only a queue shared by several hosts needs: the sample bytes (content-addressed by MD5) and the
// finished analyses' result files on their way to the central results tree.
#pragma once

#include <string>

#include "sandock/pgqueue/connection.h"

namespace sandock::pgqueue {

// The version stored in queue_meta; the same number as every other back-end's schema.
inline constexpr int kSchemaVersion = 1;

// The channels idle workers and collectors LISTEN on.
inline constexpr const char* kWorkChannel = "sandock_queue";
inline constexpr const char* kResultsChannel = "sandock_results";

// Milliseconds since 1970 on the server's clock, the same throughout one statement. Leases are judged
// by it alone, so the hosts' own clocks do not matter.
inline constexpr const char* kServerNowMs = "(extract(epoch from statement_timestamp()) * 1000)::bigint";

// The schema script (idempotent).
std::string SchemaSql(int version);

// Creates what is missing, serialised by an advisory lock so that many workers starting at once do not
// race on CREATE; checks the stored schema version. False with the cause in *error.
bool EnsureSchema(Connection& conn, int version, std::string* error);

// Sets the session's waits: a lock is waited for at most lockTimeoutMs, a statement runs at most
// statementTimeoutMs. False when the connection failed.
bool ConfigureSession(Connection& conn, int lockTimeoutMs, int statementTimeoutMs);

// Runs fn between BEGIN and COMMIT; any failure rolls back. fn returns false to roll back.
bool InTransaction(Connection& conn, const std::function<bool()>& fn, std::string* error);

}  // namespace sandock::pgqueue
