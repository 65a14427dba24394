/*
 * Tests the PostgreSQL store in two ways: the shared typed contract suite runs against it, and a
 * fixture of its own checks what only the stored rows can show. The fixture's tests call the
 * store's methods and then read or plant rows with plain SQL, comparing hashes, normalized lists,
 * sealed bodies and NULL handling. Time comes from a fake clock handed to the store, so expiry and
 * ordering are exact and move only when a test advances it.
 */
#include <gtest/gtest.h>

#include "account/contract/automation_contract.h"
#include "account/errors.h"
#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"
#include "base/encoding.h"

namespace zolmer::account::contract {
// The factory type is all the suite needs to know about the store, so behaviour expected of every
// implementation belongs in the contract and not in the tests below.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, AutomationContract, ::testing::Types<PgStoreFactory>);
}  // namespace zolmer::account::contract

namespace zolmer::account {
namespace {

namespace entitlements = platform::entitlements;

// Each test gets a new fixture object, and with it its own clock and store. The clock member must
// stay declared before the store: members are built in that order, and the store is built from the
// clock.
class PgStoreAutomationTest : public ::testing::Test {
 protected:
  PgStoreAutomationTest()
      : clock_(base::Time::Date(2030, 6, 7, 8, 9, 10)),
        store_(testing::NewTestStore(clock_.AsClock())) {}
  PgStore& s() { return *store_; }

  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreAutomationTest, ServiceAccountsAndTokensAsStored) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const std::string other = testing::InsertNewWorkspace(s(), "bravo");
  // The spaces around the name check that it is trimmed before it is stored and compared.
  auto sa = s().CreateServiceAccount(ws, " Deployer ");
  ASSERT_TRUE(sa.has_value()) << sa.error().message();
  EXPECT_EQ(sa->name, "Deployer");
  EXPECT_EQ(sa->created_at, clock_.Now());
  // Names are unique per workspace whatever their letter case; other workspaces are apart.
  EXPECT_TRUE(s().CreateServiceAccount(ws, "DEPLOYER").error().Is(kNameTaken));
  EXPECT_TRUE(s().CreateServiceAccount(other, "deployer").has_value());
  // One second sets the creation times apart, so "Deployer" sorts first by time and the index 0
  // below does not depend on random ids.
  clock_.Advance(std::chrono::seconds(1));
  // The two sides of the limit: 100 bytes pass, 101 do not.
  EXPECT_TRUE(s().CreateServiceAccount(ws, std::string(100, 'x')).has_value());
  EXPECT_TRUE(s().CreateServiceAccount(ws, std::string(101, 'x')).error().Is(kInvalidTokenPolicy));
  EXPECT_TRUE(s().CreateServiceAccount("missing", "ci").error().Is(kNotFound));
  // Two accounts, since the refused names left no row behind.
  ASSERT_EQ(s().ServiceAccountsForAccount(ws).size(), 2u);
  EXPECT_EQ(s().ServiceAccountsForAccount(ws)[0], *sa);

  // The input covers each normalization: case and spaces in the scopes, a duplicate scope, bare
  // IPv4 and IPv6 addresses, an address repeated with its /32, and a network with host bits set.
  // The empty expiry means never.
  auto t = s().IssueServiceToken(ws, sa->id, " deploy ", {" API:READ ", "api:read"},
                                 {"10.1.2.3", "10.1.2.3/32", "2001:db8::1", "10.9.9.9/24"}, {});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->key.scope, "readonly");
  EXPECT_EQ(testing::SqlText(s(),
                               "SELECT concat_ws('|', hash, label, scope, scopes::text, "
                               "allowed_cidrs::text, coalesce(expires_at::text, 'never'), "
                               "rotated_from, service_account_id) FROM api_keys WHERE id = $1",
                               {t->key.id}),
            HashKey(t->raw) +
                "|deploy|readonly|{api:read}|{10.1.2.3/32,10.9.9.0/24,2001:db8::1/128}" +
                "|never||" + sa->id);
  EXPECT_TRUE(
      s().IssueServiceToken(other, sa->id, "x", {"api:read"}, {}, {}).error().Is(kNotFound));
  EXPECT_TRUE(
      s().IssueServiceToken(ws, sa->id, "x", {"admin"}, {}, {}).error().Is(kInvalidTokenPolicy));

