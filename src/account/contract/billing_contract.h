/*
 * Runs a store's billing-related interfaces through typed tests and reads each outcome back
 * through the plain store, so that both views must agree. Most tests send events through Apply,
 * then compare the returned result with the stored subscription, the account and the newest audit
 * entry. Later tests ask the fixture for further interfaces and check the usage ledger, overrides,
 * analytics and relay gate against the same accounts. Times are compared for equality with Now(),
 * so the tests need a clock that stands still between calls to Advance.
 */
#pragma once

// Billing events and subscriptions, the usage ledger, entitlement overrides, product analytics
// and the relay's workspace gate.

#include "account/contract/fixture.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::account::contract {

namespace billing = platform::billing;
namespace entitlements = platform::entitlements;

// Factory chooses the store under test. The base class depends on it, so inherited members have to
// be reached through this->; an unqualified name would not be looked up there.
template <typename Factory>
class BillingContract : public StoreContract<Factory> {
 protected:
  // A skip in the base SetUp returns from that function alone. Without the IsSkipped check this
  // override would go on and ask a skipped fixture for a repository.
  void SetUp() override {
    StoreContract<Factory>::SetUp();
    if (this->IsSkipped()) return;
    repo_ = this->template Need<billing::Repository>();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the tests
    // use repo_ without checking it for null.
    ASSERT_NE(repo_, nullptr);
  }

  // Takes the event by value so that it can fill in a missing payload hash. The hash comes from
  // the id alone: "evt_1" gives "hash-evt_1", so two events with one id and no hash count as the
  // same payload even if their other fields differ. A test that needs the hash to stay empty must
  // call repo_ directly.
  base::Result<billing::ApplyResult> Apply(billing::Event e) {
    if (e.payload_hash.empty()) e.payload_hash = "hash-" + e.id;
    return repo_->ApplyBillingTransition(base::Context(), e);
  }

  // A failed lookup is reported without ending the test, and the empty subscription returned then
  // makes the caller's comparison fail instead of reading a missing value.
  billing::Subscription Sub(const Account& a, std::string_view product = "tunnels") {
    auto s = repo_->BillingSubscription(base::Context(), a.id, product);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(billing::Subscription{});
  }

  // Asks for one entry from the start of the list, so it relies on the store listing the newest
  // audit event first. With no entry it reports a failure and returns an empty event.
  AuditEvent LastAudit(const Account& a) {
    auto events = this->store().AuditForAccount(a.id, 1, 0);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? AuditEvent{} : events[0];
  }

  std::shared_ptr<billing::Repository> repo_;
};

TYPED_TEST_SUITE_P(BillingContract);

