/*
 * Checks two things about the database-backed store that testing::NewTestStore() builds. The first
 * test casts one shared store to a long list of interfaces, so dropping a base class from it shows
 * up here and not in a distant caller. The second sends times to the server as parameters and
 * reads them back, which ties the binding and parsing helpers to the text PostgreSQL really
 * returns.
 */
#include <gtest/gtest.h>

#include "account/pgstore_sql.h"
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

TEST(PgStoreSqlTest, TimesRoundTripThroughTheServer) {
  auto store = testing::NewTestStore();
  // The fractions are whole microseconds, the finest step timestamptz keeps, so equality can be
  // exact: 123456000 is .123456 s, 1000 is a single microsecond, and 999999000 is the last one
  // before the year 2000.
  const base::Time cases[] = {
      base::Time::Date(2025, 3, 14, 12, 0, 0, 123456000),
      base::Time::Date(2025, 3, 14, 12, 0, 0, 0),
      base::Time::Date(1999, 12, 31, 23, 59, 59, 999999000),
      base::Time::Date(2030, 1, 1, 0, 0, 0, 1000),
  };
  auto ctx = pgsql::OperationContext();
  for (const auto& t : cases) {
    auto rows = store->pool().Exec(ctx, "SELECT $1::timestamptz", {pgsql::Time(t)});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto back = pgsql::ReadTime(*rows, 0, 0);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, t) << rows->Text(0, 0);
  }
  // A zero time is bound as NULL and NULL reads back as a zero time; the store relies on this for
  // optional columns such as email_verified_at.
  auto rows = store->pool().Exec(ctx, "SELECT $1::timestamptz", {pgsql::Time(base::Time{})});
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->IsNull(0, 0));
  EXPECT_EQ(pgsql::ReadTime(*rows, 0, 0).value(), base::Time{});
  // The parser takes only the server's own form with a zone offset. Empty text, a bare date, the T
  // and Z form and a time without an offset are all refused.
  for (std::string_view bad : {"", "2025-03-14", "2025-03-14T12:00:00Z", "2025-03-14 12:00:00"}) {
    EXPECT_FALSE(pgsql::ParseTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zolmer::account
