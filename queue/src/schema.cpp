#include "sandock/queue/schema.h"

#include <array>

#include "sandock/queue/sample_queue.h"

namespace sandock::queue {

namespace {

// The tables of version 1, as every program used to make them.
constexpr const char* kTablesSql = R"SQL(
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
)SQL";

// Version 2: who holds a claim, who enqueued a row and who finished an analysis, as login roles.
constexpr const char* kColumnsSql = R"SQL(
ALTER TABLE samples ADD COLUMN IF NOT EXISTS lease_role text NOT NULL DEFAULT '';
ALTER TABLE samples ADD COLUMN IF NOT EXISTS enqueued_by text NOT NULL DEFAULT '';
ALTER TABLE analyses ADD COLUMN IF NOT EXISTS role text NOT NULL DEFAULT '';
)SQL";

#define SANDOCK_MD5_FORM "'^[0-9a-f]{32}$'"
#define SANDOCK_TYPE_FORM "'^[A-Za-z0-9_-]{1,64}$'"

// The forms every row must have, whoever wrote it. Added NOT VALID to an upgraded schema (rows of
// version 1 stay; init says how many break a rule), checked for every new or changed row.
struct Constraint {
    const char* table;
    const char* name;
    const char* check;
};
constexpr std::array kConstraints{
    Constraint{"samples", "samples_md5_form", "md5 ~ " SANDOCK_MD5_FORM},
    Constraint{"samples", "samples_type_form", "sample_type = '' OR sample_type ~ " SANDOCK_TYPE_FORM},
    Constraint{"samples", "samples_text_limits",
               "octet_length(path) <= 4096 AND octet_length(extension) <= 255 AND "
               "octet_length(lease_owner) <= 4096 AND octet_length(failure) <= 8192"},
    Constraint{"sample_content", "sample_content_md5_form", "md5 ~ " SANDOCK_MD5_FORM},
    Constraint{"analyses", "analyses_md5_form", "md5 ~ " SANDOCK_MD5_FORM},
    Constraint{"analyses", "analyses_type_form", "sample_type ~ " SANDOCK_TYPE_FORM},
    Constraint{"analyses", "analyses_text_limits",
               "octet_length(host) <= 4096 AND octet_length(owner) <= 4096"},
    Constraint{"result_files", "result_files_md5_form", "md5 ~ " SANDOCK_MD5_FORM},
    Constraint{"result_files", "result_files_type_form", "sample_type ~ " SANDOCK_TYPE_FORM},
    // The analysis's own names only: ResultPrefix + "++" + name, or ResultPrefix + ".zip".
    Constraint{"result_files", "result_files_name_form",
               "octet_length(name) <= 255 AND strpos(name, '/') = 0 AND (name = md5 || '++00+' || "
               "sample_type || '.zip' OR starts_with(name, md5 || '++00+' || sample_type || '++'))"},
    Constraint{"result_files", "result_files_text_limits", "octet_length(host_path) <= 4096 AND size >= 0"},
};

// The functions through which the roles reach the tables. Each runs as the owner (SECURITY DEFINER,
// with a fixed search_path so that nothing a caller creates is found first) and acts only on what the
// login role (session_user) may touch: its own claims and uploads. "@SCHEMA@" is the tables' schema.
constexpr const char* kFunctionsSql = R"SQL(
CREATE OR REPLACE FUNCTION sandock_now_ms() RETURNS bigint LANGUAGE sql STABLE
  SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT (extract(epoch from statement_timestamp()) * 1000)::bigint $$;

-- A text a host hands over for a row: printable, and no longer than the schema keeps.
CREATE OR REPLACE FUNCTION sandock_plain_text(p_text text, p_limit int) RETURNS boolean LANGUAGE sql
  IMMUTABLE SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT p_text IS NOT NULL AND octet_length(p_text) <= p_limit AND p_text !~ '[[:cntrl:]]' $$;

-- 'queued', 'known', or 'refused: why'. Bytes are checked against the MD5 by the server itself.
CREATE OR REPLACE FUNCTION sandock_enqueue(p_md5 text, p_type text, p_path text, p_extension text,
    p_priority bigint, p_done boolean, p_content bytea) RETURNS text
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
DECLARE n bigint;
BEGIN
  IF p_md5 IS NULL OR p_md5 !~ '^[0-9a-f]{32}$' THEN
    RETURN 'refused: not an MD5 digest in lower-case hexadecimal';
  END IF;
  IF p_type IS NULL OR (p_type <> '' AND p_type !~ '^[A-Za-z0-9_-]{1,64}$') THEN
    RETURN 'refused: not a plain sample-type name';
  END IF;
  IF NOT sandock_plain_text(p_path, 4096) OR NOT sandock_plain_text(p_extension, 255) THEN
    RETURN 'refused: the path or extension holds control characters or is too long';
  END IF;
  IF p_type = '' AND EXISTS (SELECT 1 FROM samples WHERE md5 = p_md5) THEN RETURN 'known'; END IF;
  IF p_content IS NOT NULL THEN
    IF octet_length(p_content) > @MAX_SAMPLE@ THEN
      RETURN 'refused: larger than @MAX_SAMPLE@ bytes';
    END IF;
    IF md5(p_content) <> p_md5 THEN RETURN 'refused: the sample''s bytes do not match its MD5'; END IF;
    INSERT INTO sample_content (md5, bytes) VALUES (p_md5, p_content) ON CONFLICT (md5) DO NOTHING;
  END IF;
  INSERT INTO samples (md5, sample_type, path, extension, priority, state, enqueued_ms, finished_ms, seq,
                       enqueued_by)
    VALUES (p_md5, p_type, p_path, p_extension, p_priority, CASE WHEN p_done THEN 'done' ELSE 'queued' END,
            sandock_now_ms(), CASE WHEN p_done THEN sandock_now_ms() ELSE 0 END, nextval('samples_seq'),
            session_user)
    ON CONFLICT (md5, sample_type) DO NOTHING;
  GET DIAGNOSTICS n = ROW_COUNT;
  IF n = 1 THEN
    IF NOT p_done THEN PERFORM pg_notify('sandock_queue', ''); END IF;
    RETURN 'queued';
  END IF;
  -- A row found done by its ready marker: only the role that queued it may say so.
  IF p_done THEN
    UPDATE samples SET state = 'done', finished_ms = sandock_now_ms()
      WHERE md5 = p_md5 AND sample_type = p_type AND state = 'queued' AND enqueued_by = session_user;
  END IF;
  RETURN 'known';
