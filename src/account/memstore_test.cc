/*
 * Runs the shared CoreContract suite against the memory store and adds three tests of its own:
 * which interfaces the store object can be viewed as, which clock it uses when none is given, and
 * how usage counters behave at the ends of the int64 range. Each of the three builds a fresh store
 * with NewMemStore, so no state passes between them.
 */
#include "account/memstore.h"

#include <gtest/gtest.h>

#include "account/contract/core_contract.h"
#include "account/memstore_testing.h"

namespace zolmer::account {

namespace contract {
// The suite's macros look up its generated names unqualified, so the instantiation has to stand in
// the suite's own namespace. MemStoreFactory::New supplies the stores and passes on the clock the
// suite hands it.
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, CoreContract, ::testing::Types<MemStoreFactory>);
}  // namespace contract

namespace {

TEST(MemStoreTest, OffersItsInterfacesOnTheOneStore) {
  std::shared_ptr<Store> store = NewMemStore();
  EXPECT_NE(As<HealthStore>(store), nullptr);
  EXPECT_NE(As<AutomationStore>(store), nullptr);
  EXPECT_NE(As<IdempotencyStore>(store), nullptr);
  EXPECT_NE(As<UsageRecorder>(store), nullptr);
  EXPECT_NE(As<RelayConfigurationRepository>(store), nullptr);
  EXPECT_NE(As<ProductAnalyticsProvider>(store), nullptr);
  EXPECT_NE(As<AuditChainRepository>(store), nullptr);
  EXPECT_NE(As<platform::billing::Repository>(store), nullptr);
  EXPECT_NE(As<platform::entitlements::OverrideRepository>(store), nullptr);
  EXPECT_NE(As<platform::audit::BreakGlassRepository>(store), nullptr);
  EXPECT_NE(As<TunnelAccountStore>(store), nullptr);
  EXPECT_NE(As<IdentitySecurityStore>(store), nullptr);
  EXPECT_NE(As<PrivacyRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::SecurityRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::PasskeyRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::IdentityLookup>(store), nullptr);
  EXPECT_NE(As<platform::identity::OrganizationOIDCRepository>(store), nullptr);
  EXPECT_NE(As<platform::routing::Directory>(store), nullptr);
  EXPECT_NE(As<platform::ratelimit::Limiter>(store), nullptr);
  EXPECT_NE(As<platform::webhooks::Repository>(store), nullptr);
  // Database maintenance is no business of the memory store.
  EXPECT_EQ(As<Maintainer>(store), nullptr);

  // Every view is the same object: a write through one shows through another.
  auto automation = As<AutomationStore>(store);
  auto a = store->CreateAccount("", "acme", "free");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(automation->CreateServiceAccount(a->id, "ci").has_value());
  EXPECT_EQ(automation->ServiceAccountsForAccount(a->id).size(), 1u);
  auto health = As<HealthStore>(store);
  EXPECT_TRUE(health->Ping(base::Context()).has_value());
}

TEST(MemStoreTest, SystemClockByDefault) {
  auto store = NewMemStore();
  // Reading the clock on both sides of the call lets the test accept any creation time in between.
  // Both bounds are inclusive because two readings may be equal.
  const base::Time before = base::Now();
  auto a = store->CreateAccount("", "acme", "free");
  const base::Time after = base::Now();
  ASSERT_TRUE(a.has_value());
  EXPECT_GE(a->created_at, before);
  EXPECT_LE(a->created_at, after);
}

TEST(MemStoreTest, UsageCountersSaturate) {
  auto store = NewMemStore();
  // INT64_MAX + 5 does not fit the counter: the second call still succeeds and the total stays at
  // INT64_MAX. The ids need no account behind them here.
  EXPECT_TRUE(store->AddUsage("a", "2025-03", INT64_MAX).has_value());
  EXPECT_TRUE(store->AddUsage("a", "2025-03", 5).has_value());
  EXPECT_EQ(store->UsageForMonth("a", "2025-03"), INT64_MAX);
  // Another id means another counter, so the lower end is tried from zero.
  EXPECT_TRUE(store->AddUsage("b", "2025-03", INT64_MIN).has_value());
  EXPECT_TRUE(store->AddUsage("b", "2025-03", -5).has_value());
  EXPECT_EQ(store->UsageForMonth("b", "2025-03"), INT64_MIN);
}

}  // namespace
}  // namespace zolmer::account
