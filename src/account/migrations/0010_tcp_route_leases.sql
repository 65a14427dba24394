-- Route leases go with their workspace; leases of workspaces that no longer exist are dropped
-- first. Public TCP ports get leases of their own.

DELETE FROM relay_route_leases l
  WHERE l.account_id IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = l.account_id);
ALTER TABLE relay_route_leases ADD CONSTRAINT relay_route_leases_account_fk
  FOREIGN KEY (account_id) REFERENCES accounts(id) ON DELETE CASCADE;

CREATE TABLE tcp_route_leases (
  port integer PRIMARY KEY CHECK (port BETWEEN 1 AND 65535),
  name text NOT NULL UNIQUE,
  relay_id text NOT NULL,
  internal_url text NOT NULL,
  account_id text REFERENCES accounts(id) ON DELETE CASCADE,
  session_id text NOT NULL,
  expires_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX tcp_route_leases_expiry ON tcp_route_leases (expires_at);