END $$;

-- Whether the queue holds a sample's bytes (a feeding host then need not read and send them again).
CREATE OR REPLACE FUNCTION sandock_content_known(p_md5 text) RETURNS boolean
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT EXISTS (SELECT 1 FROM sample_content WHERE md5 = p_md5) $$;

-- Done or failed analyses back into the queue (a worker told to analyse its samples again).
CREATE OR REPLACE FUNCTION sandock_requeue(p_md5 text, p_type text) RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  UPDATE samples SET state = 'queued', failures = 0, failure = '', finished_ms = 0, lease_role = ''
    WHERE md5 = p_md5 AND sample_type = p_type AND state IN ('done', 'failed');
  IF FOUND THEN PERFORM pg_notify('sandock_queue', ''); END IF;
END $$;

-- Gives up rows whose holders died too often, then takes the most urgent row. Rows of kind 'given_up'
-- (with their failure), then at most one of kind 'lease'.
CREATE OR REPLACE FUNCTION sandock_claim(p_types text[], p_owner text, p_lease_ms bigint,
    p_max_failures bigint)
  RETURNS TABLE (kind text, r_md5 text, r_type text, r_path text, r_extension text, r_priority bigint,
                 r_attempt bigint, r_failures bigint, r_has_content boolean, r_failure text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
DECLARE rec record; now_ms bigint := sandock_now_ms();
BEGIN
  IF NOT sandock_plain_text(p_owner, 4096) OR p_owner = '' THEN
    RAISE EXCEPTION 'the owner text is empty, too long or not printable';
  END IF;
  FOR rec IN
    UPDATE samples s SET state = 'failed', failures = s.failures + 1, lease_owner = '', lease_role = '',
        lease_expires_ms = 0, finished_ms = now_ms,
        failure = left('its worker ended during the analysis ' || (s.failures + 1) || ' times (last: ' ||
                       s.lease_owner || ')', 8000)
      FROM (SELECT md5, sample_type FROM samples WHERE state = 'claimed' AND lease_expires_ms < now_ms
              AND failures + 1 >= p_max_failures AND (sample_type = ANY(p_types) OR sample_type = '')
              FOR UPDATE SKIP LOCKED) g
      WHERE s.md5 = g.md5 AND s.sample_type = g.sample_type
      RETURNING s.md5, s.sample_type, s.path, s.failure
  LOOP
    kind := 'given_up'; r_md5 := rec.md5; r_type := rec.sample_type; r_path := rec.path;
    r_failure := rec.failure; r_extension := NULL; r_priority := NULL; r_attempt := NULL;
    r_failures := NULL; r_has_content := NULL;
    RETURN NEXT;
  END LOOP;
  UPDATE samples s SET failures = s.failures + CASE WHEN s.state = 'claimed' THEN 1 ELSE 0 END,
      state = 'claimed', attempt = s.attempt + 1, lease_owner = p_owner, lease_role = session_user,
      lease_expires_ms = now_ms + p_lease_ms
    FROM (SELECT md5, sample_type FROM samples
            WHERE (state = 'queued' OR (state = 'claimed' AND lease_expires_ms < now_ms))
              AND (sample_type = ANY(p_types) OR sample_type = '')
            ORDER BY priority DESC, enqueued_ms, seq LIMIT 1 FOR UPDATE SKIP LOCKED) c
    WHERE s.md5 = c.md5 AND s.sample_type = c.sample_type
    RETURNING s.md5, s.sample_type, s.path, s.extension, s.priority, s.attempt, s.failures,
              EXISTS (SELECT 1 FROM sample_content sc WHERE sc.md5 = s.md5) AS has_content
    INTO rec;
  IF FOUND THEN
    kind := 'lease'; r_md5 := rec.md5; r_type := rec.sample_type; r_path := rec.path;
    r_extension := rec.extension; r_priority := rec.priority; r_attempt := rec.attempt;
    r_failures := rec.failures; r_has_content := rec.has_content; r_failure := NULL;
    RETURN NEXT;
  END IF;
END $$;

-- The fence of every change to a claim: the row is claimed by this login role, this owner text and
-- this attempt.
CREATE OR REPLACE FUNCTION sandock_heartbeat(p_md5 text, p_type text, p_owner text, p_attempt bigint,
    p_lease_ms bigint) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  UPDATE samples SET lease_expires_ms = sandock_now_ms() + p_lease_ms
    WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed' AND lease_owner = p_owner
      AND attempt = p_attempt AND lease_role = session_user;
  RETURN FOUND;
END $$;

-- The sample's bytes, for the role that holds a claim on it.
CREATE OR REPLACE FUNCTION sandock_sample_content(p_md5 text, p_type text, p_owner text, p_attempt bigint)
  RETURNS SETOF bytea LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT c.bytes FROM sample_content c WHERE c.md5 = p_md5 AND EXISTS (
     SELECT 1 FROM samples s WHERE s.md5 = p_md5 AND s.sample_type = p_type AND s.state = 'claimed'
       AND s.lease_owner = p_owner AND s.attempt = p_attempt AND s.lease_role = session_user) $$;

-- The first step of a completion: 'ok' (the claim is this caller's; the analysis's earlier uploads are
-- gone), 'done_earlier' (this attempt was completed already by this role), or 'taken_over'.
CREATE OR REPLACE FUNCTION sandock_begin_results(p_md5 text, p_type text, p_owner text, p_attempt bigint)
  RETURNS text LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  PERFORM 1 FROM samples WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed'
    AND lease_owner = p_owner AND attempt = p_attempt AND lease_role = session_user FOR UPDATE;
  IF NOT FOUND THEN
    IF EXISTS (SELECT 1 FROM analyses WHERE md5 = p_md5 AND sample_type = p_type AND attempt = p_attempt
                 AND role = session_user AND owner = p_owner) THEN
      RETURN 'done_earlier';
    END IF;
    RETURN 'taken_over';
  END IF;
  DELETE FROM result_files WHERE md5 = p_md5 AND sample_type = p_type;
  RETURN 'ok';
END $$;

-- One result file of the analysis the caller holds (bytes NULL: it stays on the host, at host_path).
CREATE OR REPLACE FUNCTION sandock_upload_result(p_md5 text, p_type text, p_owner text, p_attempt bigint,
    p_name text, p_size bigint, p_bytes bytea, p_host_path text) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  PERFORM 1 FROM samples WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed'
    AND lease_owner = p_owner AND attempt = p_attempt AND lease_role = session_user;
  IF NOT FOUND THEN RETURN false; END IF;
  IF p_bytes IS NOT NULL AND octet_length(p_bytes) > @MAX_RESULT@ THEN
    RAISE EXCEPTION 'a result file is larger than the upload limit';
  END IF;
  INSERT INTO result_files (md5, sample_type, name, size, bytes, host_path)
    VALUES (p_md5, p_type, p_name, CASE WHEN p_bytes IS NULL THEN greatest(p_size, 0)
                                        ELSE octet_length(p_bytes) END, p_bytes, p_host_path)
    ON CONFLICT (md5, sample_type, name) DO UPDATE
      SET size = EXCLUDED.size, bytes = EXCLUDED.bytes, host_path = EXCLUDED.host_path;
  RETURN true;
END $$;

-- The last step: the claim is done and the analysis waits for the collector.
CREATE OR REPLACE FUNCTION sandock_complete(p_md5 text, p_type text, p_owner text, p_attempt bigint,
    p_host text) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  IF NOT sandock_plain_text(p_host, 4096) THEN
    RAISE EXCEPTION 'the host text is too long or not printable';
  END IF;
  UPDATE samples SET state = 'done', lease_owner = '', lease_expires_ms = 0, finished_ms = sandock_now_ms()
    WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed' AND lease_owner = p_owner
      AND attempt = p_attempt AND lease_role = session_user;
  IF NOT FOUND THEN RETURN false; END IF;
  -- The typing of an untyped submission is no analysis: nothing to collect.
  IF p_type = '' THEN RETURN true; END IF;
  INSERT INTO analyses (md5, sample_type, attempt, host, owner, finished_ms, collected_ms, role)
    VALUES (p_md5, p_type, p_attempt, p_host, p_owner, sandock_now_ms(), 0, session_user)
    ON CONFLICT (md5, sample_type) DO UPDATE SET attempt = EXCLUDED.attempt, host = EXCLUDED.host,
      owner = EXCLUDED.owner, finished_ms = EXCLUDED.finished_ms, collected_ms = 0, role = EXCLUDED.role;
  PERFORM pg_notify('sandock_results', '');
  RETURN true;
END $$;

-- The new state ('queued' to be tried again, or 'failed'), or NULL when the claim is not the caller's.
CREATE OR REPLACE FUNCTION sandock_fail(p_md5 text, p_type text, p_owner text, p_attempt bigint,
    p_reason text, p_retry boolean, p_max_failures bigint) RETURNS text
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
DECLARE new_state text;
BEGIN
  UPDATE samples SET failures = failures + 1, failure = left(coalesce(p_reason, ''), 8000), lease_owner = '',
      lease_role = '', lease_expires_ms = 0,
      state = CASE WHEN p_retry AND failures + 1 < p_max_failures THEN 'queued' ELSE 'failed' END,
      finished_ms = CASE WHEN p_retry AND failures + 1 < p_max_failures THEN 0 ELSE sandock_now_ms() END
    WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed' AND lease_owner = p_owner
      AND attempt = p_attempt AND lease_role = session_user
    RETURNING state INTO new_state;
  IF new_state = 'queued' THEN PERFORM pg_notify('sandock_queue', ''); END IF;
  RETURN new_state;
END $$;

CREATE OR REPLACE FUNCTION sandock_release(p_md5 text, p_type text, p_owner text, p_attempt bigint)
  RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  UPDATE samples SET state = 'queued', lease_owner = '', lease_role = '', lease_expires_ms = 0
    WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed' AND lease_owner = p_owner
      AND attempt = p_attempt AND lease_role = session_user;
  IF NOT FOUND THEN RETURN false; END IF;
  PERFORM pg_notify('sandock_queue', '');
  RETURN true;
END $$;

-- Analyses by state, of the given sample-types (all when NULL); untyped submissions as 'untyped'.
CREATE OR REPLACE FUNCTION sandock_counts(p_types text[]) RETURNS TABLE (r_state text, r_count bigint)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT state, count(*) FROM samples WHERE sample_type <> ''
     AND (p_types IS NULL OR sample_type = ANY(p_types)) GROUP BY state $$;

-- Whether a row waits that a worker of these sample-types could claim.
CREATE OR REPLACE FUNCTION sandock_work_waiting(p_types text[]) RETURNS boolean
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT EXISTS (SELECT 1 FROM samples WHERE (state = 'queued' OR (state = 'claimed' AND
     lease_expires_ms < sandock_now_ms())) AND (sample_type = ANY(p_types) OR sample_type = '')) $$;

-- The queue's state for the people who submit: claims and failures.
CREATE OR REPLACE FUNCTION sandock_holdings()
  RETURNS TABLE (r_md5 text, r_type text, r_owner text, r_path text, r_attempt bigint, r_left_ms bigint)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT md5, sample_type, lease_owner, path, attempt, lease_expires_ms - sandock_now_ms() FROM samples
     WHERE state = 'claimed' ORDER BY lease_expires_ms DESC $$;

CREATE OR REPLACE FUNCTION sandock_failures()
  RETURNS TABLE (r_md5 text, r_type text, r_path text, r_failure text)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT md5, sample_type, path, failure FROM samples WHERE state = 'failed' ORDER BY finished_ms $$;
)SQL";