  // Rotation keeps the policy and the absolute expiry and deletes the old row in one step.
  const base::Time expiry = clock_.Now() + std::chrono::hours(1);
  auto old = s().IssueServiceToken(ws, sa->id, "ci", {"tunnels:publish"}, {}, expiry);
  ASSERT_TRUE(old.has_value());
  // Two hours take the clock past the one-hour expiry, so the rotation below acts on an expired
  // token and must still copy the old expiry rather than compute a new one.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_TRUE(s().RotateServiceToken(other, old->key.id).error().Is(kNotFound));
  auto fresh = s().RotateServiceToken(ws, old->key.id);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->key.scope, "publish");
  EXPECT_EQ(fresh->key.expires_at, expiry);
  EXPECT_EQ(fresh->key.rotated_from, old->key.id);
  EXPECT_EQ(fresh->key.created_at, clock_.Now());
  EXPECT_EQ(testing::SqlText(s(), "SELECT count(*) FROM api_keys WHERE id = $1", {old->key.id}),
            "0");
  // The successor still names its predecessor although that row is gone.
  EXPECT_EQ(
      testing::SqlText(s(), "SELECT rotated_from FROM api_keys WHERE id = $1", {fresh->key.id}),
      old->key.id);
  EXPECT_TRUE(s().RotateServiceToken(ws, old->key.id).error().Is(kNotFound));

  EXPECT_TRUE(s().DisableServiceAccount(other, sa->id).error().Is(kNotFound));
  ASSERT_TRUE(s().DisableServiceAccount(ws, sa->id).has_value());
  // The second call checks that disabling an already disabled account succeeds.
  ASSERT_TRUE(s().DisableServiceAccount(ws, sa->id).has_value());
  EXPECT_TRUE(s().RotateServiceToken(ws, fresh->key.id).error().Is(kServiceAccountDisabled));
  EXPECT_TRUE(s().IssueServiceToken(ws, sa->id, "x", {"api:read"}, {}, {})
                  .error()
                  .Is(kServiceAccountDisabled));
  EXPECT_TRUE(s().ServiceAccountsForAccount(ws)[0].disabled);
}

// Recorded bodies carry minted secrets: they are kept sealed under their scope and key, and a
// body from before sealing (or under an older key) is sealed again when it is replayed.
TEST_F(PgStoreAutomationTest, IdempotentBodiesAreSealed) {
  const std::string body = R"({"raw":"zolmer_secret-token"})";
  ASSERT_TRUE(s().BeginIdempotency("ws:POST:/v1/keys", "k1", "h1").has_value());
  ASSERT_TRUE(s().CompleteIdempotency("ws:POST:/v1/keys", "k1", "h1", 201, body).has_value());
  // The raw column is read past the store. The k1 in the "enc:k1:" prefix is not the idempotency
  // key: the row with key 'k' further down gets the same prefix.
  const std::string stored = testing::SqlText(
      s(), "SELECT convert_from(response_body, 'UTF8') FROM idempotency_records WHERE key = 'k1'");
  EXPECT_TRUE(stored.starts_with("enc:k1:")) << stored;
  EXPECT_EQ(stored.find("zolmer_secret"), std::string::npos);
  auto replay = s().BeginIdempotency("ws:POST:/v1/keys", "k1", "h1");
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->record.body, body);
  EXPECT_EQ(replay->record.code, 201);

  // The sealed body is bound to its scope and key: moved to another row, it does not open.
  testing::SqlText(s(),
                     "INSERT INTO idempotency_records (scope, key, request_hash, status, "
                     "response_code, response_body) SELECT scope, 'moved', request_hash, status, "
                     "response_code, response_body FROM idempotency_records WHERE key = 'k1' "
                     "RETURNING key");
  // The copy has the right hash and status, so only opening the body under the other label can
  // fail.
  EXPECT_FALSE(s().BeginIdempotency("ws:POST:/v1/keys", "moved", "h1").has_value());

  // A body written in plain bytes by an older release replays as it is and is sealed on the way.
  const std::string plain("plain\0bytes", 11);
  testing::SqlText(s(),
                     "INSERT INTO idempotency_records (scope, key, request_hash, status, "
                     "response_code, response_body) VALUES ('old', 'k', 'h', 'completed', 200, "
                     "decode($1, 'hex')) RETURNING key",
                     {base::HexEncode(plain)});
  auto old = s().BeginIdempotency("old", "k", "h");
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->record.body, plain);
  const std::string resealed = testing::SqlText(
      s(),
      "SELECT convert_from(response_body, 'UTF8') FROM idempotency_records WHERE scope = 'old'");
  EXPECT_TRUE(resealed.starts_with("enc:k1:")) << resealed;
  // This replay reads the row as sealed by the previous one and must give the same bytes.
  EXPECT_EQ(s().BeginIdempotency("old", "k", "h")->record.body, plain);

  // An empty body is stored empty, and a release after completion is refused.
  ASSERT_TRUE(s().BeginIdempotency("s", "e", "h").has_value());
  ASSERT_TRUE(s().CompleteIdempotency("s", "e", "h", 204, "").has_value());
  EXPECT_EQ(testing::SqlText(
                s(), "SELECT length(response_body) FROM idempotency_records WHERE scope = 's'"),
            "0");
  EXPECT_TRUE(s().FailIdempotency("s", "e", "h").error().Is(kIdempotencyConflict));
  EXPECT_EQ(s().BeginIdempotency("s", "e", "h")->record.code, 204);
}