// Follows one subscription from purchase to cancellation and checks which values belong to the
// subscription and which ones the account shows.
TYPED_TEST_P(BillingContract, UpgradeThenCancel) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  auto r = this->Apply({.id = "evt_1",
                        .account_id = a.id,
                        .customer_id = "cus_1",
                        .subscription_id = "sub_1",
                        .plan = "pro",
                        .occurred_at = this->Now()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->applied);
  EXPECT_FALSE(r->duplicate || r->ignored_out_of_order);
  // The event gave no status, provider or product, so active, stripe and tunnels here are the
  // defaults.
  EXPECT_EQ(r->subscription.status, "active");
  EXPECT_EQ(r->subscription.plan, "pro");
  EXPECT_EQ(r->subscription.provider, "stripe");
  EXPECT_EQ(r->subscription.product, "tunnels");
  EXPECT_EQ(r->subscription.last_event_id, "evt_1");
  EXPECT_EQ(r->subscription.last_event_at, this->Now());
  EXPECT_EQ(r->subscription.updated_at, this->Now());
  // The subscription handed back must equal the stored one in each field, so callers need no
  // second read.
  EXPECT_EQ(this->Sub(a), r->subscription);
  auto acct = s.AccountByID(a.id);
  // A tunnels event also sets the plan and both payment ids on the account itself.
  EXPECT_EQ(acct->plan_name, "pro");
  EXPECT_EQ(acct->stripe_customer, "cus_1");
  EXPECT_EQ(acct->stripe_subscription, "sub_1");
  AuditEvent e = this->LastAudit(a);
  EXPECT_EQ(e.actor, "stripe");
  EXPECT_EQ(e.action, "billing.upgrade");
  EXPECT_EQ(e.target, "pro");

  // Makes the second event strictly later. At equal times the event ids would settle the order
  // instead.
  this->Advance(std::chrono::minutes(1));
  // There is no account id and no plan in this event: the workspace is found through cus_1, and
  // the plan already held is kept.
  r = this->Apply(
      {.id = "evt_2", .customer_id = "cus_1", .status = "cancelled", .occurred_at = this->Now()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->subscription.plan, "pro");
  EXPECT_EQ(r->subscription.status, "cancelled");
  // An empty subscription id in the event replaces sub_1 in both records; it does not mean "leave
  // as it is".
  EXPECT_TRUE(r->subscription.subscription_id.empty());
  acct = s.AccountByID(a.id);
  // The subscription still says pro, but a cancelled one grants nothing, so the account falls back
  // to free.
  EXPECT_EQ(acct->plan_name, "free");
  EXPECT_EQ(acct->stripe_customer, "cus_1");
  EXPECT_TRUE(acct->stripe_subscription.empty());
  EXPECT_EQ(this->LastAudit(a).action, "billing.downgrade");
}

// An event id is bound to the payload hash it first arrived with. The same pair again is a
// duplicate and changes nothing; the same id with another hash is an error.
TYPED_TEST_P(BillingContract, DuplicatesAndConflicts) {
  const Account a = this->NewAccount("acme");
  const billing::Event e{.id = "evt_1", .payload_hash = "h1", .account_id = a.id, .plan = "pro"};
  ASSERT_TRUE(this->Apply(e).has_value());
  const auto before = this->Sub(a);
  // The limit of 100 lies far above what this test writes, so the size is a true count of the
  // audit entries.
  const auto audits = this->store().AuditForAccount(a.id, 100, 0).size();
  // With the clock moved on, a duplicate that rewrote the subscription would show up as a changed
  // updated_at in the comparison with before.
  this->Advance(std::chrono::minutes(1));
  auto again = this->Apply(e);
  ASSERT_TRUE(again.has_value());
  // Comparing the whole result shows that applied stays false and the subscription stays empty, so
  // a caller cannot take the current state from a duplicate's result.
  EXPECT_EQ(*again, (billing::ApplyResult{.duplicate = true}));
  EXPECT_EQ(this->Sub(a), before);
  EXPECT_EQ(this->store().AuditForAccount(a.id, 100, 0).size(), audits);

  billing::Event other = e;
  other.payload_hash = "h2";
  EXPECT_FAILS_WITH(this->Apply(other), billing::kEventPayloadConflict);
  // These two calls bypass Apply, which would fill in the hash. A missing hash and a missing id
  // are both refused with the error used for a changed payload.
  EXPECT_FAILS_WITH(
      this->repo_->ApplyBillingTransition(base::Context(), {.id = "evt_x", .account_id = a.id}),
      billing::kEventPayloadConflict);
  EXPECT_FAILS_WITH(this->repo_->ApplyBillingTransition(base::Context(),
                                                        {.payload_hash = "h", .account_id = a.id}),
                    billing::kEventPayloadConflict);
  EXPECT_EQ(this->Sub(a), before);
}

// Events are ordered by time first and by id second. "evt_m" at t1 is the mark the later ones are
// measured against.
TYPED_TEST_P(BillingContract, OutOfOrderEvents) {
  const Account a = this->NewAccount("acme");
  const base::Time t1 = this->Now();
  ASSERT_TRUE(this->Apply({.id = "evt_m", .account_id = a.id, .plan = "pro", .occurred_at = t1}));
  const auto held = this->Sub(a);

  // The id sorts after "evt_m" but the time is one second earlier, so this event is old only if
  // time outranks the id.
  auto older = this->Apply({.id = "evt_z",
                            .account_id = a.id,
                            .status = "cancelled",
                            .occurred_at = t1 - std::chrono::seconds(1)});
  ASSERT_TRUE(older.has_value());
  // Both flags are set together: applied says that the event was accepted and recorded,
  // ignored_out_of_order that the subscription was left alone. Code that reacts to a change has to
  // look at both.
  EXPECT_TRUE(older->applied && older->ignored_out_of_order);
  EXPECT_EQ(older->subscription, held);
  EXPECT_EQ(this->Sub(a), held);
  // Its id is recorded: sending it again is a duplicate.
  auto repeat = this->Apply({.id = "evt_z",
                             .account_id = a.id,
                             .status = "cancelled",
                             .occurred_at = t1 - std::chrono::seconds(1)});
  ASSERT_TRUE(repeat.has_value());
  EXPECT_TRUE(repeat->duplicate);

  // At the same time, the event id decides.
  auto same_before =
      this->Apply({.id = "evt_a", .account_id = a.id, .status = "cancelled", .occurred_at = t1});
  ASSERT_TRUE(same_before.has_value());
  // "evt_a" sorts before "evt_m", so at the same t1 it counts as the older event.
  EXPECT_TRUE(same_before->ignored_out_of_order);
  EXPECT_EQ(this->Sub(a), held);
  auto same_after =
      this->Apply({.id = "evt_n", .account_id = a.id, .status = "past_due", .occurred_at = t1});
  ASSERT_TRUE(same_after.has_value());
  // "evt_n" sorts after "evt_m", so it takes effect although no time has passed.
  EXPECT_FALSE(same_after->ignored_out_of_order);
  EXPECT_EQ(this->Sub(a).status, "past_due");
}

// An event without a time must never lose to the one already held. It takes the store's time, or a
// moment just past the last event if that one lies ahead of the clock.
TYPED_TEST_P(BillingContract, UntimedEventsCountAsNewest) {
  const Account a = this->NewAccount("acme");
  const base::Time future = this->Now() + std::chrono::hours(1);
  ASSERT_TRUE(
      this->Apply({.id = "evt_1", .account_id = a.id, .plan = "pro", .occurred_at = future}));
  // The id sorts before "evt_1". Giving this event exactly the time held would make it out of
  // order, so the store has to pick a strictly later one.
  auto r = this->Apply({.id = "evt_0", .account_id = a.id, .status = "past_due"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->ignored_out_of_order);
  EXPECT_EQ(r->subscription.status, "past_due");
  // The accepted range starts after future and ends one microsecond later. A store that counts in
  // finer steps passes too, while one that jumps further ahead does not.
  EXPECT_GT(r->subscription.last_event_at, future);
  EXPECT_LE(r->subscription.last_event_at, future + std::chrono::microseconds(1));
  // An untimed event after the last one takes the store's time.
  const Account b = this->NewAccount("bravo");
  r = this->Apply({.id = "evt_b", .account_id = b.id, .plan = "pro"});
  ASSERT_TRUE(r.has_value());
  // This workspace has no earlier event to get past, so the clock's time is used unchanged.
  EXPECT_EQ(r->subscription.last_event_at, this->Now());
}

// No event announces the end of the grace period. The plan is worked out when the account is read,
// so moving the clock is enough to change the answer.
TYPED_TEST_P(BillingContract, PastDueGraceEndsWithoutAnotherEvent) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  ASSERT_TRUE(
      this->Apply({.id = "e1", .account_id = a.id, .plan = "pro", .occurred_at = this->Now()}));
  this->Advance(std::chrono::minutes(1));
  const base::Time due = this->Now();
  auto r = this->Apply({.id = "e2", .account_id = a.id, .status = "past_due", .occurred_at = due});
  ASSERT_TRUE(r.has_value());
  // The event named no grace end, so seven days are counted from the time it occurred.
  EXPECT_EQ(r->subscription.grace_until, due + std::chrono::hours(24 * 7));
  EXPECT_EQ(r->subscription.plan, "pro");
  EXPECT_EQ(this->LastAudit(a).action, "billing.upgrade");  // still pro at that moment
  // Both steps together make exactly seven days. One microsecond before the end the plan is still
  // pro, and at the end itself it is already free, so the end does not belong to the grace period.
  this->Advance(std::chrono::hours(24 * 7) - std::chrono::microseconds(1));
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "pro");
  this->Advance(std::chrono::microseconds(1));
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "free");

  // An explicit grace end wins, and a free plan under past_due audits by status.
  const Account b = this->NewAccount("bravo");
  // Two hours differ clearly from the default seven days, so a store that ignored the given end
  // would be noticed.
  const base::Time until = this->Now() + std::chrono::hours(2);
  r = this->Apply({.id = "b1",
                   .account_id = b.id,
                   .plan = "free",
                   .status = "past_due",
                   .occurred_at = this->Now(),
                   .grace_until = until});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->subscription.grace_until, until);
  EXPECT_EQ(this->LastAudit(b).action, "billing.past_due");
}