// Who may call what, and the collector's rights on the tables. Functions are callable by PUBLIC unless
// revoked.
constexpr const char* kRevokesSql = R"SQL(
REVOKE ALL ON FUNCTION sandock_enqueue(text, text, text, text, bigint, boolean, bytea),
  sandock_content_known(text), sandock_requeue(text, text), sandock_claim(text[], text, bigint, bigint),
  sandock_heartbeat(text, text, text, bigint, bigint), sandock_sample_content(text, text, text, bigint),
  sandock_begin_results(text, text, text, bigint),
  sandock_upload_result(text, text, text, bigint, text, bigint, bytea, text),
  sandock_complete(text, text, text, bigint, text), sandock_fail(text, text, text, bigint, text, boolean, bigint),
  sandock_release(text, text, text, bigint), sandock_counts(text[]), sandock_work_waiting(text[]),
  sandock_holdings(), sandock_failures() FROM PUBLIC;
REVOKE ALL ON queue_meta, samples, sample_content, analyses, result_files, samples_seq FROM PUBLIC;
REVOKE ALL ON FUNCTION sandock_token_check(text), sandock_note_submission(text, text),
  sandock_sample_rows(text), sandock_analyses_page(text, bigint, bigint, bigint, int),
  sandock_finished_submissions(bigint), sandock_note_delivery(text, text, text, bigint, text) FROM PUBLIC;
