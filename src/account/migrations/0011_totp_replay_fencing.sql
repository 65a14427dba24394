-- The last TOTP time step accepted for an identity, so that a code cannot be used twice.

ALTER TABLE identity_mfa ADD COLUMN last_used_step bigint NOT NULL DEFAULT 0
  CHECK (last_used_step >= 0);