// The status has to be checked before the event id is recorded. Otherwise the sender could not
// correct the event and send it again under the same id.
TYPED_TEST_P(BillingContract, InvalidStatusRecordsNothing) {
  const Account a = this->NewAccount("acme");
  auto r = this->Apply({.id = "e1",
                        .account_id = a.id,
                        .plan = "pro",
                        .status = "canceled",
                        .occurred_at = this->Now()});
  // Statuses must match the accepted spelling exactly: "canceled" with one l is refused, while
  // "cancelled" passes further down.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid billing status \"canceled\"");
  EXPECT_FAILS_WITH(this->repo_->BillingSubscription(base::Context(), a.id, "tunnels"),
                    billing::kSubscriptionNotFound);
  // The id was not recorded: the corrected event applies.
  r = this->Apply({.id = "e1",
                   .account_id = a.id,
                   .plan = "pro",
                   .status = "cancelled",
                   .occurred_at = this->Now()});
  ASSERT_TRUE(r.has_value());
  // Apply gives both attempts the hash "hash-e1", so an id recorded by the failed attempt would
  // turn this one into a duplicate.
  EXPECT_TRUE(r->applied && !r->duplicate);
}

// An event reaches its workspace through the account id or, without one, through the customer id.
TYPED_TEST_P(BillingContract, WorkspaceResolution) {
  Store& s = this->store();
  // Three attempts share the id e0 and therefore one derived hash. If a failed attempt recorded
  // its id, the next would succeed as a duplicate instead of failing.
  EXPECT_FAILS_WITH(this->Apply({.id = "e0", .plan = "pro"}), billing::kSubscriptionNotFound);
  EXPECT_FAILS_WITH(this->Apply({.id = "e0", .account_id = "missing", .plan = "pro"}),
                    billing::kSubscriptionNotFound);
  EXPECT_FAILS_WITH(this->Apply({.id = "e0", .customer_id = "cus_none", .plan = "pro"}),
                    billing::kSubscriptionNotFound);
  // Two workspaces with one customer id: the oldest takes the event. Where a customer id
  // belongs to one workspace, its one holder does.
  const Account a = this->NewAccount("acme");
  // Gives the two workspaces different creation times, so that "oldest" has one clear answer.
  this->Advance(std::chrono::seconds(1));
  const Account b = this->NewAccount("bravo");
  // The younger workspace gets the customer id first. A store that picks the first to receive the
  // id, not the first created, would choose wrongly in the shared case.
  EXPECT_SUCCEEDS(s.SetStripeIDs(b.id, "cus_1", ""));
  const bool shared = this->traits().stripe_customer_shared;
  if (shared) {
    EXPECT_SUCCEEDS(s.SetStripeIDs(a.id, "cus_1", ""));
  } else {
    EXPECT_FALSE(s.SetStripeIDs(a.id, "cus_1", "").has_value());
  }
  // With shared ids the older workspace a should win; with unique ids a was refused above, so b is
  // still the holder.
  const Account& holder = shared ? a : b;
  const Account& other = shared ? b : a;
  auto r = this->Apply({.id = "e1", .customer_id = "cus_1", .plan = "pro"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->subscription.account_id, holder.id);
  EXPECT_EQ(s.AccountByID(holder.id)->plan_name, "pro");
  EXPECT_EQ(s.AccountByID(other.id)->plan_name, "free");
}

// The plan and payment ids on the account belong to tunnels. Another product keeps its own in its
// subscription and must not overwrite them.
TYPED_TEST_P(BillingContract, OtherProductsKeepTheirPaymentIds) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  ASSERT_TRUE(this->Apply({.id = "t1",
                           .account_id = a.id,
                           .customer_id = "cus_t",
                           .subscription_id = "sub_t",
                           .plan = "pro"}));
  // Separates the two audit entries in time, so there is no doubt which one LastAudit returns.
  this->Advance(std::chrono::seconds(1));
  auto r = this->Apply({.id = "m1",
                        .account_id = a.id,
                        .customer_id = "cus_m",
                        .subscription_id = "sub_m",
                        .product = "temporary-mail",
                        .plan = "pro"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->subscription.customer_id, "cus_m");
  EXPECT_EQ(r->subscription.subscription_id, "sub_m");
  auto acct = s.AccountByID(a.id);
  // The event with cus_m came later, yet the account still shows the ids from the tunnels event.
  EXPECT_EQ(acct->stripe_customer, "cus_t");
  EXPECT_EQ(acct->stripe_subscription, "sub_t");
  EXPECT_EQ(acct->plan_name, "pro");
  // Upgrades are audited for other products too, even though the account's plan does not move.
  EXPECT_EQ(this->LastAudit(a).action, "billing.upgrade");

  // A cancellation of the other product leaves the workspace's plan and ids alone, and is found
  // by that product's own customer id.
  this->Advance(std::chrono::seconds(1));
  r = this->Apply(
      {.id = "m2", .customer_id = "cus_m", .product = "temporary-mail", .status = "cancelled"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->subscription.account_id, a.id);
  acct = s.AccountByID(a.id);
  EXPECT_EQ(acct->plan_name, "pro");
  EXPECT_EQ(acct->stripe_subscription, "sub_t");
  EXPECT_EQ(this->Sub(a, "temporary-mail").status, "cancelled");
  // Each product has a status of its own: temporary-mail is cancelled while tunnels stays active.
  EXPECT_EQ(this->Sub(a).status, "active");
}

// The plain store's own call answers with a bool: true for a newly recorded event, false for a
// duplicate. Its errors are the account ones, kIdempotencyConflict and kNotFound, not those of the
// billing interface.
TYPED_TEST_P(BillingContract, OlderEventForm) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const BillingEvent e{.id = "evt_1",
                       .type = "customer.subscription.updated",
                       .payload_hash = "h",
                       .account_id = a.id,
                       .customer = "cus_1",
                       .subscription = "sub_1",
                       .plan = "pro",
                       .status = "active",
                       .period_end = this->Now() + std::chrono::hours(720)};
  // Each fallback is the opposite of the expected value, so an error cannot pass as the right
  // answer.
  EXPECT_EQ(s.ApplyBillingEvent(e).value_or(false), true);
  EXPECT_EQ(s.ApplyBillingEvent(e).value_or(true), false);  // a duplicate
  BillingEvent changed = e;
  changed.payload_hash = "other";
  EXPECT_FAILS_WITH(s.ApplyBillingEvent(changed), kIdempotencyConflict);
  EXPECT_FAILS_WITH(s.ApplyBillingEvent(BillingEvent{.id = "e2", .payload_hash = "h"}), kNotFound);
  // Reading through the billing repository shows that both event forms end in the same
  // subscription record.
  auto sub = this->Sub(a);
  EXPECT_EQ(sub.provider, "stripe");
  EXPECT_EQ(sub.customer_id, "cus_1");
  EXPECT_EQ(sub.current_period_end, e.period_end);
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "pro");
  // An out-of-order event counts as applied.
  BillingEvent old{.id = "evt_0",
                   .payload_hash = "h0",
                   .account_id = a.id,
                   .status = "cancelled",
                   .occurred_at = this->Now() - std::chrono::hours(1)};
  EXPECT_EQ(s.ApplyBillingEvent(old).value_or(false), true);
  // The true above means recorded, not in effect: the late cancellation leaves the plan at pro.
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "pro");
}

