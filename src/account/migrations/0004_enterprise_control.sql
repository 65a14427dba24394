-- Organisation sign-on logins in progress, break-glass executors, and the tables that clustered
-- relays share: route leases and fixed-window rate-limit counters.

CREATE TABLE oidc_login_states (
  state_hash text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  nonce_hash text NOT NULL,
  verifier text NOT NULL,
  redirect_uri text NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX oidc_login_states_expiry ON oidc_login_states (expires_at);

ALTER TABLE organization_oidc
  ADD CONSTRAINT organization_oidc_issuer_nonempty CHECK (btrim(issuer, E' \t\r\n') <> ''),
  ADD CONSTRAINT organization_oidc_client_nonempty CHECK (btrim(client_id, E' \t\r\n') <> '');

ALTER TABLE break_glass_requests ADD COLUMN executed_by text;

CREATE TABLE relay_route_leases (
  name text PRIMARY KEY,
  relay_id text NOT NULL,
  internal_url text NOT NULL,
  account_id text,
  session_id text NOT NULL,
  expires_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX relay_route_leases_expiry ON relay_route_leases (expires_at);

CREATE TABLE distributed_rate_limits (
  bucket_key text PRIMARY KEY,
  window_start timestamptz NOT NULL,
  count integer NOT NULL,
  expires_at timestamptz NOT NULL
);
CREATE INDEX distributed_rate_limits_expiry ON distributed_rate_limits (expires_at);
