// The PostgreSQL store as the relays' shared directory, rate limit and inspector metadata.
#include <gtest/gtest.h>

#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "platform/inspection/repository_contract.h"
#include "platform/ratelimit/limiter_contract.h"
#include "platform/routing/directory_contract.h"

namespace zolmer::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::InsertAccount;
using testing::Sql;
using testing::SqlText;

// The suites name workspaces the tables' foreign keys need.
std::shared_ptr<PgStore> StoreWithAccounts(std::initializer_list<std::string_view> ids) {
  auto store = testing::NewTestStore();
  for (auto id : ids) InsertAccount(*store, id);
  return store;
}

struct PgStoreDirectory {
  static constexpr bool kOwnClock = true;
  static std::shared_ptr<platform::routing::Directory> New() {
    return StoreWithAccounts({"acct-1"});
  }
};

struct PgStoreLimiter {
  static std::shared_ptr<platform::ratelimit::Limiter> New() { return testing::NewTestStore(); }
};

struct PgStoreInspection {
  static std::shared_ptr<platform::inspection::Repository> New() {
    return StoreWithAccounts({"acct-1", "acct-2", "acct-3"});
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::routing {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, DirectoryContract,
                               ::testing::Types<account::PgStoreDirectory>);
}  // namespace zolmer::platform::routing

namespace zolmer::platform::ratelimit {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, LimiterContract, ::testing::Types<account::PgStoreLimiter>);
}  // namespace zolmer::platform::ratelimit

namespace zolmer::platform::inspection {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, InspectionRepositoryContract,
                               ::testing::Types<account::PgStoreInspection>);
}  // namespace zolmer::platform::inspection

namespace zolmer::account {
namespace {

namespace routing = platform::routing;
namespace inspection = platform::inspection;

routing::Lease LeaseFor(std::string name, std::string session, base::Time expires_at) {
  return routing::Lease{.name = std::move(name),
                        .relay_id = "relay-a",
                        .internal_url = "http://relay-a.internal:8080",
                        .session_id = std::move(session),
                        .expires_at = expires_at};
}

TEST(PgStoreLeaseTest, LengthsOutsideOneSecondToFiveMinutesAreRefused) {
  auto store = testing::NewTestStore();
  const base::Time now = base::Now().Truncate(std::chrono::microseconds(1));
  for (base::Duration length :
       {base::Duration(milliseconds(999)), base::Duration(seconds(300) + milliseconds(1)),
        base::Duration(seconds(-1))}) {
    auto got = store->Claim(LeaseFor("web", "s1", now + length), now);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(routing::kLeaseUnavailable)) << got.error().message();
    routing::TCPLease tcp{.name = "db",
                          .relay_id = "relay-a",
                          .internal_url = "http://relay-a.internal:8080",
                          .session_id = "s1",
                          .expires_at = now + length};
    auto port = store->ClaimTCP(tcp, 40000, 40010, now);
    ASSERT_FALSE(port.has_value());
    EXPECT_TRUE(port.error().Is(routing::kLeaseUnavailable));
  }
  EXPECT_EQ(SqlText(*store, "SELECT count(*) FROM relay_route_leases"), "0");
  for (base::Duration length : {base::Duration(seconds(1)), base::Duration(seconds(300))}) {
    auto got = store->Claim(LeaseFor("web", "s1", now + length), now);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->held);
  }
  // The database set the expiry from its clock, 300 s ahead.
  EXPECT_EQ(SqlText(*store,
                    "SELECT expires_at - updated_at BETWEEN interval '299 s' AND interval '301 s' "
                    "FROM relay_route_leases WHERE name = 'web'"),
            "t");
  for (int port : {0, 65536}) {
    auto renewed = store->RenewTCP(port, "relay-a", "s1", base::Now() + seconds(20));
    ASSERT_FALSE(renewed.has_value());
    EXPECT_TRUE(renewed.error().Is(routing::kLeaseUnavailable));
  }
  auto far = store->Renew("web", "relay-a", "s1", base::Now() + seconds(301));
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(far.error().Is(routing::kLeaseUnavailable));
}

