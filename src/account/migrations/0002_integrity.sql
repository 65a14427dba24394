-- Referential integrity and value checks for the first tables, and the tables of payment events and
-- idempotent requests. Like the baseline, every statement may meet its object already in place.

ALTER TABLE api_keys DROP CONSTRAINT IF EXISTS api_keys_account_id_fkey,
  ADD CONSTRAINT api_keys_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE names DROP CONSTRAINT IF EXISTS names_account_id_fkey,
  ADD CONSTRAINT names_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE route_policies DROP CONSTRAINT IF EXISTS route_policies_account_id_fkey,
  ADD CONSTRAINT route_policies_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE audit_events DROP CONSTRAINT IF EXISTS audit_events_account_id_fkey,
  ADD CONSTRAINT audit_events_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE members DROP CONSTRAINT IF EXISTS members_account_id_fkey,
  ADD CONSTRAINT members_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE domains DROP CONSTRAINT IF EXISTS domains_account_id_fkey,
  ADD CONSTRAINT domains_account_id_fkey FOREIGN KEY (account_id)
    REFERENCES accounts(id) ON DELETE CASCADE;

ALTER TABLE accounts DROP CONSTRAINT IF EXISTS accounts_plan_check,
  ADD CONSTRAINT accounts_plan_check CHECK (plan IN ('free', 'pro'));
ALTER TABLE usage DROP CONSTRAINT IF EXISTS usage_bytes_check,
  ADD CONSTRAINT usage_bytes_check CHECK (bytes >= 0);
ALTER TABLE usage DROP CONSTRAINT IF EXISTS usage_month_check,
  ADD CONSTRAINT usage_month_check CHECK (month ~ '^[0-9]{4}-(0[1-9]|1[0-2])$');
ALTER TABLE route_policies DROP CONSTRAINT IF EXISTS route_policies_rate_limit_check,
  ADD CONSTRAINT route_policies_rate_limit_check CHECK (rate_limit_rpm >= 0);
ALTER TABLE api_keys DROP CONSTRAINT IF EXISTS api_keys_scope_check,
  ADD CONSTRAINT api_keys_scope_check CHECK (scope IN ('publish', 'readonly'));
ALTER TABLE members DROP CONSTRAINT IF EXISTS members_role_check,
  ADD CONSTRAINT members_role_check CHECK (role IN ('owner', 'admin', 'member'));
ALTER TABLE members DROP CONSTRAINT IF EXISTS members_status_check,
  ADD CONSTRAINT members_status_check CHECK (status IN ('invited', 'active', 'disabled'));
ALTER TABLE domains DROP CONSTRAINT IF EXISTS domains_status_check,
  ADD CONSTRAINT domains_status_check CHECK (status IN ('pending', 'verified', 'failed'));

CREATE UNIQUE INDEX IF NOT EXISTS accounts_email_normalized ON accounts (lower(email))
  WHERE email IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS accounts_stripe_customer_unique ON accounts (stripe_customer)
  WHERE stripe_customer <> '';
CREATE INDEX IF NOT EXISTS usage_by_month ON usage (month, account_id);
CREATE INDEX IF NOT EXISTS api_keys_by_account ON api_keys (account_id, created_at DESC);
CREATE INDEX IF NOT EXISTS names_by_account ON names (account_id, name);
CREATE INDEX IF NOT EXISTS route_policies_by_account ON route_policies (account_id, name);
CREATE UNIQUE INDEX IF NOT EXISTS members_email_normalized ON members (lower(email));
CREATE UNIQUE INDEX IF NOT EXISTS members_invite_token_unique ON members (invite_token)
  WHERE invite_token IS NOT NULL;
CREATE INDEX IF NOT EXISTS members_by_account ON members (account_id, created_at);
CREATE INDEX IF NOT EXISTS sessions_by_account ON sessions (account_id, expires_at);

CREATE TABLE IF NOT EXISTS billing_events (
  event_id text PRIMARY KEY,
  event_type text NOT NULL,
  payload_hash text NOT NULL,
  account_id text REFERENCES accounts(id) ON DELETE SET NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  applied_at timestamptz,
  error text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS billing_events_received ON billing_events (received_at DESC);

CREATE TABLE IF NOT EXISTS idempotency_records (
  scope text NOT NULL,
  key text NOT NULL,
  request_hash text NOT NULL,
  status text NOT NULL DEFAULT 'started',
  response_code integer,
  response_body bytea,
  created_at timestamptz NOT NULL DEFAULT now(),
  completed_at timestamptz,
  PRIMARY KEY (scope, key),
  CONSTRAINT idempotency_status_check CHECK (status IN ('started', 'completed', 'failed'))
);
CREATE INDEX IF NOT EXISTS idempotency_created ON idempotency_records (created_at);