// Reconciling writes the given subscription as a whole and does not merge it, so fields left empty
// by the caller erase what was stored.
TYPED_TEST_P(BillingContract, ReconcileReplacesTheSubscription) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  ASSERT_TRUE(this->Apply({.id = "e1",
                           .account_id = a.id,
                           .customer_id = "cus_1",
                           .subscription_id = "sub_1",
                           .plan = "pro"}));
  this->Advance(std::chrono::minutes(1));
  // Payment ids and last event fields are left out on purpose; the checks below expect them to be
  // empty afterwards.
  const billing::Subscription want{.account_id = a.id,
                                   .provider = "stripe",
                                   .product = "tunnels",
                                   .plan = "pro",
                                   .status = "trial"};
  EXPECT_SUCCEEDS(this->repo_->ReconcileBillingSubscription(base::Context(), want));
  billing::Subscription got = this->Sub(a);
  EXPECT_EQ(got.updated_at, this->Now());
  // updated_at is set by the store and was checked on its own, so it is cleared before the full
  // comparison.
  got.updated_at = {};
  EXPECT_EQ(got, want);  // last event fields included
  auto acct = s.AccountByID(a.id);
  // A trial grants the plan like an active subscription, while the missing ids wipe cus_1 and
  // sub_1 from the account.
  EXPECT_EQ(acct->plan_name, "pro");
  EXPECT_TRUE(acct->stripe_customer.empty() && acct->stripe_subscription.empty());
  AuditEvent e = this->LastAudit(a);
  EXPECT_EQ(e.actor, "billing-reconcile");
  EXPECT_EQ(e.action, "billing.reconcile");
  EXPECT_EQ(e.target, "tunnels");
  EXPECT_EQ(e.detail, "provider=stripe status=trial");
  // The recorded event id stays recorded.
  auto dup = this->Apply({.id = "e1",
                          .account_id = a.id,
                          .customer_id = "cus_1",
                          .subscription_id = "sub_1",
                          .plan = "pro"});
  ASSERT_TRUE(dup.has_value());
  // The subscription no longer names e1 as its last event, so duplicates have to be recognised
  // from a separate record of event ids.
  EXPECT_TRUE(dup->duplicate);

  // Each bad variant starts again from want and changes one field, so a refusal can have one cause
  // only.
  billing::Subscription bad = want;
  bad.account_id = "missing";
  EXPECT_FAILS_WITH(this->repo_->ReconcileBillingSubscription(base::Context(), bad),
                    billing::kSubscriptionNotFound);
  bad = want;
  bad.status = "canceled";
  auto r = this->repo_->ReconcileBillingSubscription(base::Context(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid subscription");
  bad = want;
  bad.product = "";
  EXPECT_FALSE(this->repo_->ReconcileBillingSubscription(base::Context(), bad).has_value());
  // The product name is compared exactly: "Tunnels" does not find "tunnels".
  EXPECT_FAILS_WITH(this->repo_->BillingSubscription(base::Context(), a.id, "Tunnels"),
                    billing::kSubscriptionNotFound);
}

// The source id makes a record safe to resend: the same content again succeeds without counting,
// while different content under that id is a conflict.
TYPED_TEST_P(BillingContract, UsageLedgerIsIdempotent) {
  Store& s = this->store();
  auto ledger = this->template Need<UsageRecorder>();
  ASSERT_NE(ledger, nullptr);
  const Account a = this->NewAccount("acme");
  // The last second of March shows whether a record lands in the month it occurred in: 100 for
  // March and 0 for April.
  const base::Time last_second = base::Time::Date(2025, 3, 31, 23, 59, 59);
  const UsageRecord r{.source_id = "flush-1",
                      .account_id = a.id,
                      .product = "tunnels",
                      .metric = "bytes",
                      .quantity = 100,
                      .occurred_at = last_second};
  EXPECT_SUCCEEDS(ledger->RecordUsage(r));
  EXPECT_SUCCEEDS(ledger->RecordUsage(r));
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 100);
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-04"), 0);
  UsageRecord changed = r;
  changed.quantity = 101;
  EXPECT_FAILS_WITH(ledger->RecordUsage(changed), kIdempotencyConflict);
  changed = r;
  // A difference of one microsecond is already different content, even within the same second and
  // month, so the time has to be stored that finely.
  changed.occurred_at = last_second + std::chrono::microseconds(1);
  EXPECT_FAILS_WITH(ledger->RecordUsage(changed), kIdempotencyConflict);

  UsageRecord zero = r;
  zero.source_id = "flush-2";
  // Zero is a valid quantity. A negative one, an empty source id and an unknown account are all
  // refused with kNotFound.
  zero.quantity = 0;
  EXPECT_SUCCEEDS(ledger->RecordUsage(zero));
  UsageRecord bad = r;
  bad.source_id = "flush-3";
  bad.quantity = -1;
  EXPECT_FAILS_WITH(ledger->RecordUsage(bad), kNotFound);
  bad = r;
  bad.source_id = "";
  EXPECT_FAILS_WITH(ledger->RecordUsage(bad), kNotFound);
  bad = r;
  bad.source_id = "flush-4";
  bad.account_id = "missing";
  EXPECT_FAILS_WITH(ledger->RecordUsage(bad), kNotFound);

  // Every product and metric counts into the one monthly counter; reconciling recomputes it
  // from the ledger for one product and metric.
  UsageRecord mail = r;
  mail.source_id = "mail-1";
  mail.product = "temporary-mail";
  mail.quantity = 7;
  EXPECT_SUCCEEDS(ledger->RecordUsage(mail));
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", 1000));
  // The sum is 100 from flush-1, 0 from flush-2, 7 from mail-1 and 1000 added without the ledger.
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 1107);
  // Reconciling returns the ledger's sum and overwrites the counter with it. Here that drops the 7
  // of the other product and the 1000 the ledger never saw.
  EXPECT_EQ(ledger->ReconcileUsage(a.id, "tunnels", "bytes", "2025-03").value_or(-1), 100);
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 100);
  EXPECT_EQ(ledger->ReconcileUsage(a.id, "tunnels", "bytes", "2025-04").value_or(-1), 0);
  // There are no ledger records for requests, so the sum is 0. That 0 also replaces the 100 bytes
  // in March's counter, which is why the next line reads 0.
  EXPECT_EQ(ledger->ReconcileUsage(a.id, "tunnels", "requests", "2025-03").value_or(-1), 0);
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 0);
}

