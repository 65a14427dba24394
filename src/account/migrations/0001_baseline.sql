-- The first tables of the hosted product. Every statement is guarded so that the file also runs
-- over a database that an earlier release created before it kept a migration history.

CREATE TABLE IF NOT EXISTS accounts (
  id text PRIMARY KEY,
  email text UNIQUE,
  slug text NOT NULL UNIQUE,
  plan text NOT NULL,
  password_hash text NOT NULL DEFAULT '',
  suspended boolean NOT NULL DEFAULT false,
  stripe_customer text NOT NULL DEFAULT '',
  stripe_subscription text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL
);
ALTER TABLE accounts ADD COLUMN IF NOT EXISTS password_hash text NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN IF NOT EXISTS suspended boolean NOT NULL DEFAULT false;
ALTER TABLE accounts ADD COLUMN IF NOT EXISTS stripe_customer text NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN IF NOT EXISTS stripe_subscription text NOT NULL DEFAULT '';

CREATE TABLE IF NOT EXISTS usage (
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  month text NOT NULL,
  bytes bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, month)
);

CREATE TABLE IF NOT EXISTS api_keys (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id),
  prefix text NOT NULL,
  hash text NOT NULL UNIQUE,
  created_at timestamptz NOT NULL,
  last_used_at timestamptz,
  label text NOT NULL DEFAULT '',
  scope text NOT NULL DEFAULT 'publish',
  expires_at timestamptz
);
ALTER TABLE api_keys ADD COLUMN IF NOT EXISTS last_used_at timestamptz;
ALTER TABLE api_keys ADD COLUMN IF NOT EXISTS label text NOT NULL DEFAULT '';
ALTER TABLE api_keys ADD COLUMN IF NOT EXISTS scope text NOT NULL DEFAULT 'publish';
ALTER TABLE api_keys ADD COLUMN IF NOT EXISTS expires_at timestamptz;

CREATE TABLE IF NOT EXISTS names (
  name text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS route_policies (
  name text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id),
  basic_user text NOT NULL DEFAULT '',
  basic_hash text NOT NULL DEFAULT '',
  ip_allow text[] NOT NULL DEFAULT '{}',
  ip_deny text[] NOT NULL DEFAULT '{}',
  rate_limit_rpm integer NOT NULL DEFAULT 0,
  webhook_provider text NOT NULL DEFAULT '',
  webhook_secret text NOT NULL DEFAULT '',
  req_headers text NOT NULL DEFAULT '',
  resp_headers text NOT NULL DEFAULT '',
  oidc_config text NOT NULL DEFAULT ''
);
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS basic_user text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS basic_hash text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS ip_allow text[] NOT NULL DEFAULT '{}';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS ip_deny text[] NOT NULL DEFAULT '{}';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS rate_limit_rpm integer NOT NULL DEFAULT 0;
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS webhook_provider text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS webhook_secret text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS req_headers text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS resp_headers text NOT NULL DEFAULT '';
ALTER TABLE route_policies ADD COLUMN IF NOT EXISTS oidc_config text NOT NULL DEFAULT '';

CREATE TABLE IF NOT EXISTS audit_events (
  id bigserial PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id),
  at timestamptz NOT NULL,
  actor text NOT NULL DEFAULT '',
  action text NOT NULL,
  target text NOT NULL DEFAULT '',
  ip text NOT NULL DEFAULT '',
  detail text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_by_account ON audit_events (account_id, at DESC);

CREATE TABLE IF NOT EXISTS members (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id),
  email text NOT NULL UNIQUE,
  password_hash text NOT NULL DEFAULT '',
  role text NOT NULL DEFAULT 'member',
  status text NOT NULL DEFAULT 'invited',
  invite_token text,
  created_at timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS domains (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id),
  host text NOT NULL UNIQUE,
  route text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'pending',
  created_at timestamptz NOT NULL,
  verified_at timestamptz
);
CREATE INDEX IF NOT EXISTS domains_by_account ON domains (account_id, created_at DESC);

CREATE TABLE IF NOT EXISTS sessions (
  token text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  email text NOT NULL DEFAULT '',
  role text NOT NULL DEFAULT '',
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions (expires_at);
