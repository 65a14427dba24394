-- People who sign in become identities of their own, independent of the workspaces they belong to.
-- Existing workspaces and members get an identity each, and sessions gain the columns of the
-- identity model; rows written by older code without them are completed by a trigger.

CREATE TABLE identities (
  id text PRIMARY KEY,
  email text NOT NULL,
  password_hash text NOT NULL DEFAULT '',
  email_verified_at timestamptz,
  mfa_enabled boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX identities_email_normalized ON identities (lower(email));

-- Workspaces: each owner identity takes the workspace's id. A workspace without an e-mail gets a
-- placeholder address under a reserved domain that is never routed.
ALTER TABLE accounts ADD COLUMN identity_id text, ADD COLUMN email_verified_at timestamptz;
UPDATE accounts SET identity_id = id, email_verified_at = created_at;
INSERT INTO identities (id, email, password_hash, email_verified_at, created_at, updated_at)
  SELECT id, COALESCE(email, id || '@workspace.invalid'), password_hash, email_verified_at,
         created_at, created_at
  FROM accounts
  ON CONFLICT (id) DO NOTHING;
ALTER TABLE accounts ALTER COLUMN identity_id SET NOT NULL,
  ADD CONSTRAINT accounts_identity_fkey FOREIGN KEY (identity_id) REFERENCES identities(id);
CREATE UNIQUE INDEX accounts_identity_unique ON accounts (identity_id);

-- Members: a member joins the identity that has its e-mail, or gets one under its own id.
ALTER TABLE members ADD COLUMN identity_id text, ADD COLUMN email_verified_at timestamptz,
  ADD COLUMN invite_token_hash text;
UPDATE members m SET
  identity_id = COALESCE((SELECT i.id FROM identities i WHERE lower(i.email) = lower(m.email)),
                         m.id),
  email_verified_at = CASE WHEN m.status = 'active' THEN m.created_at END;
INSERT INTO identities (id, email, password_hash, email_verified_at, created_at, updated_at)
  SELECT m.identity_id, m.email, m.password_hash, m.email_verified_at, m.created_at, m.created_at
  FROM members m
  WHERE NOT EXISTS (SELECT 1 FROM identities i WHERE i.id = m.identity_id)
  ON CONFLICT DO NOTHING;
ALTER TABLE members ALTER COLUMN identity_id SET NOT NULL,
  ADD CONSTRAINT members_identity_fkey FOREIGN KEY (identity_id) REFERENCES identities(id);
CREATE INDEX members_by_identity ON members (identity_id, account_id);
CREATE UNIQUE INDEX members_invite_token_hash_unique ON members (invite_token_hash)
  WHERE invite_token_hash IS NOT NULL;

CREATE TABLE account_identities (
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  identity_id text NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
  role text NOT NULL,
  status text NOT NULL DEFAULT 'active',
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, identity_id),
  CONSTRAINT account_identity_role_check CHECK (role IN ('owner', 'admin', 'member')),
  CONSTRAINT account_identity_status_check CHECK (status IN ('invited', 'active', 'disabled'))
);
CREATE INDEX account_identities_by_identity ON account_identities (identity_id, account_id);
INSERT INTO account_identities (account_id, identity_id, role, status, created_at)
  SELECT id, identity_id, 'owner', 'active', created_at FROM accounts;
INSERT INTO account_identities (account_id, identity_id, role, status, created_at)
  SELECT account_id, identity_id, role, status, created_at FROM members
  ON CONFLICT (account_id, identity_id) DO NOTHING;

CREATE TABLE identity_tokens (
  token_hash text PRIMARY KEY,
  identity_id text NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
  purpose text NOT NULL,
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT identity_token_purpose_check CHECK (purpose IN ('verify_email', 'reset_password'))
);
CREATE INDEX identity_tokens_expiry ON identity_tokens (expires_at);

