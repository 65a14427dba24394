#include "account/pgpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/pg_test_db.h"

namespace zolmer::account {
namespace {

using std::chrono::milliseconds;

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

std::unique_ptr<PgPool> NewPool(const std::string& url, int max) {
  PgPoolConfig config;
  config.conn.dsn = url;
  config.conn.params = {{"application_name", "zolmer-pool-test"}};
  config.max_conns = max;
  auto pool = PgPool::New(std::move(config));
  EXPECT_TRUE(pool.has_value());
  return pool ? std::move(*pool) : nullptr;
}

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::PgTestDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
  }
  std::string url_;
};

TEST_F(PgPoolTest, CallersWaitAtTheMaximum) {
  auto pool = NewPool(url_, 2);
  ASSERT_NE(pool, nullptr);
  auto a = pool->Acquire(Ctx());
  auto b = pool->Acquire(Ctx());
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = pool->Acquire(Ctx());
    EXPECT_TRUE(c.has_value());
    got = true;
  });
  // The third caller waits while both connections are lent out...
  for (int i = 0; i < 10 && !got; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(got);
  EXPECT_EQ(pool->Stats().Total, 2);
  a->Release();  // ... and gets the one given back.
  waiter.join();
  EXPECT_TRUE(got);

  b->Release();
  // Many callers share the two connections.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = pool->Exec(Ctx(), "SELECT $1::int + 1", {std::to_string(i)});
        if (!r || r->Str(0, 0) != std::to_string(i + 1)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Max, 2);
  EXPECT_LE(st.Total, 2);
  EXPECT_EQ(st.Acquired, 0);
  EXPECT_EQ(st.AcquireCount, 3 + 90);
  EXPECT_GE(st.EmptyAcquireCount, 3);  // two opened, one waited
  EXPECT_GT(st.AcquireDuration.count(), 0);
  EXPECT_EQ(st.CanceledAcquires, 0);
}

TEST_F(PgPoolTest, GivenUpWaitsAreCounted) {
  auto pool = NewPool(url_, 1);
  ASSERT_NE(pool, nullptr);
  auto held = pool->Acquire(Ctx());
  ASSERT_TRUE(held.has_value());

  auto timed = pool->Acquire(base::Context::Background().WithTimeout(milliseconds(100)));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error(), base::kDeadlineExceeded);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto cancelled = pool->Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), base::kCanceled);
  EXPECT_EQ(pool->Stats().CanceledAcquires, 2);
  EXPECT_EQ(pool->Stats().AcquireCount, 1);
  held->Release();
  EXPECT_TRUE(pool->Exec(Ctx(), "SELECT 1").has_value());
}

TEST_F(PgPoolTest, EndedContextCancelsTheRunningStatement) {
  auto pool = NewPool(url_, 1);
  ASSERT_NE(pool, nullptr);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto r = pool->Exec(ctx, "SELECT pg_sleep(60)");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::kCanceled);
  // The server stopped the statement, and the connection is reused.
  auto again = pool->Exec(Ctx(),
                          "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                          "'%pg_sleep(60)%' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Str(0, 0), "0");
  EXPECT_EQ(pool->Stats().Total, 1);

  // A statement whose caller gave up while it was being prepared can be run again.
  auto [gone, cancel_gone] = base::Context::Background().WithCancel();
  cancel_gone();
  {
    auto lease = pool->Acquire(Ctx());
    ASSERT_TRUE(lease.has_value());
    auto abandoned = (*lease)->Exec(gone, "SELECT 'first use'");
    ASSERT_FALSE(abandoned.has_value());
    EXPECT_EQ(abandoned.error(), base::kCanceled);
    auto reused = (*lease)->Exec(Ctx(), "SELECT 'first use'");
    ASSERT_TRUE(reused.has_value()) << reused.error().message();
  }
  EXPECT_EQ(pool->Stats().Total, 1);

  // A transaction left open on a lease that goes back is not pooled.
  {
    auto tx = pool->Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(Ctx(), "SELECT 1/0").has_value() == false);
    auto commit = tx->Commit(Ctx());
    EXPECT_FALSE(commit.has_value());
  }
  auto after = pool->Exec(Ctx(), "SELECT 1");
  EXPECT_TRUE(after.has_value());
}

TEST(PgPoolRestartTest, ServerRestartDoesNotLeaveBrokenConnections) {
  // A server of its own: restarting the shared one would disturb other tests.
  auto server = testing::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto pool = NewPool((*server)->Url("postgres"), 2);
  ASSERT_NE(pool, nullptr);
  auto held = pool->Acquire(Ctx());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(pool->Exec(Ctx(), "SELECT 1").has_value());  // opens a second, now idle
  EXPECT_EQ(pool->Stats().Total, 2);

  ASSERT_TRUE((*server)->Restart().has_value());

  // The lent-out connection fails and is closed when it goes back.
  EXPECT_FALSE((*held)->Exec(Ctx(), "SELECT 1").has_value());
  held->Release();
  EXPECT_EQ(pool->Stats().Total, 1);
  // The idle one was told of the shutdown; it is dropped at acquire and a new one opened.
  auto r = pool->Exec(Ctx(), "SELECT 2");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Str(0, 0), "2");
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.Total, 1);
  EXPECT_EQ(st.Idle, 1);
}

}  // namespace
}  // namespace zolmer::account
