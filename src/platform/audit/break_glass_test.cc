/*
 * Checks the break-glass rules at fixed times: creation, approval, execution, their refusals and
 * the JSON form. Most tests start from the pending request made by NewRequest and hand the copy
 * returned by one step to the next. Since a step leaves its argument unchanged, one pending
 * request can serve several attempts in a test.
 */
#include "platform/audit/break_glass.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace zolmer::platform::audit {
namespace {

// The 123 nanoseconds let the JSON test see that no precision is lost.
const base::Time kNow = base::Time::Date(2025, 6, 1, 10, 0, 0, 123);

// The requester is alice, so an approval by alice must fail, while bob and carol act as other
// operators.
BreakGlassRequest NewRequest() {
  auto r = NewBreakGlassRequest("acct", "account.suspend", "abuse report", "alice", kNow);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(BreakGlassTest, NewRequest) {
  const BreakGlassRequest r = NewRequest();
  EXPECT_EQ(r.id.size(), 32u);
  EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.account_id, "acct");
  EXPECT_EQ(r.action, "account.suspend");
  EXPECT_EQ(r.reason, "abuse report");
  EXPECT_EQ(r.requested_by, "alice");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.expires_at, kNow + 15min);
  EXPECT_TRUE(r.approved_by.empty());
  EXPECT_TRUE(r.executed_by.empty());
  EXPECT_TRUE(r.executed_at.IsZero());
  // What creation returns has to pass the store's check; this catches the two drifting apart.
  EXPECT_TRUE(CheckNewBreakGlass(r).has_value());

  // A set drops duplicates, so 20 entries mean 20 distinct ids, although the arguments and the
  // time were the same for each request.
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.insert(NewRequest().id);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_TRUE(NewBreakGlassRequest("acct", "account.unsuspend", "ok", "bob", kNow).has_value());
}

TEST(BreakGlassTest, NewRequestRefusesBadInput) {
  struct Case {
    const char *account, *action, *reason, *by;
  };
  // Each row breaks one argument and keeps the others valid, so a refusal can only come from that
  // one. The action rows cover a missing prefix, a capital letter, an unknown verb and an empty
  // string.
  const Case cases[] = {
      {"", "account.suspend", "r", "alice"},
      {"acct", "suspend", "r", "alice"},
      {"acct", "Account.suspend", "r", "alice"},
      {"acct", "account.delete", "r", "alice"},
      {"acct", "", "r", "alice"},
      {"acct", "account.suspend", "", "alice"},
      {"acct", "account.suspend", "r", ""},
  };
  for (const auto& c : cases) {
    auto r = NewBreakGlassRequest(c.account, c.action, c.reason, c.by, kNow);
    ASSERT_FALSE(r.has_value()) << c.action;
    EXPECT_TRUE(r.error().Is(kInvalidBreakGlass));
    EXPECT_EQ(r.error().message(), "audit: invalid break-glass state");
  }
}

TEST(BreakGlassTest, LifeCycle) {
  const BreakGlassRequest pending = NewRequest();

  // The request is pending and unexpired, so the shared name is the only reason left to refuse it.
  auto same = ApproveBreakGlassRequest(pending, "alice", kNow);
  ASSERT_FALSE(same.has_value());
  EXPECT_TRUE(same.error().Is(kApprovalSameOperator));
  EXPECT_EQ(same.error().message(), "audit: approval must come from a different operator");

  // The executor and the time are fine; only the missing approval stops this.
  auto early_execute = ExecuteBreakGlassRequest(pending, "bob", kNow);
  ASSERT_FALSE(early_execute.has_value());
  EXPECT_TRUE(early_execute.error().Is(kInvalidBreakGlass));

  auto approved = ApproveBreakGlassRequest(pending, "bob", kNow + 1min);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->approved_by, "bob");
  EXPECT_TRUE(approved->executed_at.IsZero());
  // Even a third operator cannot approve again, so the recorded approver is never replaced.
  EXPECT_FALSE(ApproveBreakGlassRequest(*approved, "carol", kNow + 1min).has_value());

  // The requester may execute once someone else approved.
  const base::Time at = kNow + 2min;
  auto executed = ExecuteBreakGlassRequest(*approved, "alice", at);
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->status, "executed");
  EXPECT_EQ(executed->executed_by, "alice");
  EXPECT_EQ(executed->executed_at, at);
  EXPECT_EQ(executed->approved_by, "bob");

  // Executed is final: neither a second execution nor a late approval gets through, though the
  // window is still open.
  auto twice = ExecuteBreakGlassRequest(*executed, "bob", at);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(kInvalidBreakGlass));
  EXPECT_FALSE(ApproveBreakGlassRequest(*executed, "carol", at).has_value());
}