// Two stores over one database, as two relay processes have: one holder per name and per port.
TEST(PgStoreLeaseTest, TwoProcessesShareNamesAndPorts) {
  auto url = testing::FreshDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto one = testing::OpenTestStore(*url);
  auto two = testing::OpenTestStore(*url);
  ASSERT_TRUE(one && two);
  const base::Time now = base::Now().Truncate(std::chrono::microseconds(1));
  ASSERT_TRUE((*one)->Claim(LeaseFor("web", "session-b", now + seconds(20)), now));
  auto lost = (*two)->Claim(LeaseFor("web", "session-c", now + seconds(20)), now);
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  EXPECT_FALSE(lost->held);
  EXPECT_EQ(lost->lease.session_id, "session-b");
  auto seen = (*two)->Lookup("web", now);
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->relay_id, "relay-a");
  EXPECT_TRUE((*seen)->account_id.empty());

  routing::TCPLease tcp{.name = "db",
                        .relay_id = "relay-a",
                        .internal_url = "http://relay-a.internal:8080",
                        .session_id = "s1",
                        .expires_at = now + seconds(20)};
  auto first = (*one)->ClaimTCP(tcp, 40000, 40001, now);
  tcp.name = "cache";
  auto second = (*two)->ClaimTCP(tcp, 40000, 40001, now);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lease.port, 40000);
  EXPECT_EQ(second->lease.port, 40001);
  // A lease of another name on the first relay's range is still found from the second.
  auto by_port = (*two)->LookupTCP(40000, now);
  ASSERT_TRUE(by_port.has_value());
  ASSERT_TRUE(by_port->has_value());
  EXPECT_EQ((*by_port)->name, "db");
}

TEST(PgStoreLimiterTest, AKeyHammeredPastTheCounterLimitStaysRefused) {
  auto store = testing::NewTestStore();
  const base::Context ctx;
  const base::Time now = base::Now().Truncate(std::chrono::microseconds(1));
  ASSERT_TRUE(store->Allow(ctx, "web\n203.0.113.1", 5, seconds(60), now).value_or(false));
  Sql(*store, "UPDATE distributed_rate_limits SET count = 2147483647");
  auto got = store->Allow(ctx, "web\n203.0.113.1", 5, seconds(60), now);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(*got);
  // The next window starts over.
  EXPECT_TRUE(store->Allow(ctx, "web\n203.0.113.1", 5, seconds(60), now + seconds(60)).value());
  EXPECT_EQ(SqlText(*store, "SELECT count FROM distributed_rate_limits"), "1");
  // No row for a call that cannot count.
  EXPECT_FALSE(store->Allow(ctx, "", 5, seconds(60), now).value());
  EXPECT_FALSE(store->Allow(ctx, "k", 0, seconds(60), now).value());
  EXPECT_EQ(SqlText(*store, "SELECT count(*) FROM distributed_rate_limits"), "1");
}

inspection::Event EventOf(std::string id, std::string account, std::string name) {
  const base::Time now = base::Now().Truncate(std::chrono::seconds(1));
  return inspection::Event{.id = std::move(id),
                           .account_id = std::move(account),
                           .name = std::move(name),
                           .route = "web",
                           .host = "demo.example.com",
                           .method = "GET",
                           .path = "/",
                           .remote_ip = "203.0.113.9",
                           .at = now,
                           .expires_at = now + std::chrono::hours(1),
                           .status = 200,
                           .duration = std::chrono::microseconds(1900)};
}

TEST(PgStoreInspectionTest, TextIsRepairedAndLimitsAreClamped) {
  auto store = StoreWithAccounts({"acct-1"});
  const base::Context ctx;
  inspection::Event e = EventOf("evt-1", "acct-1", "demo");
  e.path = std::string(
      "/a\xff"
      "b\0c",
      6);
  e.host = std::string("x\0y", 3);
  ASSERT_TRUE(store->StoreInspectorMetadata(ctx, e).has_value());
  auto got = store->InspectorMetadataByID(ctx, "acct-1", "evt-1", {"demo"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->path, "/a\uFFFDbc");
  EXPECT_EQ((*got)->host, "xy");
  EXPECT_EQ((*got)->duration, milliseconds(1));  // whole milliseconds, cut

  // Text the database cannot hold finds nothing, and is no error.
  auto odd = store->InspectorMetadataByID(ctx, "acct-1", std::string("evt-1\0", 6), {"demo"});
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_FALSE(odd->has_value());
  auto odd_names = store->RecentInspectorMetadata(ctx, "acct-1", {"de\xffmo", "demo"}, 10);
  ASSERT_TRUE(odd_names.has_value()) << odd_names.error().message();
  EXPECT_EQ(odd_names->size(), 1u);

  ASSERT_TRUE(store->StoreInspectorMetadata(ctx, EventOf("evt-2", "acct-1", "demo")));
  for (auto [limit, want] : {std::pair{0, 1u}, {-3, 1u}, {5000, 2u}}) {
    auto recent = store->RecentInspectorMetadata(ctx, "acct-1", {"demo"}, limit);
    ASSERT_TRUE(recent.has_value());
    EXPECT_EQ(recent->size(), want) << limit;
  }
  // An event of a workspace that does not exist is the database's refusal.
  auto orphan = store->StoreInspectorMetadata(ctx, EventOf("evt-3", "nobody", "demo"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(PgSqlState(orphan.error()), kPgForeignKeyViolation);
}

}  // namespace
}  // namespace zolmer::account