// Storing an override inserts it or replaces the one with the same account, product and name.
// Reading takes a moment in time and leaves out overrides that have expired by then.
TYPED_TEST_P(BillingContract, EntitlementOverrides) {
  auto repo = this->template Need<entitlements::OverrideRepository>();
  ASSERT_NE(repo, nullptr);
  const Account a = this->NewAccount("acme");
  const base::Context ctx;
  // A quota of 0 is a real limit and must not be taken for "not set". Without an expiry the
  // override does not run out.
  const entitlements::Override quota{.account_id = a.id,
                                     .product = "tunnels",
                                     .name = "tunnels.active",
                                     .kind = "quota",
                                     .int_value = 0,
                                     .reason = "abuse"};
  EXPECT_SUCCEEDS(repo->PutEntitlementOverride(ctx, quota));
  entitlements::Override feature{.account_id = a.id,
                                 .product = "tunnels",
                                 .name = "tunnels.custom_domains",
                                 .kind = "feature",
                                 .bool_value = true,
                                 .reason = "trial",
                                 .expires_at = this->Now() - std::chrono::seconds(1)};
  EXPECT_SUCCEEDS(repo->PutEntitlementOverride(ctx, feature));
  // Same name, other product: it must be kept as a separate record and stay out of the tunnels
  // list.
  entitlements::Override mail = quota;
  mail.product = "temporary-mail";
  EXPECT_SUCCEEDS(repo->PutEntitlementOverride(ctx, mail));

  auto live = repo->EntitlementOverrides(ctx, a.id, "tunnels", this->Now());
  ASSERT_TRUE(live.has_value());
  // Of three stored overrides one has expired and one belongs to temporary-mail, which leaves the
  // quota.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->at(0), quota);
  // The expired override is still there to be replaced.
  feature.expires_at = this->Now() + std::chrono::hours(1);
  EXPECT_SUCCEEDS(repo->PutEntitlementOverride(ctx, feature));
  live = repo->EntitlementOverrides(ctx, a.id, "tunnels", this->Now());
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->size(), 2u);
  live = repo->EntitlementOverrides(ctx, a.id, "tunnels", feature.expires_at);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->size(), 1u);  // not strictly after its expiry

  entitlements::Override bad = quota;
  // A negative quota and an empty reason are invalid; an unknown workspace is reported as
  // kNotFound instead.
  bad.int_value = -1;
  EXPECT_FAILS_WITH(repo->PutEntitlementOverride(ctx, bad), entitlements::kInvalidOverride);
  bad = quota;
  bad.reason = "";
  EXPECT_FAILS_WITH(repo->PutEntitlementOverride(ctx, bad), entitlements::kInvalidOverride);
  bad = quota;
  bad.account_id = "missing";
  EXPECT_FAILS_WITH(repo->PutEntitlementOverride(ctx, bad), kNotFound);
}

