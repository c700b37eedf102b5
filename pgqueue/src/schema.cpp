/*
 * Builds and applies the queue's PostgreSQL schema. SchemaSql renders a script that can be rerun:
 * tables for samples, their content, finished analyses and result files, a compression setting for
 * result bytes, and the version written into queue_meta only if no version is stored yet.
 * EnsureSchema runs that script inside InTransaction under a transaction-scoped advisory lock. It
 * then reads the stored version back and fails if it differs, so a database made for another
 * version is refused rather than changed. ConfigureSession sets the session's lock, statement and
 * idle-in-transaction timeouts.
 */
#include "sandock/pgqueue/schema.h"

namespace sandock::pgqueue {

// The version is spliced between two raw strings as a quoted text literal, so version 3 gives
// ('schema', '3'). The DO block asks for lz4 and, if that statement fails, falls back to EXTERNAL
// storage, which keeps the bytes out of line without compression.
std::string SchemaSql(int version) {
    return R"SQL(
CREATE TABLE IF NOT EXISTS queue_meta (key text PRIMARY KEY, value text NOT NULL);
CREATE SEQUENCE IF NOT EXISTS samples_seq;
CREATE TABLE IF NOT EXISTS samples (
  md5 text NOT NULL,
  sample_type text NOT NULL,
  path text NOT NULL,
  extension text NOT NULL,
  priority bigint NOT NULL DEFAULT 0,
  state text NOT NULL,
  attempt bigint NOT NULL DEFAULT 0,
  failures bigint NOT NULL DEFAULT 0,
  lease_owner text NOT NULL DEFAULT '',
  lease_expires_ms bigint NOT NULL DEFAULT 0,
  enqueued_ms bigint NOT NULL,
  seq bigint NOT NULL,
  finished_ms bigint NOT NULL DEFAULT 0,
  failure text NOT NULL DEFAULT '',
  PRIMARY KEY (md5, sample_type));
CREATE INDEX IF NOT EXISTS samples_claim ON samples (state, priority DESC, enqueued_ms, seq);
-- The samples' bytes, once per MD5, so hosts need no shared file system.
CREATE TABLE IF NOT EXISTS sample_content (
  md5 text PRIMARY KEY,
  bytes bytea NOT NULL);
-- One row per analysis finished through the queue: who did it, and whether the collector has it.
CREATE TABLE IF NOT EXISTS analyses (
  md5 text NOT NULL,
  sample_type text NOT NULL,
  attempt bigint NOT NULL,
  host text NOT NULL,
  owner text NOT NULL,
  finished_ms bigint NOT NULL,
  collected_ms bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (md5, sample_type));
CREATE INDEX IF NOT EXISTS analyses_pending ON analyses (collected_ms, finished_ms);
-- The result files of an analysis; bytes NULL when the file stayed on its host (host_path says where).
CREATE TABLE IF NOT EXISTS result_files (
  md5 text NOT NULL,
  sample_type text NOT NULL,
  name text NOT NULL,
  size bigint NOT NULL,
  bytes bytea,
  host_path text NOT NULL,
  PRIMARY KEY (md5, sample_type, name));
-- Compressed by lz4 where the server has it (fast enough that the collector is not bound by it; activity
-- logs shrink to about 40 %, so the server reads, and later deletes, fewer than half of the pieces);
-- stored without compression otherwise, as pglz would bind the collector's throughput.
DO $$ BEGIN
  BEGIN
    IF (SELECT attcompression FROM pg_attribute WHERE attrelid = 'result_files'::regclass AND attname = 'bytes') <> 'l'
    THEN
      -- By EXECUTE: a server before version 14 does not know the clause, and only a statement run
      -- this way can fail into the handler below.
      EXECUTE 'ALTER TABLE result_files ALTER COLUMN bytes SET COMPRESSION lz4';
      ALTER TABLE result_files ALTER COLUMN bytes SET STORAGE EXTENDED;
    END IF;
  EXCEPTION WHEN OTHERS THEN
    IF (SELECT attstorage FROM pg_attribute WHERE attrelid = 'result_files'::regclass AND attname = 'bytes') <> 'e'
    THEN ALTER TABLE result_files ALTER COLUMN bytes SET STORAGE EXTERNAL;
    END IF;
  END;
END $$;
INSERT INTO queue_meta VALUES ('schema', ')SQL" +
           std::to_string(version) + R"SQL(') ON CONFLICT (key) DO NOTHING;
)SQL";
}

// Runs fn between BEGIN and COMMIT and returns true only if all three succeed. If BEGIN fails, fn
// never runs. If fn returns false, the transaction is rolled back and false is returned. A failed
// COMMIT reports through error.
bool InTransaction(Connection& conn, const std::function<bool()>& fn, std::string* error) {
    if (!conn.ExecScript("BEGIN", error)) return false;
    if (!fn()) {
        // A message that fn already wrote is kept; only an empty one is filled from the
        // connection.
        if (error && error->empty()) *error = conn.lastError();
        // A broken connection has rolled back by itself.
        (void)conn.ExecScript("ROLLBACK");
        return false;
    }
    return conn.ExecScript("COMMIT", error);
}

bool EnsureSchema(Connection& conn, int version, std::string* error) {
    bool ok = InTransaction(
        conn,
        [&] {
            // One creator at a time (CREATE ... IF NOT EXISTS is not safe against a concurrent CREATE).
            if (!conn.Exec("SELECT pg_advisory_xact_lock(7411902211)").ok()) return false;
            // The script's CREATE ... IF NOT EXISTS and ON CONFLICT DO NOTHING make a second run
            // change nothing.
            return conn.ExecScript(SchemaSql(version), error);
        },
        error);
    if (!ok) return false;
    // This read happens after the commit. Because the insert does nothing on conflict, the row may
    // still hold the version of whichever caller created the schema first.
    Result stored = conn.Exec("SELECT value FROM queue_meta WHERE key = 'schema'");
    if (!stored.ok()) {
        if (error) *error = conn.lastError();
        return false;
    }
    // For example, a stored "2" checked against version 3 fails with "the database holds another
    // schema version (2)".
    if (stored.text(0, 0) != std::to_string(version)) {
        if (error) *error = "the database holds another schema version (" + stored.text(0, 0) + ")";
        return false;
    }
    return true;
}

// All three values are passed as plain integers, which these settings read as milliseconds. The
// idle-in-transaction limit reuses the statement timeout. Returns false if any SET fails, with no
// error text.
bool ConfigureSession(Connection& conn, int lockTimeoutMs, int statementTimeoutMs) {
    return conn.ExecScript(
        "SET lock_timeout = " + std::to_string(lockTimeoutMs) +
        "; SET statement_timeout = " + std::to_string(statementTimeoutMs) +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(statementTimeoutMs));
}

}  // namespace sandock::pgqueue