REVOKE ALL ON api_tokens, api_submissions, api_deliveries FROM PUBLIC;
REVOKE ALL ON FUNCTION sandock_track_claims(), sandock_overview(), sandock_claims(),
  sandock_sample_states(text), sandock_again(text, text, text, bigint), sandock_retry(text, text),
  sandock_forget(text), sandock_claim_tree(text) FROM PUBLIC;
)SQL";

// What each group role may do (granting again changes nothing).
constexpr const char* kGrantsSql = R"SQL(
GRANT SELECT ON queue_meta TO sandock_worker, sandock_collector, sandock_submitter;
GRANT EXECUTE ON FUNCTION sandock_enqueue(text, text, text, text, bigint, boolean, bytea),
  sandock_content_known(text), sandock_counts(text[]) TO sandock_worker, sandock_submitter;
GRANT EXECUTE ON FUNCTION sandock_requeue(text, text), sandock_claim(text[], text, bigint, bigint),
  sandock_heartbeat(text, text, text, bigint, bigint), sandock_sample_content(text, text, text, bigint),
  sandock_begin_results(text, text, text, bigint),
  sandock_upload_result(text, text, text, bigint, text, bigint, bytea, text),
  sandock_complete(text, text, text, bigint, text), sandock_fail(text, text, text, bigint, text, boolean, bigint),
  sandock_release(text, text, text, bigint), sandock_work_waiting(text[]) TO sandock_worker;
GRANT EXECUTE ON FUNCTION sandock_holdings(), sandock_failures() TO sandock_submitter;
GRANT SELECT ON analyses, result_files TO sandock_collector;
GRANT UPDATE (collected_ms) ON analyses TO sandock_collector;
GRANT DELETE ON result_files TO sandock_collector;
)SQL";

// sandock-web (version 3): API tokens, which token submitted which sample (for its webhook), and the
// functions through which the web server's role checks a token and reads the queue's state. Tokens
// are kept as the SHA-256 of their text only. Token administration (add, list, revoke) is the owner's:
// no function for it is granted to any group. "@SCHEMA@" is the tables' schema.
constexpr const char* kWebTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS api_tokens (
  name text PRIMARY KEY CONSTRAINT api_tokens_name_form CHECK (name ~ '^[A-Za-z0-9_.-]{1,64}$'),
  scopes text NOT NULL CONSTRAINT api_tokens_scopes_form CHECK (scopes ~ '^[a-z,]{0,64}$'),
  sha256 text NOT NULL UNIQUE CONSTRAINT api_tokens_sha256_form CHECK (sha256 ~ '^[0-9a-f]{64}$'),
  created_ms bigint NOT NULL,
  expires_ms bigint NOT NULL DEFAULT 0,
  last_used_ms bigint NOT NULL DEFAULT 0,
  revoked_ms bigint NOT NULL DEFAULT 0,
  webhook_url text NOT NULL DEFAULT '' CONSTRAINT api_tokens_webhook_limit CHECK (octet_length(webhook_url) <= 2048),
  webhook_secret text NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS api_submissions (
  md5 text NOT NULL CONSTRAINT api_submissions_md5_form CHECK (md5 ~ '^[0-9a-f]{32}$'),
  token text NOT NULL,
  submitted_ms bigint NOT NULL,
  PRIMARY KEY (md5, token));
-- Webhook calls already made or given up, one per analysis end (a re-analysis ends anew), so that a
-- restarted server calls nobody twice.
CREATE TABLE IF NOT EXISTS api_deliveries (
  md5 text NOT NULL,
  sample_type text NOT NULL,
  token text NOT NULL,
  finished_ms bigint NOT NULL,
  outcome text NOT NULL CONSTRAINT api_deliveries_outcome_form CHECK (outcome IN ('delivered', 'given up')),
  noted_ms bigint NOT NULL,
  PRIMARY KEY (md5, sample_type, token, finished_ms));
)SQL";

