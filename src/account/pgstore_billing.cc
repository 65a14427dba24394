// PgStore: billing subscriptions and provider events, and the idempotent usage ledger. Every
// multi-statement operation is one transaction; the subscription row lock serialises the events
// of one workspace and product across processes.

#include <fmt/format.h>

#include "account/errors.h"
#include "account/pgstore.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/quote.h"

namespace zolmer::account {
namespace {

namespace billing = platform::billing;

// Applies to a past-due event that brings no grace time of its own: one that occurred on 7 June at
// 08:00 gives grace until 14 June at 08:00.
constexpr base::Duration kPastDueGrace = std::chrono::hours(24 * 7);
// The database keeps microseconds: an untimed event that must sort after the last applied one
// lands one microsecond after it (a nanosecond would be lost on the way in).
constexpr base::Duration kAfterLastEvent = std::chrono::microseconds(1);

// The order is shared by ReadSubscription, which reads by position, and UpsertSubscription, which
// binds $1 to $12 in it. A column added in the middle shifts both.
constexpr std::string_view kSubscriptionColumns =
    "account_id, provider, customer_id, subscription_id, product, plan_id, status, "
    "current_period_end, grace_until, last_event_id, last_event_at, updated_at";

base::Result<billing::Subscription> ReadSubscription(const PgRows& rows, int r) {
  billing::Subscription s{.account_id = rows.Str(r, 0),
                          .provider = rows.Str(r, 1),
                          .customer_id = rows.Str(r, 2),
                          .subscription_id = rows.Str(r, 3),
                          .product = rows.Str(r, 4),
                          .plan = rows.Str(r, 5),
                          .status = rows.Str(r, 6),
                          .last_event_id = rows.Str(r, 9)};
  // The two arrays run in step: each target is filled from the column at the same index. The
  // columns skip 9, which is last_event_id and was read above as text.
  base::Time* times[] = {&s.current_period_end, &s.grace_until, &s.last_event_at, &s.updated_at};
  const int cols[] = {7, 8, 10, 11};
  for (int i = 0; i < 4; ++i) {
    auto t = pgsql::ReadTime(rows, r, cols[i]);
    if (!t) return base::Fail(t.error());
    *times[i] = *t;
  }
  return s;
}

// Writes the whole row in the caller's transaction; the caller commits. There is one row per
// workspace and product, so a subscription from another provider replaces the earlier one instead
// of standing beside it. Fields to be kept must already be in s, since the conflict branch
// overwrites every column but the two of the key.
base::Result<void> UpsertSubscription(PgTx& tx, const base::Context& ctx,
                                      const billing::Subscription& s) {
  auto rows = tx.Exec(
      ctx,
      fmt::format("INSERT INTO billing_subscriptions ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
                  "$9, $10, COALESCE($11::timestamptz, 'epoch'::timestamptz), $12) "
                  "ON CONFLICT (account_id, product) DO UPDATE SET provider = EXCLUDED.provider, "
                  "customer_id = EXCLUDED.customer_id, subscription_id = EXCLUDED.subscription_id, "
                  "plan_id = EXCLUDED.plan_id, status = EXCLUDED.status, "
                  "current_period_end = EXCLUDED.current_period_end, "
                  "grace_until = EXCLUDED.grace_until, last_event_id = EXCLUDED.last_event_id, "
                  "last_event_at = EXCLUDED.last_event_at, updated_at = EXCLUDED.updated_at",
                  kSubscriptionColumns),
      {pgsql::Text(s.account_id), pgsql::Text(s.provider), pgsql::Text(s.customer_id),
       pgsql::Text(s.subscription_id), pgsql::Text(s.product), pgsql::Text(s.plan),
       pgsql::Text(s.status), pgsql::Time(s.current_period_end), pgsql::Time(s.grace_until),
       pgsql::Text(s.last_event_id), pgsql::Time(s.last_event_at), pgsql::Time(s.updated_at)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

// last_event_at is NOT NULL: the zero time ("no event yet") is kept as the epoch and read back as
// the zero time.
base::Time ZeroEpoch(base::Time t) { return t == base::Time::Unix(0) ? base::Time{} : t; }

// The workspace's plan and payment ids follow its tunnels subscription.
base::Result<std::int64_t> MirrorToAccount(PgTx& tx, const base::Context& ctx,
                                           const billing::Subscription& s, base::Time now) {
  // The plan written is what EffectivePlan gives at this moment, not simply the plan named in the
  // subscription. The affected count is returned so that a caller can notice a workspace that no
  // longer exists.
  auto rows = tx.Exec(ctx,
                      "UPDATE accounts SET plan = $2, stripe_customer = $3, "
                      "stripe_subscription = $4 WHERE id = $1",
                      {pgsql::Text(s.account_id), pgsql::Text(billing::EffectivePlan(now, s)),
                       pgsql::Text(s.customer_id), pgsql::Text(s.subscription_id)});
  if (!rows) return base::Fail(rows.error());
  return rows->Affected();
}

// An audit row inside the billing transaction; the table's trigger chains it.
base::Result<void> InsertAudit(PgTx& tx, const base::Context& ctx, std::string_view account_id,
                               base::Time at, std::string_view actor, std::string_view action,
                               std::string_view target, std::string_view detail) {
  // Runs in the caller's transaction, so an audit row exists only if the change it describes was
  // committed. The address column stays empty because no client request is at hand here.
  auto rows = tx.Exec(ctx,
                      "INSERT INTO audit_events (account_id, at, actor, action, target, ip, "
                      "detail) VALUES ($1, $2, $3, $4, $5, '', $6)",
                      {pgsql::Text(account_id), pgsql::Time(at), pgsql::Text(actor),
                       pgsql::Text(action), pgsql::Text(target), pgsql::Text(detail)});
  if (!rows) return base::Fail(rows.error());
  return {};
}

}  // namespace

// Applies one provider event in a single transaction: record the event id, find the workspace,
// lock its subscription, compare the event's time with the last one applied, merge the fields,
// then write subscription, account, audit row and outcome. An error return comes before the
// commit, so the event row is not kept either and a later delivery of the same event is processed
// from the start.
base::Result<billing::ApplyResult> PgStore::ApplyBillingTransition(const base::Context& ctx,
                                                                   const billing::Event& in) {
  // Without an id a repeat cannot be recognised, and without a hash it cannot be told from a
  // different event using the same id.
  if (in.id.empty() || in.payload_hash.empty()) return base::Fail(billing::kEventPayloadConflict);
  billing::Event e = in;
  const base::Time now = Now();
  if (e.provider.empty()) e.provider = "stripe";
  if (e.product.empty()) e.product = std::string(kTunnelsProduct);
  // Remembered now because occurred_at is about to be filled in; the ordering step below treats an
  // event the provider dated differently from one dated here.
  const bool untimed = e.occurred_at.IsZero();
  if (untimed) e.occurred_at = now;
  // Cut to what the database stores, so a time in memory compares equal to the same time read
  // back. Otherwise .123456789 would count as later than its own stored .123456.
  e.occurred_at = e.occurred_at.Truncate(std::chrono::microseconds(1));

  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The event id is claimed first. A second delivery arriving at the same moment waits on the
  // unique key until the first transaction ends, then either finds the row or, if the first was
  // rolled back, inserts its own.
  auto inserted = tx->Exec(ctx,
                           "INSERT INTO billing_events (event_id, event_type, payload_hash, "
                           "provider, provider_created_at, received_at) "
                           "VALUES ($1, $2, $3, $4, $5, now()) ON CONFLICT (event_id) DO NOTHING",
                           {pgsql::Text(e.id), pgsql::Text(e.type), pgsql::Text(e.payload_hash),
                            pgsql::Text(e.provider), pgsql::Time(e.occurred_at)});
  if (!inserted) return base::Fail(inserted.error());
  if (inserted->Affected() == 0) {
    auto known = tx->Exec(ctx, "SELECT payload_hash FROM billing_events WHERE event_id = $1",
                          {pgsql::Text(e.id)});
    if (!known) return base::Fail(known.error());
    // The same id with the same payload is a harmless repeat and reports duplicate without
    // changing anything; the same id with another payload is a conflict.
    if (known->Size() == 1 && known->Text(0, 0) == e.payload_hash) {
      return billing::ApplyResult{.duplicate = true};
    }
    return base::Fail(billing::kEventPayloadConflict);
  }

  std::string account_id = e.account_id;
  if (account_id.empty()) {
    // With neither a workspace id nor a customer id there is nothing to look the subscription up
    // by.
    if (e.customer_id.empty()) return base::Fail(billing::kSubscriptionNotFound);
    // If several workspaces carry the customer id the oldest is chosen, and the id settles a tie,
    // so repeated events go to the same workspace.
    auto found = tx->Exec(ctx,
                          "SELECT id FROM accounts WHERE stripe_customer = $1 "
                          "ORDER BY created_at, id LIMIT 1",
                          {pgsql::Text(e.customer_id)});
    if (!found) return base::Fail(found.error());
    if (found->Size() == 0) {
      // The workspace's own customer id belongs to its tunnels subscription; another product's
      // subscription keeps its customer id on its own row.
      found = tx->Exec(ctx,
                       "SELECT a.id FROM billing_subscriptions s JOIN accounts a "
                       "ON a.id = s.account_id WHERE s.product = $1 AND s.customer_id = $2 "
                       "ORDER BY a.created_at, a.id LIMIT 1",
                       {pgsql::Text(e.product), pgsql::Text(e.customer_id)});
      if (!found) return base::Fail(found.error());
    }
    if (found->Size() == 0) return base::Fail(billing::kSubscriptionNotFound);
    account_id = found->Str(0, 0);
  } else {
    // An id given in the event is checked here, so an unknown workspace gives
    // kSubscriptionNotFound and not a foreign key error from the insert below.
    auto exists = tx->Exec(ctx, "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = $1)",
                           {pgsql::Text(account_id)});
    if (!exists) return base::Fail(exists.error());
    if (!exists->Bool(0, 0)) return base::Fail(billing::kSubscriptionNotFound);
  }

  // The first events of a new subscription would find no row to lock, and an older one could
  // overwrite a newer one: a placeholder row (no event yet) is put in place first, so every event
  // of the subscription waits on the same row lock.
  auto placeholder = tx->Exec(
      ctx,
      "INSERT INTO billing_subscriptions (account_id, product, provider, plan_id, "
      "status, last_event_at, updated_at) "
      "VALUES ($1, $2, $3, 'free', 'cancelled', 'epoch', $4) "
      "ON CONFLICT (account_id, product) DO NOTHING",
      {pgsql::Text(account_id), pgsql::Text(e.product), pgsql::Text(e.provider), pgsql::Time(now)});
  if (!placeholder) return base::Fail(placeholder.error());
  // True only for the transaction that put the placeholder in. Another first event waits on that
  // insert and, once it is committed, finds a real row with its last event.
  const bool fresh = placeholder->Affected() == 1;
  auto locked = tx->Exec(ctx,
                         fmt::format("SELECT {} FROM billing_subscriptions WHERE account_id = $1 "
                                     "AND product = $2 FOR UPDATE",
                                     kSubscriptionColumns),
                         {pgsql::Text(account_id), pgsql::Text(e.product)});
  if (!locked) return base::Fail(locked.error());
  if (locked->Size() != 1) return base::Fail(billing::kSubscriptionNotFound);
  // Read after the lock is held, so the last event seen here cannot change before this transaction
  // ends.
  auto stored = ReadSubscription(*locked, 0);
  if (!stored) return base::Fail(stored.error());
  stored->last_event_at = ZeroEpoch(stored->last_event_at);
  billing::Subscription sub = *stored;
  // The placeholder's contents are not a state to report or merge into, so the merge starts from a
  // blank free, cancelled subscription. Its last_event_at is zero, which turns off both ordering
  // checks below.
  if (fresh) {
    sub = billing::Subscription{.account_id = account_id,
                                .provider = e.provider,
                                .product = e.product,
                                .plan = "free",
                                .status = std::string(billing::kCancelled)};
  }

  // An event without a time of its own counts as happening now, but this clock may be level with
  // or behind the last event. With the last event at 12:00:05 and the clock at 12:00:03, it is
  // dated 12:00:05.000001 and so is not dropped as old.
  if (untimed && !sub.last_event_at.IsZero() && !now.After(sub.last_event_at)) {
    e.occurred_at = sub.last_event_at + kAfterLastEvent;
  }
  // Events are ordered by time and then by id, so the outcome does not depend on the order of
  // delivery. After evt_b at 12:00:00, evt_a with the same time is ignored and evt_c is applied.
  if (!sub.last_event_at.IsZero() &&
      (e.occurred_at < sub.last_event_at ||
       (e.occurred_at == sub.last_event_at && e.id <= sub.last_event_id))) {
    // An ignored event is still committed with its outcome, so a redelivery is answered as a
    // duplicate. The subscription row stays as it was and is returned for information.
    auto ok = tx->Exec(ctx,
                       "UPDATE billing_events SET account_id = $2, applied_at = now(), "
                       "outcome = 'ignored_out_of_order' WHERE event_id = $1",
                       {pgsql::Text(e.id), pgsql::Text(account_id)});
    if (!ok) return base::Fail(ok.error());
    if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
    return billing::ApplyResult{
        .applied = true, .ignored_out_of_order = true, .subscription = std::move(sub)};
  }

  // Empty fields in the event mean "not mentioned" and leave the stored value alone; from here on
  // sub holds the merged state.
  if (!e.plan.empty()) sub.plan = e.plan;
  if (sub.plan.empty()) sub.plan = "free";
  if (!e.status.empty()) {
    // The return drops the whole transaction, so an unknown status leaves neither a changed
    // subscription nor a recorded event.
    if (!billing::ValidStatus(e.status)) {
      return base::Fail("invalid billing status " + base::Quote(e.status));
    }
    sub.status = e.status;
  } else {
    // Without a status the merged plan decides, so an event that names neither plan nor status
    // makes a stored "pro" subscription active and a "free" one cancelled.
    sub.status = sub.plan == "free" ? billing::kCancelled : billing::kActive;
  }
  sub.provider = e.provider;
  if (!e.customer_id.empty()) sub.customer_id = e.customer_id;
  // A cancellation takes the event's subscription id even when it is empty, which clears the
  // stored one. For other statuses an empty id keeps what is there.
  if (!e.subscription_id.empty() || sub.status == billing::kCancelled) {
    sub.subscription_id = e.subscription_id;
  }
  if (!e.current_period_end.IsZero()) sub.current_period_end = e.current_period_end;
  // A grace time in the event wins. The default runs from when the event occurred and not from its
  // arrival, so a late delivery does not lengthen the grace. Other statuses leave an earlier value
  // in place.
  if (!e.grace_until.IsZero()) {
    sub.grace_until = e.grace_until;
  } else if (sub.status == billing::kPastDue) {
    sub.grace_until = e.occurred_at + kPastDueGrace;
  }
  // These two fields are the mark the next event is compared with; they must be written together
  // with the state they describe.
  sub.last_event_id = e.id;
  sub.last_event_at = e.occurred_at;
  sub.updated_at = now;

  if (auto ok = UpsertSubscription(*tx, ctx, sub); !ok) return base::Fail(ok.error());
  const std::string effective = billing::EffectivePlan(now, sub);
  // Only the tunnels product is shown on the account row; for others the subscription row is the
  // sole record. The affected count is not needed, as the workspace was found earlier.
  if (e.product == kTunnelsProduct) {
    if (auto ok = MirrorToAccount(*tx, ctx, sub, now); !ok) return base::Fail(ok.error());
  }
  // The later assignments win: a cancelled subscription is logged as a downgrade whatever its
  // effective plan, an effective "pro" as an upgrade, and the rest under their status, such as
  // "billing.past_due".
  std::string action = "billing." + sub.status;
  if (effective == "pro") action = "billing.upgrade";
  if (sub.status == billing::kCancelled) action = "billing.downgrade";
  if (auto ok = InsertAudit(*tx, ctx, account_id, now, sub.provider, action, sub.plan, ""); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = tx->Exec(ctx,
                         "UPDATE billing_events SET account_id = $2, applied_at = now(), "
                         "outcome = 'applied' WHERE event_id = $1",
                         {pgsql::Text(e.id), pgsql::Text(account_id)});
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
  return billing::ApplyResult{.applied = true, .subscription = std::move(sub)};
}

// Converts the event to a transition, applies it, and reduces the detailed result to the yes-or-no
// answer this interface offers; the rules are those of ApplyBillingTransition.
base::Result<bool> PgStore::ApplyBillingEvent(const BillingEvent& be) {
  return BillingEventOutcome(ApplyBillingTransition(pgsql::OperationContext(), BillingTransitionOf(be)));
}

base::Result<billing::Subscription> PgStore::BillingSubscription(const base::Context& ctx,
                                                                 std::string_view account_id,
                                                                 std::string_view product) {
  // A placeholder row only lives inside the transaction of the event that put it there.
  auto rows = pool().Exec(ctx,
                          fmt::format("SELECT {} FROM billing_subscriptions WHERE account_id = $1 "
                                      "AND product = $2",
                                      kSubscriptionColumns),
                          {pgsql::Text(account_id), pgsql::Text(product)});
  if (!rows) return base::Fail(rows.error());
  // No row is reported as an error and not as a free subscription, so the caller decides what its
  // absence means.
  if (rows->Size() == 0) return base::Fail(billing::kSubscriptionNotFound);
  auto s = ReadSubscription(*rows, 0);
  if (!s) return base::Fail(s.error());
  s->last_event_at = ZeroEpoch(s->last_event_at);
  return s;
}

// Sets a subscription to the given state outside the event stream. No order is checked and nothing
// is merged: empty fields overwrite stored ones. The last_event_at passed in becomes the mark that
// later events are compared with.
base::Result<void> PgStore::ReconcileBillingSubscription(const base::Context& ctx,
                                                         const billing::Subscription& in) {
  if (in.product.empty() || !billing::ValidStatus(in.status)) {
    return base::Fail("invalid subscription");
  }
  billing::Subscription s = in;
  const base::Time now = Now();
  // The caller's updated_at is replaced by the time of this write.
  s.updated_at = now;
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto exists = tx->Exec(ctx, "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = $1)",
                         {pgsql::Text(s.account_id)});
  if (!exists) return base::Fail(exists.error());
  if (!exists->Bool(0, 0)) return base::Fail(billing::kSubscriptionNotFound);
  if (auto ok = UpsertSubscription(*tx, ctx, s); !ok) return base::Fail(ok.error());
  if (s.product == kTunnelsProduct) {
    auto touched = MirrorToAccount(*tx, ctx, s, now);
    if (!touched) return base::Fail(touched.error());
    // The workspace can disappear between the check above and this update; zero rows then ends the
    // operation before anything is committed.
    if (*touched == 0) return base::Fail(billing::kSubscriptionNotFound);
  }
  if (auto ok = InsertAudit(*tx, ctx, s.account_id, now, "billing-reconcile", "billing.reconcile",
                            s.product, "provider=" + s.provider + " status=" + s.status);
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
  return {};
}

// Adds one usage record to the ledger and to the month's counter, once per source_id. Repeating
// the same record succeeds without counting it again, so a sender that is unsure may simply send
// it again; a different record under the same source_id is a conflict.
base::Result<void> PgStore::RecordUsage(const UsageRecord& r) {
  // A record without a source_id could not be recognised when repeated. A quantity of zero is
  // accepted, a negative one is not.
  if (r.source_id.empty() || r.quantity < 0) return base::Fail(kNotFound);
  const auto ctx = pgsql::OperationContext();
  const base::Time at = r.occurred_at.Truncate(std::chrono::microseconds(1));
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto inserted =
      tx->Exec(ctx,
               "INSERT INTO usage_ledger (source_id, account_id, product, metric, "
               "quantity, occurred_at) VALUES ($1, $2, $3, $4, $5, $6) "
               "ON CONFLICT (source_id) DO NOTHING",
               {pgsql::Text(r.source_id), pgsql::Text(r.account_id), pgsql::Text(r.product),
                pgsql::Text(r.metric), pgsql::Int(r.quantity), pgsql::Time(at)});
  if (!inserted) {
    if (PgSqlState(inserted.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(inserted.error());
  }
  // Only a new ledger row moves the counter, and both are committed together. The addition is done
  // in numeric, which cannot overflow as bigint would: 9223372036854775800 plus 100 is stored as
  // 9223372036854775807.
  if (inserted->Affected() == 1) {
    // The counter saturates rather than overflowing the column.
    auto added =
        tx->Exec(ctx,
                 "INSERT INTO usage (account_id, month, bytes) VALUES ($1, $2, $3) "
                 "ON CONFLICT (account_id, month) DO UPDATE SET bytes = "
                 "LEAST(usage.bytes::numeric + EXCLUDED.bytes, 9223372036854775807)::bigint",
                 {pgsql::Text(r.account_id), pgsql::Text(MonthOf(at)), pgsql::Int(r.quantity)});
    if (!added) return base::Fail(added.error());
    if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
    return {};
  }
  // A replay is compared at the stored precision: the ledger keeps microseconds, so a record
  // timed to the nanosecond never reads back equal to itself.
  auto stored = tx->Exec(ctx,
                         "SELECT account_id, product, metric, quantity, occurred_at "
                         "FROM usage_ledger WHERE source_id = $1",
                         {pgsql::Text(r.source_id)});
  if (!stored) return base::Fail(stored.error());
  if (stored->Size() != 1) return base::Fail(kIdempotencyConflict);
  auto quantity = stored->Int(0, 3);
  if (!quantity) return base::Fail(quantity.error());
  auto occurred = pgsql::ReadTime(*stored, 0, 4);
  if (!occurred) return base::Fail(occurred.error());
  // All five stored fields must match the record. If they do, the first delivery already counted
  // it and there is nothing left to commit.
  if (stored->Text(0, 0) != r.account_id || stored->Text(0, 1) != r.product ||
      stored->Text(0, 2) != r.metric || *quantity != r.quantity || *occurred != at) {
    return base::Fail(kIdempotencyConflict);
  }
  return {};
}

// Recomputes a month's counter from the ledger rows of one product and metric, and returns the
// total it stored.
base::Result<std::int64_t> PgStore::ReconcileUsage(std::string_view account_id,
                                                   std::string_view product,
                                                   std::string_view metric,
                                                   std::string_view month) {
  // The month must pass both tests: "2030-06" becomes 2030-06-01T00:00:00Z, "2030-13" has the
  // right shape but is no date, and "2030-6" has the wrong length. The result of the parse is used
  // only after both have been checked.
  auto start = base::ParseRFC3339(fmt::format("{}-01T00:00:00Z", month));
  const bool shape = month.size() == 7 && month[4] == '-';
  if (!shape || !start) {
    return base::Fail(
        fmt::format("parsing time {}: month out of range or malformed", base::Quote(month)));
  }
  const auto ctx = pgsql::OperationContext();
  auto tx = pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // The range includes its start and excludes its end, so a record at midnight on 1 July belongs
  // to July and not to June as well. A month without rows sums to 0, and a sum beyond the bigint
  // range is capped before the cast.
  auto sum = tx->Exec(
      ctx,
      "SELECT LEAST(COALESCE(sum(quantity), 0), 9223372036854775807)::bigint "
      "FROM usage_ledger WHERE account_id = $1 AND product = $2 AND metric = $3 "
      "AND occurred_at >= $4::timestamptz "
      "AND occurred_at < $4::timestamptz + interval '1 month'",
      {pgsql::Text(account_id), pgsql::Text(product), pgsql::Text(metric), pgsql::Time(*start)});
  if (!sum) return base::Fail(sum.error());
  auto total = sum->Int(0, 0);
  if (!total) return base::Fail(total.error());
  // The conflict branch replaces the counter where RecordUsage adds to it, so running this again
  // over the same ledger gives the same value.
  auto written = tx->Exec(ctx,
                          "INSERT INTO usage (account_id, month, bytes) VALUES ($1, $2, $3) "
                          "ON CONFLICT (account_id, month) DO UPDATE SET bytes = EXCLUDED.bytes",
                          {pgsql::Text(account_id), pgsql::Text(month), pgsql::Int(*total)});
  if (!written) {
    if (PgSqlState(written.error()) == kPgForeignKeyViolation) return base::Fail(kNotFound);
    return base::Fail(written.error());
  }
  if (auto c = tx->Commit(ctx); !c) return base::Fail(c.error());
  return *total;
}

}  // namespace zolmer::account
