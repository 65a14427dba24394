-- The audit log becomes a hash chain per workspace, and privacy requests (export and deletion) get
-- their queue and the ledger of completed deletions.
--
-- Each event's event_hash is the SHA-256 of the previous event's hash followed by the account id,
-- the time in UTC with microseconds, actor, action, target, ip and detail, joined by the unit
-- separator (character 31). The application computes the same digest to verify a chain.

CREATE EXTENSION IF NOT EXISTS pgcrypto;

ALTER TABLE audit_events
  ADD COLUMN prev_hash bytea NOT NULL DEFAULT ''::bytea,
  ADD COLUMN event_hash bytea NOT NULL DEFAULT ''::bytea;

-- Chain the events recorded so far, each workspace from an empty previous hash.
DO $$
DECLARE
  r record;
  cur text := NULL;
  prev bytea := ''::bytea;
  h bytea;
BEGIN
  FOR r IN SELECT id, account_id, at, actor, action, target, ip, detail
           FROM audit_events ORDER BY account_id, at, id LOOP
    IF cur IS DISTINCT FROM r.account_id THEN
      cur := r.account_id;
      prev := ''::bytea;
    END IF;
    h := digest(prev || convert_to(
           r.account_id || chr(31) ||
           to_char(r.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"') || chr(31) ||
           r.actor || chr(31) || r.action || chr(31) || r.target || chr(31) || r.ip || chr(31) ||
           r.detail, 'UTF8'), 'sha256');
    UPDATE audit_events SET prev_hash = prev, event_hash = h WHERE id = r.id;
    prev := h;
  END LOOP;
END
$$;

CREATE TABLE audit_chain_anchors (
  account_id text PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  through_id bigint NOT NULL,
  root_hash bytea NOT NULL,
  anchored_at timestamptz NOT NULL DEFAULT now()
);

-- Appends to one workspace's chain are serialised by a transaction lock on the workspace. Inserts
-- that fixed their time or drew their id before they got the lock could otherwise sort before the
-- row they chain after, and the chain would fork: so, under the lock, the new event's time is
-- raised to at least the newest event's and its id is drawn afresh. Sort order is chain order.
CREATE FUNCTION wobal_audit_chain() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  prev bytea;
  last_at timestamptz;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext(NEW.account_id));
  SELECT event_hash, at INTO prev, last_at FROM audit_events
    WHERE account_id = NEW.account_id ORDER BY at DESC, id DESC LIMIT 1;
  IF FOUND THEN
    IF NEW.at < last_at THEN
      NEW.at := last_at;
    END IF;
  ELSE
    SELECT root_hash INTO prev FROM audit_chain_anchors WHERE account_id = NEW.account_id;
    IF NOT FOUND THEN
      prev := ''::bytea;
    END IF;
  END IF;
  NEW.id := nextval(pg_get_serial_sequence('audit_events', 'id'));
  NEW.prev_hash := prev;
  NEW.event_hash := digest(prev || convert_to(
      NEW.account_id || chr(31) ||
      to_char(NEW.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"') || chr(31) ||
      NEW.actor || chr(31) || NEW.action || chr(31) || NEW.target || chr(31) || NEW.ip ||
      chr(31) || NEW.detail, 'UTF8'), 'sha256');
  RETURN NEW;
END
$$;
CREATE TRIGGER audit_events_chain BEFORE INSERT ON audit_events
  FOR EACH ROW EXECUTE FUNCTION wobal_audit_chain();

CREATE TABLE privacy_jobs (
  id text PRIMARY KEY,
  account_id text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('export', 'delete')),
  status text NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'running', 'completed', 'failed')),
  artifact text NOT NULL DEFAULT '',
  error text NOT NULL DEFAULT '',
  attempts integer NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  requested_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  next_attempt timestamptz NOT NULL DEFAULT now(),
  completed_at timestamptz,
  expires_at timestamptz NOT NULL
);
CREATE INDEX privacy_jobs_due ON privacy_jobs (status, next_attempt)
  WHERE status IN ('pending', 'running');
CREATE UNIQUE INDEX privacy_delete_active ON privacy_jobs (account_id)
  WHERE kind = 'delete' AND status IN ('pending', 'running');

CREATE TABLE privacy_deletion_ledger (
  job_id text PRIMARY KEY,
  encrypted_account_id text NOT NULL,
  account_fingerprint bytea NOT NULL,
  completed_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL
);
CREATE INDEX privacy_deletion_ledger_expiry ON privacy_deletion_ledger (expires_at);