constexpr const char* kWebFunctionsSql = R"SQL(
-- A token by the SHA-256 of its text: its name, scopes, expiry, webhook and whether it may be used now
-- ('valid', 'revoked', 'expired'); a valid token's last use is noted.
CREATE OR REPLACE FUNCTION sandock_token_check(p_sha256 text)
  RETURNS TABLE (r_name text, r_scopes text, r_created_ms bigint, r_expires_ms bigint, r_state text,
                 r_webhook_url text, r_webhook_secret text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
DECLARE now_ms bigint := sandock_now_ms();
BEGIN
  RETURN QUERY UPDATE api_tokens t SET last_used_ms = CASE WHEN t.revoked_ms = 0 AND
      (t.expires_ms = 0 OR t.expires_ms > now_ms) THEN now_ms ELSE t.last_used_ms END
    WHERE t.sha256 = p_sha256
    RETURNING t.name, t.scopes, t.created_ms, t.expires_ms,
      CASE WHEN t.revoked_ms <> 0 THEN 'revoked' WHEN t.expires_ms <> 0 AND t.expires_ms <= now_ms
           THEN 'expired' ELSE 'valid' END,
      t.webhook_url, t.webhook_secret;
END $$;

-- The token that submitted a sample over the API (its webhook is called when the analyses end).
CREATE OR REPLACE FUNCTION sandock_note_submission(p_md5 text, p_token text) RETURNS void
  LANGUAGE sql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ INSERT INTO api_submissions (md5, token, submitted_ms)
     SELECT p_md5, p_token, sandock_now_ms() WHERE EXISTS (SELECT 1 FROM api_tokens WHERE name = p_token)
     ON CONFLICT (md5, token) DO NOTHING $$;

-- Every row of one sample, with the claim's age.
CREATE OR REPLACE FUNCTION sandock_sample_rows(p_md5 text)
  RETURNS TABLE (r_type text, r_state text, r_attempt bigint, r_failures bigint, r_owner text,
                 r_lease_left_ms bigint, r_enqueued_ms bigint, r_finished_ms bigint, r_failure text,
                 r_priority bigint, r_extension text)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT sample_type, state, attempt, failures, lease_owner, lease_expires_ms - sandock_now_ms(),
          enqueued_ms, finished_ms, failure, priority, extension
     FROM samples WHERE md5 = p_md5 ORDER BY sample_type $$;

-- Analyses (typed rows) newest first by (enqueued_ms, seq), after a cursor; state NULL for any.
CREATE OR REPLACE FUNCTION sandock_analyses_page(p_state text, p_since_ms bigint, p_before_ms bigint,
    p_before_seq bigint, p_limit int)
  RETURNS TABLE (r_md5 text, r_type text, r_state text, r_enqueued_ms bigint, r_finished_ms bigint,
                 r_seq bigint, r_failure text)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT md5, sample_type, state, enqueued_ms, finished_ms, seq, failure FROM samples
     WHERE sample_type <> '' AND (p_state IS NULL OR state = p_state) AND enqueued_ms >= p_since_ms
       AND (enqueued_ms, seq) < (p_before_ms, p_before_seq)
     ORDER BY enqueued_ms DESC, seq DESC LIMIT least(greatest(p_limit, 1), 1000) $$;

-- Finished analyses of samples submitted over the API since a moment, with their token's webhook, that
-- no webhook call was noted for yet; the oldest 1000.
CREATE OR REPLACE FUNCTION sandock_finished_submissions(p_since_ms bigint)
  RETURNS TABLE (r_md5 text, r_type text, r_state text, r_finished_ms bigint, r_failure text, r_token text,
                 r_webhook_url text, r_webhook_secret text)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ SELECT s.md5, s.sample_type, s.state, s.finished_ms, s.failure, t.name, t.webhook_url, t.webhook_secret
     FROM samples s JOIN api_submissions a ON a.md5 = s.md5 JOIN api_tokens t ON t.name = a.token
     WHERE s.sample_type <> '' AND s.state IN ('done', 'failed') AND s.finished_ms > p_since_ms
       AND t.webhook_url <> '' AND t.revoked_ms = 0
       AND NOT EXISTS (SELECT 1 FROM api_deliveries d WHERE d.md5 = s.md5 AND d.sample_type = s.sample_type
                       AND d.token = t.name AND d.finished_ms = s.finished_ms)
     ORDER BY s.finished_ms, s.md5, s.sample_type LIMIT 1000 $$;

-- Notes that the webhook of a token was called for the end of an analysis ('delivered') or that its
-- calls were given up ('given up'); a second note changes nothing.
CREATE OR REPLACE FUNCTION sandock_note_delivery(p_md5 text, p_type text, p_token text, p_finished_ms bigint,
    p_outcome text) RETURNS void
  LANGUAGE sql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS
$$ INSERT INTO api_deliveries (md5, sample_type, token, finished_ms, outcome, noted_ms)
     VALUES (p_md5, p_type, p_token, p_finished_ms, p_outcome, sandock_now_ms())
     ON CONFLICT (md5, sample_type, token, finished_ms) DO NOTHING $$;
)SQL";

constexpr const char* kWebGrantsSql = R"SQL(
GRANT SELECT ON queue_meta TO sandock_web;
GRANT EXECUTE ON FUNCTION sandock_token_check(text), sandock_note_submission(text, text),
  sandock_sample_rows(text), sandock_analyses_page(text, bigint, bigint, bigint, int),
  sandock_finished_submissions(bigint), sandock_note_delivery(text, text, text, bigint, text),
  sandock_enqueue(text, text, text, text, bigint, boolean, bytea),
  sandock_content_known(text), sandock_counts(text[]) TO sandock_web;
)SQL";