TEST(BreakGlassTest, WindowBoundsApprovalAndExecution) {
  const BreakGlassRequest pending = NewRequest();
  // The end of the window is exclusive for both steps: one nanosecond before it succeeds, the
  // instant itself fails.
  const base::Time end = pending.expires_at;
  EXPECT_TRUE(ApproveBreakGlassRequest(pending, "bob", end - 1ns).has_value());
  auto at_end = ApproveBreakGlassRequest(pending, "bob", end);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_TRUE(at_end.error().Is(kInvalidBreakGlass));

  // Approved at the very start, yet execution is still bound by the same end, because approval
  // copies expires_at unchanged.
  auto approved = ApproveBreakGlassRequest(pending, "bob", kNow);
  ASSERT_TRUE(approved.has_value());
  EXPECT_TRUE(ExecuteBreakGlassRequest(*approved, "carol", end - 1ns).has_value());
  EXPECT_FALSE(ExecuteBreakGlassRequest(*approved, "carol", end).has_value());
}

TEST(BreakGlassTest, EmptyOperatorsAreRefused) {
  const BreakGlassRequest pending = NewRequest();
  auto no_approver = ApproveBreakGlassRequest(pending, "", kNow);
  ASSERT_FALSE(no_approver.has_value());
  EXPECT_TRUE(no_approver.error().Is(kInvalidBreakGlass));

  auto approved = ApproveBreakGlassRequest(pending, "bob", kNow);
  ASSERT_TRUE(approved.has_value());
  auto no_executor = ExecuteBreakGlassRequest(*approved, "", kNow);
  ASSERT_FALSE(no_executor.has_value());
  EXPECT_TRUE(no_executor.error().Is(kInvalidBreakGlass));

  // An approved request without an approver (written by hand) never executes.
  BreakGlassRequest forged = *approved;
  forged.approved_by.clear();
  EXPECT_FALSE(ExecuteBreakGlassRequest(forged, "carol", kNow).has_value());
}

TEST(BreakGlassTest, CheckNewBreakGlass) {
  const BreakGlassRequest ok = NewRequest();
  // One copy for each spoiled field below. The count must match those lines, since an untouched
  // copy would pass the check and fail the test.
  std::vector<BreakGlassRequest> bad(8, ok);
  bad[0].id.clear();
  bad[1].status = "approved";
  bad[2].account_id.clear();
  bad[3].requested_by.clear();
  bad[4].action = "suspend";
  bad[5].approved_by = "bob";
  bad[6].executed_at = kNow;
  bad[7].reason.clear();
  for (const auto& r : bad) {
    auto got = CheckNewBreakGlass(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kInvalidBreakGlass));
  }
}

TEST(BreakGlassTest, Json) {
  BreakGlassRequest r = NewRequest();
  // Replaces the random id so that the whole text can be compared.
  r.id = "00112233445566778899aabbccddeeff";
  // The comparison covers key order and the fields not yet set: empty strings stay in the output,
  // and the zero time is written as year 1 without a fraction.
  EXPECT_EQ(BreakGlassToJson(r),
            R"({"ID":"00112233445566778899aabbccddeeff","AccountID":"acct",)"
            R"("Action":"account.suspend","Reason":"abuse report","RequestedBy":"alice",)"
            R"("ApprovedBy":"","ExecutedBy":"","Status":"pending",)"
            R"("CreatedAt":"2025-06-01T10:00:00.000000123Z",)"
            R"("ExpiresAt":"2025-06-01T10:15:00.000000123Z",)"
            R"("ExecutedAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace zolmer::platform::audit
