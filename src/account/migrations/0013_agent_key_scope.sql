-- An agent key is the only scope that can create the service-account principal that owns
-- temporary mail, so keys of scope "agent" must be storable.
-- The check constraint must name every scope the application can issue: widen it whenever a new
-- scope is added.

ALTER TABLE api_keys DROP CONSTRAINT api_keys_scope_check,
  ADD CONSTRAINT api_keys_scope_check CHECK (scope IN ('publish', 'readonly', 'agent'));