// Version 3, the operator's tools (`sandock-queue QUEUE status`, `retry`, `forget`): when each claim
// began, and whether the operator asked for a row to be analysed again whatever its ready marker says;
// and the central tree the queue is collected into (queue_meta key "central_tree").
// A trigger keeps both, so that the functions of version 2 stay as they are: a claim stamps its time; a
// row that ends done or failed drops the request; and a retried row is not made done by a feeding
// host's ready marker (the only way a queued row becomes done without a claim). Retry and forget are
// the owner's alone: granted to no group.
constexpr const char* kOperatorSql = R"SQL(
ALTER TABLE samples ADD COLUMN IF NOT EXISTS claimed_ms bigint NOT NULL DEFAULT 0;
ALTER TABLE samples ADD COLUMN IF NOT EXISTS again boolean NOT NULL DEFAULT false;

CREATE OR REPLACE FUNCTION sandock_track_claims() RETURNS trigger LANGUAGE plpgsql
  SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  IF OLD.again AND OLD.state = 'queued' AND NEW.state = 'done' THEN RETURN NULL; END IF;
  IF NEW.state = 'claimed' AND NEW.attempt <> OLD.attempt THEN NEW.claimed_ms := sandock_now_ms(); END IF;
  IF NEW.state IN ('done', 'failed') THEN NEW.again := false; END IF;
  RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS samples_track_claims ON samples;
CREATE TRIGGER samples_track_claims BEFORE UPDATE ON samples FOR EACH ROW
  EXECUTE FUNCTION sandock_track_claims();

-- Every row counted once (see QueueOverview): untyped submissions, leases run out, and the done
-- analyses the collector has not yet written, with the age of the oldest.
CREATE OR REPLACE FUNCTION sandock_overview() RETURNS TABLE (r_what text, r_count bigint, r_oldest_ms bigint)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
  SELECT CASE WHEN sample_type = '' AND state = 'queued' THEN 'untyped'
              WHEN state = 'claimed' AND lease_expires_ms < sandock_now_ms() THEN 'lease_run_out'
              ELSE state END, count(*), 0::bigint
    FROM samples WHERE NOT (sample_type = '' AND state = 'done') GROUP BY 1
  UNION ALL
  SELECT 'not_collected', count(*), coalesce(sandock_now_ms() - min(a.finished_ms), 0)
    FROM analyses a JOIN samples s USING (md5, sample_type)
    WHERE a.collected_ms = 0 AND s.state = 'done' $$;

-- The claims with their age.
CREATE OR REPLACE FUNCTION sandock_claims()
  RETURNS TABLE (r_md5 text, r_type text, r_owner text, r_path text, r_attempt bigint, r_left_ms bigint,
                 r_age_ms bigint)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
  SELECT md5, sample_type, lease_owner, path, attempt, lease_expires_ms - sandock_now_ms(),
         CASE WHEN claimed_ms > 0 THEN sandock_now_ms() - claimed_ms ELSE 0 END
    FROM samples WHERE state = 'claimed' ORDER BY lease_expires_ms DESC $$;

-- The states of one sample's rows (what a re-submission of it finds).
CREATE OR REPLACE FUNCTION sandock_sample_states(p_md5 text)
  RETURNS TABLE (r_type text, r_state text, r_failure text, r_owner text)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
  SELECT sample_type, state, failure, lease_owner FROM samples WHERE md5 = p_md5 ORDER BY sample_type $$;

-- Whether the operator asked for the caller's claim to be analysed again.
CREATE OR REPLACE FUNCTION sandock_again(p_md5 text, p_type text, p_owner text, p_attempt bigint)
  RETURNS boolean LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
  SELECT again FROM samples WHERE md5 = p_md5 AND sample_type = p_type AND state = 'claimed'
    AND lease_owner = p_owner AND attempt = p_attempt AND lease_role = session_user $$;

-- The owner's retry of one row (the caller holds the sample's rows locked): true when it was done or
-- failed and is queued again now.
CREATE OR REPLACE FUNCTION sandock_retry(p_md5 text, p_type text) RETURNS boolean
  LANGUAGE plpgsql SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  UPDATE samples SET state = 'queued', again = true, failures = 0, failure = '', finished_ms = 0,
      lease_owner = '', lease_role = '', lease_expires_ms = 0
    WHERE md5 = p_md5 AND sample_type = p_type AND state IN ('done', 'failed');
  IF NOT FOUND THEN RETURN false; END IF;
  PERFORM pg_notify('sandock_queue', '');
  RETURN true;
END $$;

-- One collector per queue: the first collector records the central tree it writes into (host and
-- folder); the same tree is 'ok' again, another gets the recorded one back and collects nothing.
CREATE OR REPLACE FUNCTION sandock_claim_tree(p_tree text) RETURNS text
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = @SCHEMA@, pg_temp AS $$
DECLARE recorded text;
BEGIN
  IF NOT sandock_plain_text(p_tree, 4096) OR p_tree = '' THEN
    RAISE EXCEPTION 'the tree text is empty, too long or not printable';
  END IF;
  INSERT INTO queue_meta VALUES ('central_tree', p_tree) ON CONFLICT (key) DO NOTHING;
  SELECT value INTO recorded FROM queue_meta WHERE key = 'central_tree';
  IF recorded = p_tree THEN RETURN 'ok'; END IF;
  RETURN recorded;
END $$;

-- The owner's forget: the sample's rows, its bytes and its results not yet collected. The removed rows.
CREATE OR REPLACE FUNCTION sandock_forget(p_md5 text)
  RETURNS TABLE (r_type text, r_state text, r_failure text, r_owner text)
  LANGUAGE plpgsql SET search_path = @SCHEMA@, pg_temp AS $$
