#include <gtest/gtest.h>

#include "account/pgstore_testing.h"

namespace zolmer::account {
namespace {

TEST(PgStoreTest, OffersEveryStoreInterfaceOnTheOneStore) {
  std::shared_ptr<Store> store = testing::NewTestStore();
  EXPECT_NE(As<HealthStore>(store), nullptr);
  EXPECT_NE(As<AutomationStore>(store), nullptr);
  EXPECT_NE(As<IdempotencyStore>(store), nullptr);
  EXPECT_NE(As<UsageRecorder>(store), nullptr);
  EXPECT_NE(As<RelayConfigurationRepository>(store), nullptr);
  EXPECT_NE(As<ProductAnalyticsProvider>(store), nullptr);
  EXPECT_NE(As<AuditChainRepository>(store), nullptr);
  EXPECT_NE(As<Maintainer>(store), nullptr);
  EXPECT_NE(As<IdentitySecurityStore>(store), nullptr);
  EXPECT_NE(As<PrivacyRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::SecurityRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::PasskeyRepository>(store), nullptr);
  EXPECT_NE(As<platform::identity::IdentityLookup>(store), nullptr);
  EXPECT_NE(As<platform::identity::OrganizationOIDCRepository>(store), nullptr);
  EXPECT_NE(As<platform::billing::Repository>(store), nullptr);
  EXPECT_NE(As<platform::entitlements::OverrideRepository>(store), nullptr);
  EXPECT_NE(As<platform::audit::BreakGlassRepository>(store), nullptr);
  EXPECT_NE(As<platform::routing::Directory>(store), nullptr);
  EXPECT_NE(As<platform::ratelimit::Limiter>(store), nullptr);
  EXPECT_NE(As<platform::inspection::Repository>(store), nullptr);
  EXPECT_NE(As<platform::webhooks::Repository>(store), nullptr);
}

}  // namespace
}  // namespace zolmer::account
