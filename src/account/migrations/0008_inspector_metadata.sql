-- Durable metadata of inspected requests; bodies are never stored.

CREATE TABLE inspector_metadata (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name text NOT NULL,
  route text NOT NULL,
  host text NOT NULL,
  at timestamptz NOT NULL,
  method text NOT NULL,
  path text NOT NULL,
  status integer NOT NULL,
  duration_ms bigint NOT NULL,
  remote_ip text NOT NULL,
  websocket boolean NOT NULL,
  replayed boolean NOT NULL,
  expires_at timestamptz NOT NULL
);
CREATE INDEX inspector_metadata_account_time ON inspector_metadata (account_id, at DESC);
CREATE INDEX inspector_metadata_expiry ON inspector_metadata (expires_at);