BEGIN
  RETURN QUERY DELETE FROM samples WHERE md5 = p_md5
    RETURNING sample_type, state, failure, lease_owner;
  DELETE FROM sample_content WHERE md5 = p_md5;
  DELETE FROM result_files WHERE md5 = p_md5;
  DELETE FROM analyses WHERE md5 = p_md5;
  DELETE FROM api_submissions WHERE md5 = p_md5;
END $$;
)SQL";

constexpr const char* kOperatorGrantsSql = R"SQL(
GRANT EXECUTE ON FUNCTION sandock_claim_tree(text) TO sandock_collector;
GRANT EXECUTE ON FUNCTION sandock_overview(), sandock_claims(), sandock_sample_states(text)
  TO sandock_submitter;
GRANT EXECUTE ON FUNCTION sandock_again(text, text, text, bigint) TO sandock_worker;
)SQL";

constexpr std::array kGroupRoles{kWorkerRole, kCollectorRole, kSubmitterRole, kWebRole};

std::string Replace(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

std::string QuoteIdentifier(Connection& conn, const std::string& name) {
    Result r = conn.Exec("SELECT quote_ident($1)", {Param::Text(name)});
    return r.ok() && r.rows() == 1 ? r.text(0, 0) : "\"" + name + "\"";
}

bool Fail(Connection& conn, std::string* error, const std::string& what) {
    if (error) *error = what + ": " + conn.lastError();
    return false;
}

// The stored version: 0 when the database holds no queue; -1 when it cannot be read (cause in *error).
int StoredVersion(Connection& conn, std::string* error) {
    Result exists = conn.Exec("SELECT to_regclass('queue_meta') IS NOT NULL");
    if (!exists.ok()) {
        *error = conn.lastError();
        return -1;
    }
    if (exists.text(0, 0) != "t") return 0;
    Result stored = conn.Exec("SELECT value FROM queue_meta WHERE key = 'schema'");
    if (!stored.ok()) {
        *error = conn.lastError();
        return -1;
    }
    if (stored.rows() == 0) return 0;
    try {
        return std::stoi(stored.text(0, 0));
    } catch (...) {
        *error = "queue_meta holds no version number";
        return -1;
    }
}

}  // namespace

bool InTransaction(Connection& conn, const std::function<bool()>& fn, std::string* error) {
    if (!conn.ExecScript("BEGIN", error)) return false;
    if (!fn()) {
        if (error && error->empty()) *error = conn.lastError();
        // A broken connection has rolled back by itself.
        (void)conn.ExecScript("ROLLBACK");
        return false;
    }
    return conn.ExecScript("COMMIT", error);
}