CREATE TABLE identity_mfa (
  identity_id text PRIMARY KEY REFERENCES identities(id) ON DELETE CASCADE,
  totp_secret text NOT NULL,
  recovery_hashes text[] NOT NULL DEFAULT '{}',
  enabled boolean NOT NULL DEFAULT false,
  confirmed_at timestamptz,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE webauthn_credentials (
  credential_id bytea PRIMARY KEY,
  identity_id text NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
  public_key bytea NOT NULL,
  credential_json bytea NOT NULL,
  sign_count bigint NOT NULL DEFAULT 0 CHECK (sign_count >= 0),
  transports text[] NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz
);
CREATE INDEX webauthn_by_identity ON webauthn_credentials (identity_id, created_at);

CREATE TABLE webauthn_ceremonies (
  id text PRIMARY KEY,
  identity_id text NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
  kind text NOT NULL CHECK (kind IN ('register', 'login')),
  session_json bytea NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX webauthn_ceremonies_expiry ON webauthn_ceremonies (expires_at);

-- Sessions: existing rows take their token as id and their workspace's owner identity.
ALTER TABLE sessions
  ADD COLUMN id text,
  ADD COLUMN identity_id text,
  ADD COLUMN created_at timestamptz,
  ADD COLUMN last_seen_at timestamptz,
  ADD COLUMN absolute_expires_at timestamptz,
  ADD COLUMN authenticated_at timestamptz,
  ADD COLUMN mfa_at timestamptz,
  ADD COLUMN ip_address text NOT NULL DEFAULT '',
  ADD COLUMN user_agent text NOT NULL DEFAULT '';
UPDATE sessions SET id = token, identity_id = account_id, created_at = now(), last_seen_at = now(),
  authenticated_at = now(), absolute_expires_at = expires_at;

CREATE FUNCTION wobal_session_compat_defaults() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.id IS NULL THEN NEW.id := NEW.token; END IF;
  IF NEW.identity_id IS NULL THEN NEW.identity_id := NEW.account_id; END IF;
  IF NEW.created_at IS NULL THEN NEW.created_at := now(); END IF;
  IF NEW.last_seen_at IS NULL THEN NEW.last_seen_at := now(); END IF;
  IF NEW.absolute_expires_at IS NULL THEN NEW.absolute_expires_at := NEW.expires_at; END IF;
  IF NEW.authenticated_at IS NULL THEN NEW.authenticated_at := now(); END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER sessions_compat_defaults BEFORE INSERT OR UPDATE ON sessions
  FOR EACH ROW EXECUTE FUNCTION wobal_session_compat_defaults();

ALTER TABLE sessions
  ALTER COLUMN id SET NOT NULL,
  ALTER COLUMN identity_id SET NOT NULL,
  ALTER COLUMN created_at SET NOT NULL,
  ALTER COLUMN last_seen_at SET NOT NULL,
  ALTER COLUMN absolute_expires_at SET NOT NULL,
  ALTER COLUMN authenticated_at SET NOT NULL,
  ADD CONSTRAINT sessions_identity_fkey FOREIGN KEY (identity_id)
    REFERENCES identities(id) ON DELETE CASCADE;
CREATE UNIQUE INDEX sessions_id_unique ON sessions (id);
CREATE INDEX sessions_by_identity ON sessions (identity_id, last_seen_at DESC);

CREATE TABLE service_accounts (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name text NOT NULL,
  disabled boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (account_id, name)
);

ALTER TABLE api_keys
  ADD COLUMN service_account_id text REFERENCES service_accounts(id) ON DELETE CASCADE,
  ADD COLUMN scopes text[] NOT NULL DEFAULT '{}',
  ADD COLUMN allowed_cidrs text[] NOT NULL DEFAULT '{}',
  ADD COLUMN rotated_from text;

CREATE TABLE organization_oidc (
  account_id text PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  issuer text NOT NULL,
  client_id text NOT NULL,
  client_secret text NOT NULL,
  allowed_domains text[] NOT NULL DEFAULT '{}',
  enabled boolean NOT NULL DEFAULT false,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE break_glass_requests (
  id text PRIMARY KEY,
  account_id text REFERENCES accounts(id) ON DELETE SET NULL,
  action text NOT NULL,
  reason text NOT NULL,
  requested_by text NOT NULL,
  approved_by text,
  status text NOT NULL DEFAULT 'pending',
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  executed_at timestamptz,
  CONSTRAINT break_glass_status_check
    CHECK (status IN ('pending', 'approved', 'executed', 'expired', 'rejected'))
);
CREATE INDEX break_glass_pending ON break_glass_requests (status, expires_at);