// Each of the four workspaces brings different edge cases, and the snapshot at the end is where
// they are told apart.
TYPED_TEST_P(BillingContract, ProductAnalytics) {
  auto analytics = this->template Need<ProductAnalyticsProvider>();
  auto ledger = this->template Need<UsageRecorder>();
  ASSERT_TRUE(analytics && ledger);
  using std::chrono::hours;
  const base::Time now = this->Now();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const Account c = this->NewAccount("charlie");
  const Account d = this->NewAccount("delta");
  // Claiming a name is what activates a workspace, so a is the one activated.
  this->Claim(a, {"web"});
  // Every call needs a new source id; a repeated one would be taken as a resend or a conflict and
  // add no activity.
  auto record = [&](std::string id, const Account& acct, base::Time at,
                    std::string product = "tunnels") {
    EXPECT_SUCCEEDS(ledger->RecordUsage(UsageRecord{.source_id = std::move(id),
                                                    .account_id = acct.id,
                                                    .product = std::move(product),
                                                    .metric = "bytes",
                                                    .quantity = 1,
                                                    .occurred_at = at}));
  };
  record("a1", a, now - hours(1));
  record("a2", a, now - hours(2));
  record("b1", b, now - hours(24 * 30));  // exactly 30 days
  record("c1", c, now + hours(1));        // in the future
  record("d1", d, now - hours(24 * 3));
  record("d2", d, now - hours(1), "temporary-mail");
  ASSERT_TRUE(this->Apply({.id = "p1", .account_id = b.id, .plan = "pro"}));
  // This grace period ended an hour ago, so c does not count as paid although its plan says pro.
  ASSERT_TRUE(this->Apply({.id = "p2",
                           .account_id = c.id,
                           .plan = "pro",
                           .status = "past_due",
                           .grace_until = now - hours(1)}));
  ASSERT_TRUE(
      this->Apply({.id = "p3", .account_id = d.id, .product = "temporary-mail", .plan = "pro"}));

  auto got = analytics->ProductAnalytics(base::Context(), now);
  ASSERT_TRUE(got.has_value());
  // Active within a day is a alone, its two records counting once; within seven days a and d;
  // within thirty a, d and b, as the limit itself still counts. Use in the future does not make c
  // active, and temporary-mail use does not put d in the first day. Paid is b alone, since d pays
  // for another product.
  EXPECT_EQ(*got, (ProductAnalyticsSnapshot{.accounts = 4,
                                            .verified = 0,
                                            .activated = 1,
                                            .active_1d = 1,
                                            .active_7d = 2,
                                            .active_30d = 3,
                                            .paid = 1}));
}