bool InitSchema(Connection& conn, InitReport* report, std::string* error) {
    // Which group roles exist, and whether this role may make the missing ones.
    std::vector<std::string> missing;
    for (const char* role : kGroupRoles) {
        Result r = conn.Exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {Param::Text(role)});
        if (!r.ok()) return Fail(conn, error, "the roles cannot be listed");
        if (r.rows() == 0) missing.push_back(role);
    }
    Result may = conn.Exec("SELECT rolcreaterole OR rolsuper FROM pg_roles WHERE rolname = current_user");
    if (!may.ok()) return Fail(conn, error, "the role's rights cannot be read");
    const bool mayCreateRoles = may.rows() == 1 && may.text(0, 0) == "t";

    std::string stepError;
    bool ok = InTransaction(
        conn,
        [&] {
            // One init at a time.
            if (!conn.Exec("SELECT pg_advisory_xact_lock(7411902211)").ok()) return false;
            const int from = StoredVersion(conn, &stepError);
            if (from < 0) return false;
            if (from > kSchemaVersion) {
                stepError = "the queue's schema is version " + std::to_string(from) +
                            ", newer than this program's (" + std::to_string(kSchemaVersion) +
                            "): install the newer Sandock";
                return false;
            }
            if (mayCreateRoles) {
                for (const std::string& role : missing) {
                    if (!conn.ExecScript("CREATE ROLE " + role + " NOLOGIN", &stepError)) return false;
                    report->lines.push_back("Made the group role " + role);
                    report->changed = true;
                }
            }
            if (from < kSchemaVersion) {
                Result schema = conn.Exec("SELECT current_schema()");
                if (!schema.ok() || schema.rows() != 1 || schema.isNull(0, 0)) {
                    stepError = "no schema to make the tables in (search_path)";
                    return false;
                }
                const std::string schemaName = QuoteIdentifier(conn, schema.text(0, 0));
                if (!conn.ExecScript(kTablesSql, &stepError) || !conn.ExecScript(kColumnsSql, &stepError) ||
                    !conn.ExecScript(kWebTablesSql, &stepError))
                    return false;
                for (const Constraint& c : kConstraints) {
                    Result has = conn.Exec(
                        "SELECT 1 FROM pg_constraint WHERE conname = $1 AND conrelid = $2::regclass",
                        {Param::Text(c.name), Param::Text(c.table)});
                    if (!has.ok()) return false;
                    if (has.rows() > 0) continue;
                    // Rows of an older version are not checked now; every new or changed row is.
                    if (!conn.ExecScript(std::string("ALTER TABLE ") + c.table + " ADD CONSTRAINT " + c.name +
                                             " CHECK (" + c.check + ")" + (from > 0 ? " NOT VALID" : ""),
                                         &stepError))
                        return false;
                    if (from > 0) {
                        Result bad = conn.Exec(std::string("SELECT count(*) FROM ") + c.table +
                                               " WHERE NOT (" + c.check + ")");
                        if (!bad.ok()) return false;
                        if (bad.integer(0, 0) > 0)
                            report->lines.push_back(
                                bad.text(0, 0) + " rows of " + c.table + " break the rule " + c.name +
                                " (kept; the programs refuse them; new rows are checked)");
                        else if (!conn.ExecScript(
                                     std::string("ALTER TABLE ") + c.table + " VALIDATE CONSTRAINT " + c.name,
                                     &stepError))
                            return false;
                    }
                }
                std::string functions = Replace(kFunctionsSql, "@SCHEMA@", schemaName);
                functions = Replace(functions, "@MAX_SAMPLE@", std::to_string(kMaxSampleBytes));
                // The server's own ceiling on a result file; the collector has limits of its own.
                functions = Replace(functions, "@MAX_RESULT@", std::to_string(int64_t{1} << 30));
                if (!conn.ExecScript(functions, &stepError) ||
                    !conn.ExecScript(Replace(kWebFunctionsSql, "@SCHEMA@", schemaName), &stepError) ||
                    !conn.ExecScript(Replace(kOperatorSql, "@SCHEMA@", schemaName), &stepError))
                    return false;
                if (!conn.Exec("INSERT INTO queue_meta VALUES ('schema', $1) ON CONFLICT (key) DO UPDATE SET "
                               "value = EXCLUDED.value",
                               {Param::Text(std::to_string(kSchemaVersion))})
                         .ok())
                    return false;
                report->lines.push_back(
                    from == 0 ? "Made the queue's schema, version " + std::to_string(kSchemaVersion)
                              : "Upgraded the queue's schema from version " + std::to_string(from) + " to " +
                                    std::to_string(kSchemaVersion));
                report->changed = true;
            }
            // Grants are given whenever the roles exist, so that init after a superuser made them
            // finishes the work; granting again changes nothing.
            // Nobody but the owner and the groups it grants: also while the groups are still missing.
            if (!conn.ExecScript(kRevokesSql, &stepError)) return false;
            if (missing.empty() || mayCreateRoles) {
                Result granted = conn.Exec(
                    "SELECT has_function_privilege('sandock_worker', 'sandock_claim(text[], text, bigint, "
                    "bigint)', "
                    "'EXECUTE')");
                if (!granted.ok()) return false;
                if (granted.text(0, 0) != "t") {
                    report->lines.push_back(
                        "Granted sandock_worker, sandock_collector, sandock_submitter and sandock_web their "
                        "rights");
                    report->changed = true;
                }
                if (!conn.ExecScript(kGrantsSql, &stepError) || !conn.ExecScript(kWebGrantsSql, &stepError) ||
                    !conn.ExecScript(kOperatorGrantsSql, &stepError))
                    return false;
                // The tables' schema must be usable by the roles (PUBLIC has it on "public" by default), and
                // nobody else may create in it (PostgreSQL 15 does that by default for "public"), so that no
                // role can plant a table or a function beside the queue's.
                if (!conn.ExecScript(
                        "DO $$ BEGIN EXECUTE format('GRANT USAGE ON SCHEMA %I TO sandock_worker, "
                        "sandock_collector, sandock_submitter, sandock_web', current_schema()); EXECUTE "
                        "format('REVOKE "
                        "CREATE ON SCHEMA %I FROM PUBLIC', current_schema()); EXCEPTION WHEN "
                        "insufficient_privilege THEN NULL; END $$",
                        &stepError))
                    return false;
            }
            return true;
        },
        &stepError);
    if (!ok) {
        if (error) *error = stepError.empty() ? conn.lastError() : stepError;
        return false;
    }
    if (!missing.empty() && !mayCreateRoles) {
        for (const std::string& role : missing)
            report->superuserStatements.push_back("CREATE ROLE " + role + " NOLOGIN;");
    }
    if (!report->changed && report->superuserStatements.empty())
        report->lines.push_back("The queue's schema is at version " + std::to_string(kSchemaVersion) +
                                " with its roles; nothing changed");
    return true;
}

bool CheckSchema(Connection& conn, std::string* error, bool* noQueue) {
    if (noQueue) *noQueue = false;
    const std::string need = "this program needs schema version " + std::to_string(kSchemaVersion) +
                             ", which `sandock-queue QUEUE init` makes (run by the database's owner)";
    std::string cause;
    const int stored = StoredVersion(conn, &cause);
    if (stored < 0) {
        Result denied = conn.Exec("SELECT has_table_privilege('queue_meta', 'SELECT')");
        if (denied.ok() && denied.text(0, 0) == "f")
            *error =
                "the role may not read the queue (grant it sandock_worker, sandock_collector, "
                "sandock_submitter or sandock_web)";
        else
            *error = "the queue's version cannot be read (" + cause + ")";
        return false;
    }
    if (stored == 0) {
        if (noQueue) *noQueue = true;
        *error = std::string(kNoSuchQueue) + ": the database holds no Sandock queue: " + need;
        return false;
    }
    if (stored < kSchemaVersion) {
        *error = "the queue's schema is version " + std::to_string(stored) + ": " + need;
        return false;
    }
    if (stored > kSchemaVersion) {
        *error = "the queue's schema is version " + std::to_string(stored) + ", newer than this program's (" +
                 std::to_string(kSchemaVersion) + "): install the newer Sandock";
        return false;
    }
    return true;
}

std::string SingleRoleWarning(Connection& conn) {
    Result r = conn.Exec(
        "SELECT session_user, (SELECT rolsuper FROM pg_roles WHERE rolname = session_user) OR "
        "EXISTS (SELECT 1 FROM pg_tables WHERE tablename = 'samples' AND schemaname = current_schema() AND "
        "tableowner = session_user)");
    if (!r.ok() || r.rows() != 1 || r.text(0, 1) != "t") return "";
    return "The role " + r.text(0, 0) +
           " owns the queue: every host that logs in with it is trusted with the whole queue (give each "
           "host a role of its own, see docs/scale-out.md)";
}

bool ConfigureSession(Connection& conn, int lockTimeoutMs, int statementTimeoutMs) {
    return conn.ExecScript(
        "SET lock_timeout = " + std::to_string(lockTimeoutMs) +
        "; SET statement_timeout = " + std::to_string(statementTimeoutMs) +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(statementTimeoutMs));
}

}  // namespace sandock::queue