TEST_F(PgStoreAutomationTest, OverridesAndAnalytics) {
  const std::string ws = testing::InsertNewWorkspace(s(), "acme");
  const base::Context ctx;
  const base::Time now = clock_.Now();
  // A quota of 0 checks that zero is stored as a value and not taken for an unset field.
  entitlements::Override quota{.account_id = ws,
                               .product = "tunnels",
                               .name = "tunnels.active",
                               .kind = "quota",
                               .int_value = 0,
                               .reason = "abuse"};
  ASSERT_TRUE(s().PutEntitlementOverride(ctx, quota).has_value());
  entitlements::Override feature{.account_id = ws,
                                 .product = "tunnels",
                                 .name = "a.feature",
                                 .kind = "feature",
                                 .bool_value = false,
                                 .reason = "trial",
                                 .expires_at = now + std::chrono::hours(1)};
  ASSERT_TRUE(s().PutEntitlementOverride(ctx, feature).has_value());
  quota.int_value = 7;
  ASSERT_TRUE(s().PutEntitlementOverride(ctx, quota).has_value()) << "a second write replaces";
  auto live = s().EntitlementOverrides(ctx, ws, "tunnels", now);
  ASSERT_TRUE(live.has_value());
  // The feature comes first although it was written second, because the list is sorted by name.
  // The quota shows 7, the value of the second write.
  EXPECT_EQ(*live, (std::vector<entitlements::Override>{feature, quota}));
  // At the very moment of expiry the feature is already out, which leaves the quota alone.
  EXPECT_EQ(s().EntitlementOverrides(ctx, ws, "tunnels", feature.expires_at)->size(), 1u);
  // A feature that also carries an integer is refused before any SQL runs.
  entitlements::Override both = feature;
  both.int_value = 1;
  EXPECT_TRUE(s().PutEntitlementOverride(ctx, both).error().Is(entitlements::kInvalidOverride));
  // This override is valid in itself, so the error comes from the foreign key to the workspace.
  quota.account_id = "missing";
  EXPECT_TRUE(s().PutEntitlementOverride(ctx, quota).error().Is(kNotFound));

  auto empty = s().ProductAnalytics(ctx, now);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  // One workspace, neither verified nor activated, without usage or subscription: the remaining
  // counts are zero.
  EXPECT_EQ(*empty, (ProductAnalyticsSnapshot{.accounts = 1}));
}

}  // namespace
}  // namespace zolmer::account