// The gate returns the account and one month's usage together.
TYPED_TEST_P(BillingContract, RelayAccountGate) {
  Store& s = this->store();
  auto relay = this->template Need<RelayConfigurationRepository>();
  ASSERT_NE(relay, nullptr);
  const Account a = this->NewAccount("acme", "pro");
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", 42));
  EXPECT_SUCCEEDS(s.SetSuspended(a.id, true));
  auto gate = relay->RelayAccountGate(a.id, "2025-03");
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(gate->account.id, a.id);
  // A suspended workspace is still returned, with its flag set, so turning it away is left to the
  // caller.
  EXPECT_TRUE(gate->account.suspended);
  EXPECT_EQ(gate->account.plan_name, "pro");
  EXPECT_EQ(gate->bytes_used, 42);
  EXPECT_EQ(relay->RelayAccountGate(a.id, "2025-02").value().bytes_used, 0);
  EXPECT_FAILS_WITH(relay->RelayAccountGate("missing", "2025-03"), kNotFound);
  // The gate sees the effective plan.
  ASSERT_TRUE(this->Apply({.id = "c1", .account_id = a.id, .status = "cancelled"}));
  // The account was created with the stored plan pro, so free can only come from the cancelled
  // subscription.
  EXPECT_EQ(relay->RelayAccountGate(a.id, "2025-03").value().account.plan_name, "free");
}

// GoogleTest compares this list with the tests defined above, so a new TYPED_TEST_P has to be
// named here as well.
REGISTER_TYPED_TEST_SUITE_P(BillingContract, UpgradeThenCancel, DuplicatesAndConflicts,
                            OutOfOrderEvents, UntimedEventsCountAsNewest,
                            PastDueGraceEndsWithoutAnotherEvent, InvalidStatusRecordsNothing,
                            WorkspaceResolution, OtherProductsKeepTheirPaymentIds, OlderEventForm,
                            ReconcileReplacesTheSubscription, UsageLedgerIsIdempotent,
                            EntitlementOverrides, ProductAnalytics, RelayAccountGate);

}  // namespace zolmer::account::contract
