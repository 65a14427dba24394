// Temporary mail of the hosted modes over PostgreSQL: opening, readiness and shutdown while an
// expiry pass is using the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/pgstore_testing.h"
#include "cloud/temporary_mail.h"
#include "product/tempmail/postgres_repository.h"
#include "support/pg_test_db.h"

using namespace std::chrono_literals;

namespace zolmer::cloud {
namespace {

namespace tm = product::tempmail;

TEST(TemporaryMailPgTest, OpensReadyAndClosed) {
  auto url = account::testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  auto store = account::testing::NewTestStore();
  auto rt = OpenTemporaryMail(store, "  " + *url + " ", "example.com", nullptr);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  ASSERT_NE(std::dynamic_pointer_cast<tm::PostgresRepository>((*rt)->service()->repository),
            nullptr);
  EXPECT_TRUE((*rt)->Ready());
  (*rt)->Close();
  EXPECT_FALSE((*rt)->Ready());
}

TEST(TemporaryMailPgTest, MissingSchemaFailsToOpen) {
  auto empty = zolmer::testing::PgEmptyDatabase();
  ASSERT_TRUE(empty.has_value());
  auto rt = OpenTemporaryMail(account::testing::NewTestStore(), *empty, "example.com", nullptr);
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().message().starts_with("open temporary-mail repository: "))
      << rt.error().message();
}

// The PostgreSQL repository with a count of the expiry calls still running.
class CountedRepository : public tm::PostgresRepository {
 public:
  using tm::PostgresRepository::PostgresRepository;
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override {
    in_flight++;
    started++;
    auto r = tm::PostgresRepository::Expire(ctx, now, limit);
    std::this_thread::sleep_for(2ms);  // still inside the call when Close may come
    in_flight--;
    return r;
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> started{0};
};

// Close while passes run back to back on the pool: the pool is closed only after the loop has
// returned. Repeated, so that Close lands at different points of a pass.
TEST(TemporaryMailPgTest, CloseDuringAPassClosesThePoolAfterIt) {
  auto url = account::testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
      [](const base::Context&, std::string_view) -> base::Result<platform::entitlements::Snapshot> {
        return platform::entitlements::Snapshot{};
      });
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto pool = account::PgPool::New(tm::PostgresRepositoryPoolConfig(*url));
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto repo = std::make_shared<CountedRepository>(std::move(*pool));
    auto svc = tm::NewService(repo, resolver, {"mail.example.com"});
    ASSERT_TRUE(svc.has_value());
    std::atomic<int> in_flight_at_close{-1};
    TemporaryMailRuntime rt(std::move(*svc), {.close =
                                                  [&] {
                                                    in_flight_at_close = repo->in_flight.load();
                                                    repo->Close();
                                                  },
                                              .interval = 1ms});
    while (repo->started.load() < 1 + round) std::this_thread::sleep_for(1ms);
    rt.Close();
    EXPECT_EQ(in_flight_at_close.load(), 0);
    const int started = repo->started.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(repo->started.load(), started);
  }
}

}  // namespace
}  // namespace zolmer::cloud
