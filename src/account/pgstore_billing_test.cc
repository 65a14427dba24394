/*
 * Runs the store through the shared billing contract suite and then tests what shows in its own
 * tables: audit rows, event outcomes and monthly usage totals. Each fixture test starts with a
 * store tied to a fake clock and inserts a workspace named acme. Calls go in through the store's
 * public methods, and raw SQL reads back what they left behind. The order of calls within a test
 * matters, because later expectations build on the rows and the clock position left by earlier
 * steps.
 */
#include <gtest/gtest.h>

#include "account/contract/billing_contract.h"
#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"

namespace zolmer::account::contract {
// The macro refers to the suite's generated names unqualified, so it has to stand in the
// contract's own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, BillingContract, ::testing::Types<PgStoreFactory>);
}  // namespace zolmer::account::contract

namespace zolmer::account {
namespace {

namespace billing = platform::billing;

// Holds the fake clock and the store built on it, with helpers that submit a billing event and
// flatten a workspace's audit trail into one string.
class PgStoreBillingTest : public ::testing::Test {
 protected:
  PgStoreBillingTest()
      : clock_(base::Time::Date(2030, 6, 7, 8, 9, 10)),
        store_(testing::NewTestStore(clock_.AsClock())) {}
  PgStore& s() { return *store_; }
  base::Result<billing::ApplyResult> Apply(billing::Event e) {
    // Events that don't care about the payload hash get one derived from their id, so different
    // ids carry different hashes and e1 is sent with hash-e1.
    if (e.payload_hash.empty()) e.payload_hash = "hash-" + e.id;
    return s().ApplyBillingTransition(base::Context(), e);
  }
  // The workspace's audit rows as "action actor target detail", oldest first.
  std::string Audits(const std::string& ws) {
    // concat_ws skips NULL columns but keeps the separator around empty ones, so trim removes the
    // blank that an empty last column would leave. The id order makes the joined string
    // deterministic.
    return testing::SqlText(
        s(),
        "SELECT string_agg(trim(concat_ws(' ', action, actor, target, detail)), "
        "'|' ORDER BY id) FROM audit_events WHERE account_id = $1",
        {ws});
  }

  // Must stay declared before store_: members are built in declaration order, and the store's
  // constructor argument calls clock_.AsClock().
  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
};

// The audit rows are written inside the billing transactions, named by the outcome, and chained
// like any other.
TEST_F(PgStoreBillingTest, AuditActionsAndTheChain) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  // Only this first event carries its own time, which equals the clock's. The later ones leave it
  // out, so the clock is advanced before e2 and e3.
  ASSERT_TRUE(Apply({.id = "e1", .account_id = ws, .plan = "pro", .occurred_at = clock_.Now()}));
  clock_.Advance(std::chrono::minutes(1));
  // No plan and no grace end are given here. The expected audit row is still an upgrade to pro, so
  // this past_due keeps the paid plan.
  ASSERT_TRUE(Apply({.id = "e2", .account_id = ws, .status = "past_due"}));
  clock_.Advance(std::chrono::hours(24 * 8));
  ASSERT_TRUE(Apply({.id = "e3",
                     .account_id = ws,
                     .status = "past_due",
                     .grace_until = clock_.Now() - std::chrono::hours(1)}));
  ASSERT_TRUE(Apply({.id = "e4", .account_id = ws, .plan = "free"}));
  // Reconciling goes around the event path: it adds an audit row with its own actor,
  // billing-reconcile, but no row in billing_events, as the last query shows.
  ASSERT_TRUE(s().ReconcileBillingSubscription(base::Context(), {.account_id = ws,
                                                                 .provider = "stripe",
                                                                 .product = "tunnels",
                                                                 .plan = "pro",
                                                                 .status = "manual_grant"}));
  // A past_due with a grace end already behind it grants nothing and audits by its status.
  EXPECT_EQ(Audits(ws),
            "billing.upgrade stripe pro|billing.upgrade stripe pro|billing.past_due stripe pro|"
            "billing.downgrade stripe free|billing.reconcile billing-reconcile tunnels "
            "provider=stripe status=manual_grant");
  // Counts the rows whose prev_hash differs from the event_hash of the row before. The workspace's
  // first row has no predecessor, so lag gives NULL and the filter drops it.
  EXPECT_EQ(testing::SqlText(s(),
                               "SELECT count(*) FROM (SELECT prev_hash, lag(event_hash) OVER "
                               "(ORDER BY id) AS p FROM audit_events WHERE account_id = $1) x "
                               "WHERE p IS NOT NULL AND p <> prev_hash",
                               {ws}),
            "0");
  // e4 had brought the plan down to free, so pro here shows that the manual grant reached the
  // account row.
  EXPECT_EQ(testing::SqlText(s(), "SELECT plan FROM accounts WHERE id = $1", {ws}), "pro");
  EXPECT_EQ(testing::SqlText(s(),
                               "SELECT string_agg(event_id || '=' || outcome, ',' ORDER BY "
                               "event_id) FROM billing_events"),
            "e1=applied,e2=applied,e3=applied,e4=applied");
}

TEST_F(PgStoreBillingTest, OrderingAtMicrosecondPrecision) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const base::Time future = clock_.Now() + std::chrono::hours(1);
  // Puts the newest event one hour ahead of the clock, so that the clock alone would date the next
  // events too early.
  ASSERT_TRUE(Apply({.id = "m", .account_id = ws, .plan = "pro", .occurred_at = future}));
  // Untimed events while the clock lags each land one microsecond after the last one.
  for (const char* id : {"a", "b"}) {
    auto r = Apply({.id = id, .account_id = ws, .plan = "pro"});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ignored_out_of_order) << id;
  }
  // Event a lands at future plus 1 microsecond and b at future plus 2, though the clock has not
  // moved.
  EXPECT_EQ(s().BillingSubscription(base::Context(), ws, "tunnels")->last_event_at,
            future + std::chrono::microseconds(2));
  // Same time: the id decides.
  const base::Time at = future + std::chrono::microseconds(2);
  // The last applied event is b at this same time. The id a0 sorts before b and loses, while c
  // below sorts after it and wins.
  auto lower = Apply({.id = "a0", .account_id = ws, .status = "cancelled", .occurred_at = at});
  ASSERT_TRUE(lower.has_value());
  EXPECT_TRUE(lower->ignored_out_of_order);
  auto higher = Apply({.id = "c", .account_id = ws, .status = "cancelled", .occurred_at = at});
  ASSERT_TRUE(higher.has_value());
  EXPECT_FALSE(higher->ignored_out_of_order);
  // An event that comes out of order is still recorded, with an outcome that says it changed
  // nothing.
  EXPECT_EQ(testing::SqlText(s(), "SELECT outcome FROM billing_events WHERE event_id = 'a0'"),
            "ignored_out_of_order");

  // Another product's event is found by that product's own customer id.
  ASSERT_TRUE(Apply({.id = "x1",
                     .account_id = ws,
                     .customer_id = "cus_mail",
                     .product = "temporary-mail",
                     .plan = "pro",
                     .occurred_at = at}));
  // No account id is given, so the workspace has to come from the customer id and product that x1
  // stored.
  auto by_customer = Apply({.id = "x2",
                            .customer_id = "cus_mail",
                            .product = "temporary-mail",
                            .status = "cancelled",
                            .occurred_at = at + std::chrono::seconds(1)});
  ASSERT_TRUE(by_customer.has_value()) << by_customer.error().message();
  EXPECT_EQ(by_customer->subscription.account_id, ws);
  // The customer id of temporary-mail must not leak into the account's stripe_customer column.
  EXPECT_EQ(testing::SqlText(s(), "SELECT stripe_customer FROM accounts WHERE id = $1", {ws}),
            "");
}

