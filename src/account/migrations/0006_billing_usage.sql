-- Billing per product: provider details of payment events, one subscription per workspace and
-- product, entitlement overrides, and the idempotent ledger of metered usage.

ALTER TABLE billing_events
  ADD COLUMN provider text NOT NULL DEFAULT 'stripe',
  ADD COLUMN provider_created_at timestamptz,
  ADD COLUMN outcome text NOT NULL DEFAULT 'applied';

CREATE TABLE billing_subscriptions (
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  product text NOT NULL,
  provider text NOT NULL,
  customer_id text NOT NULL DEFAULT '',
  subscription_id text NOT NULL DEFAULT '',
  plan_id text NOT NULL,
  status text NOT NULL,
  current_period_end timestamptz,
  grace_until timestamptz,
  last_event_id text NOT NULL DEFAULT '',
  last_event_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, product),
  CONSTRAINT billing_status_check CHECK (status IN ('trial', 'active', 'grace', 'past_due',
                                                    'cancelled', 'suspended', 'manual_grant'))
);
CREATE UNIQUE INDEX billing_subscription_provider_unique
  ON billing_subscriptions (provider, subscription_id) WHERE subscription_id <> '';
CREATE INDEX billing_subscription_customer
  ON billing_subscriptions (provider, customer_id) WHERE customer_id <> '';

CREATE TABLE entitlement_overrides (
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  product text NOT NULL,
  name text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('feature', 'quota')),
  bool_value boolean,
  int_value bigint,
  reason text NOT NULL,
  expires_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, product, name)
);

CREATE TABLE usage_ledger (
  source_id text PRIMARY KEY,
  account_id text NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  product text NOT NULL,
  metric text NOT NULL,
  quantity bigint NOT NULL CHECK (quantity >= 0),
  occurred_at timestamptz NOT NULL,
  recorded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX usage_ledger_account_time ON usage_ledger (account_id, product, occurred_at);
