-- Temporary-mail inboxes and the messages they received. An inbox is owned by exactly one creator,
-- a member identity or a service account of the same workspace, and goes when its creator leaves.

CREATE UNIQUE INDEX service_accounts_account_id_unique ON service_accounts (account_id, id);

CREATE TABLE mailboxes (
  id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  creator_identity_id text,
  creator_service_account_id text,
  local_part text NOT NULL,
  domain text NOT NULL,
  address text NOT NULL,
  visibility text NOT NULL DEFAULT 'private',
  status text NOT NULL DEFAULT 'active',
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  deleted_at timestamptz,
  CONSTRAINT mailboxes_id_account_unique UNIQUE (id, account_id),
  CONSTRAINT mailboxes_visibility_check CHECK (visibility IN ('private', 'workspace')),
  CONSTRAINT mailboxes_status_check
    CHECK (status IN ('active', 'expired', 'deleted', 'quarantined')),
  CONSTRAINT mailboxes_lifetime_check CHECK (expires_at > created_at),
  CONSTRAINT mailboxes_creator_check
    CHECK ((creator_identity_id IS NOT NULL) <> (creator_service_account_id IS NOT NULL)),
  CONSTRAINT mailboxes_address_normalized_check CHECK (address = lower(address)),
  CONSTRAINT mailboxes_local_part_check CHECK (local_part ~ '^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$'),
  CONSTRAINT mailboxes_identity_owner_fkey FOREIGN KEY (account_id, creator_identity_id)
    REFERENCES account_identities (account_id, identity_id) ON DELETE CASCADE,
  CONSTRAINT mailboxes_service_owner_fkey FOREIGN KEY (account_id, creator_service_account_id)
    REFERENCES service_accounts (account_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX mailboxes_address_unique ON mailboxes (address);
CREATE INDEX mailboxes_by_account ON mailboxes (account_id, created_at DESC);
CREATE INDEX mailboxes_active_expiry ON mailboxes (expires_at) WHERE status = 'active';

CREATE TABLE mail_messages (
  id text PRIMARY KEY,
  mailbox_id text NOT NULL,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  envelope_sender text NOT NULL DEFAULT '',
  envelope_recipient text NOT NULL,
  subject text NOT NULL DEFAULT '',
  text_body text NOT NULL DEFAULT '',
  has_html boolean NOT NULL DEFAULT false,
  attachment_count integer NOT NULL DEFAULT 0,
  size_bytes bigint NOT NULL,
  received_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  CONSTRAINT mail_messages_mailbox_account_fkey FOREIGN KEY (mailbox_id, account_id)
    REFERENCES mailboxes (id, account_id) ON DELETE CASCADE,
  CONSTRAINT mail_messages_size_check CHECK (size_bytes >= 0),
  CONSTRAINT mail_messages_attachment_count_check CHECK (attachment_count >= 0),
  CONSTRAINT mail_messages_expiry_check CHECK (expires_at >= received_at)
);
CREATE INDEX mail_messages_by_mailbox ON mail_messages (mailbox_id, received_at DESC);
CREATE INDEX mail_messages_by_account_hour ON mail_messages (account_id, received_at DESC);
CREATE INDEX mail_messages_expiry ON mail_messages (expires_at);