TEST_F(PgStoreBillingTest, UsageLedgerAndReconcile) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  // The last whole microsecond of March. Rounding it up, or reading it in another zone, could book
  // the usage in April.
  const base::Time at = base::Time::Date(2025, 3, 31, 23, 59, 59, 999999000);
  UsageRecord r{.source_id = "f1",
                .account_id = ws,
                .product = "tunnels",
                .metric = "bytes",
                .quantity = 40,
                .occurred_at = at};
  ASSERT_TRUE(s().RecordUsage(r));
  // The same source id with the same content counts once, so March stays at 40 and doesn't become
  // 80.
  ASSERT_TRUE(s().RecordUsage(r));
  r.source_id = "f2";
  r.occurred_at = base::Time::Date(2025, 4, 1);
  ASSERT_TRUE(s().RecordUsage(r));
  EXPECT_EQ(testing::SqlText(s(),
                               "SELECT string_agg(month || '=' || bytes, ',' ORDER BY month) "
                               "FROM usage WHERE account_id = $1",
                               {ws}),
            "2025-03=40,2025-04=40");
  // Spoils the monthly total on purpose. The next call must rebuild 40 from the ledger and not
  // trust the 7.
  testing::SqlText(s(), "UPDATE usage SET bytes = 7 WHERE month = '2025-03' RETURNING month");
  EXPECT_EQ(s().ReconcileUsage(ws, "tunnels", "bytes", "2025-03").value_or(-1), 40);
  // A month without usage is a valid answer of 0. The fallback of -1 keeps an error from passing
  // as that.
  EXPECT_EQ(s().ReconcileUsage(ws, "tunnels", "bytes", "2025-05").value_or(-1), 0);
  // Months must be written as YYYY-MM with a real month number; anything else is an error and not
  // an empty total.
  for (const char* month : {"2025-13", "2025-3", "25-03", "2025-03-01", ""}) {
    EXPECT_FALSE(s().ReconcileUsage(ws, "tunnels", "bytes", month).has_value()) << month;
  }
  // A retry of a record timed finer than the ledger keeps (the meter stamps the clock's
  // nanoseconds) is the same record, and one in another microsecond is not.
  r.source_id = "f3";
  // The time ends in 789 nanoseconds, finer than a microsecond, so the replay matches only if both
  // sides are cut to the same precision.
  r.occurred_at = base::Time::Date(2025, 4, 2, 10, 0, 0, 123456789);
  ASSERT_TRUE(s().RecordUsage(r));
  EXPECT_TRUE(s().RecordUsage(r)) << "a replay of the same record";
  UsageRecord later = r;
  // The source id stays f3 while the time moves by one stored unit, which makes it a different
  // record under a used id.
  later.occurred_at = r.occurred_at + std::chrono::microseconds(1);
  auto moved = s().RecordUsage(later);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().Is(kIdempotencyConflict));
  // f2 and f3 give 40 each. Neither the replay nor the refused record added to the total.
  EXPECT_EQ(s().UsageForMonth(ws, "2025-04"), 80);

  // A fresh source id keeps this from being taken for a replay, so the unknown account is what
  // decides the result.
  r.source_id = "missing-workspace";
  r.account_id = "missing";
  EXPECT_TRUE(s().RecordUsage(r).error().Is(kNotFound));
}

}  // namespace
}  // namespace zolmer::account
