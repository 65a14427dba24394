-- When a workspace was activated: the first time it reserved a public name. Workspaces that hold
-- a name already count as activated when they were created.

ALTER TABLE accounts ADD COLUMN activated_at timestamptz;
UPDATE accounts a SET activated_at = a.created_at
  WHERE a.activated_at IS NULL AND EXISTS (SELECT 1 FROM names n WHERE n.account_id = a.id);
CREATE INDEX accounts_activated_at ON accounts (activated_at) WHERE activated_at IS NOT NULL;
