/*
 * Covers the status list, the plan a subscription yields at a fixed moment, the exact JSON text
 * with its way back, and the inputs the strict reader must refuse. The tests work on plain values
 * and a fixed time, so they need no repository or clock.
 */
#include "platform/billing/billing.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zolmer::platform::billing {
namespace {

TEST(BillingTest, ValidStatus) {
  for (const char* s :
       {"active", "trial", "grace", "past_due", "cancelled", "suspended", "manual_grant"}) {
    EXPECT_TRUE(ValidStatus(s)) << s;
  }
  // Near misses: the one-l spelling "canceled", a hyphen for the underscore, other case and stray
  // spaces must all fail.
  for (const char* s : {"", "canceled", "Active", " active", "active ", "past-due", "unknown"}) {
    EXPECT_FALSE(ValidStatus(s)) << s;
  }
}

TEST(BillingTest, EffectivePlan) {
  const base::Time now = base::Time::Date(2025, 3, 1, 12);
  struct Case {
    const char* status;
    base::Time grace_until;
    const char* want;
  };
  // The grace and past_due rows probe the strict deadline one nanosecond either side of now. The
  // manual_grant row with a past deadline shows that grace_until is ignored for it, and the
  // cancelled and suspended rows show that a future deadline does not bring the plan back.
  const Case cases[] = {
      {"active", {}, "pro"},
      {"trial", {}, "pro"},
      {"manual_grant", {}, "pro"},
      {"manual_grant", now - 1h, "pro"},
      {"grace", {}, "free"},
      {"grace", now, "free"},
      {"grace", now + 1ns, "pro"},
      {"grace", now - 1ns, "free"},
      {"past_due", {}, "free"},
      {"past_due", now + 24h, "pro"},
      {"past_due", now, "free"},
      {"cancelled", now + 24h, "free"},
      {"suspended", now + 24h, "free"},
      {"Active", {}, "free"},
      {"", {}, "free"},
      {"bogus", now + 24h, "free"},
  };
  for (const auto& c : cases) {
    Subscription s{.plan = "pro", .status = c.status, .grace_until = c.grace_until};
    EXPECT_EQ(EffectivePlan(now, s), c.want)
        << c.status << " grace " << base::FormatRFC3339Nano(c.grace_until);
  }
  // The plan is returned as stored, not normalised.
  EXPECT_EQ(EffectivePlan(now, {.plan = " Pro", .status = "active"}), " Pro");
}

TEST(BillingTest, SubscriptionJsonRoundTrip) {
  // updated_at is left unset to show how a zero time is written, and the 500 nanoseconds in
  // current_period_end must come out as ".0000005" with trailing zeros dropped.
  const Subscription s{
      .account_id = "a1",
      .provider = "stripe",
      .customer_id = "cus_1",
      .subscription_id = "sub_1",
      .product = "tunnels",
      .plan = "pro",
      .status = "grace",
      .current_period_end = base::Time::Date(2025, 4, 1, 0, 0, 0, 500),
      .grace_until = base::Time::Date(2025, 4, 8),
      .last_event_id = "evt_<1>",
      .last_event_at = base::Time::Date(2025, 3, 30, 1, 2, 3),
  };
  const std::string text = SubscriptionToJson(s);
  EXPECT_EQ(
      text,
      R"({"accountId":"a1","provider":"stripe","customerId":"cus_1","subscriptionId":"sub_1",)"
      R"("product":"tunnels","plan":"pro","status":"grace",)"
      R"("currentPeriodEnd":"2025-04-01T00:00:00.0000005Z","graceUntil":"2025-04-08T00:00:00Z",)"
      R"("lastEventId":"evt_\u003c1\u003e","lastEventAt":"2025-03-30T01:02:03Z",)"
      R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // Equality covers every member, so a key dropped or crossed between writer and reader shows up
  // here when the values differ.
  auto back = SubscriptionFromJson(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(BillingTest, SubscriptionJsonIsReadStrictly) {
  // Absent keys are allowed, and null counts as absent; only unknown keys and wrong types are
  // errors.
  auto partial = SubscriptionFromJson(R"({"accountId":"a","status":null,"graceUntil":null})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->account_id, "a");
  EXPECT_TRUE(partial->grace_until.IsZero());

  // In turn: wrong case, unknown key, number for text, date without a time, number for a time, a
  // non-object, and trailing text after the object.
  const char* bad[] = {
      R"({"accountid":"a"})", R"({"extra":1})",
      R"({"plan":5})",        R"({"graceUntil":"2025-04-08"})",
      R"({"graceUntil":12})", R"([])",
      R"({"plan":"pro"} x)",
  };
  for (const char* text : bad) EXPECT_FALSE(SubscriptionFromJson(text).has_value()) << text;
}

TEST(BillingTest, ErrorTexts) {
  EXPECT_EQ(kEventPayloadConflict.message(), "billing: event id payload conflict");
  EXPECT_EQ(kSubscriptionNotFound.message(), "billing: account or subscription not found");
}

}  // namespace
}  // namespace zolmer::platform::billing
