// Races between two stores on one database (two pools, as two processes have): single-use steps
// and queue claims must hold without any in-process lock. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>

#include "account/errors.h"
#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"

namespace zolmer::account {
namespace {

struct TwoStores {
  std::shared_ptr<PgStore> a, b;
};

// Both stores get the same URL and the same clock but build separate pools, so the only thing they
// can coordinate through is the database.
TwoStores Open(base::Clock clock = {}) {
  auto url = testing::FreshDatabase();
  EXPECT_TRUE(url.has_value());
  auto a = testing::OpenTestStore(*url, clock);
  auto b = testing::OpenTestStore(*url, clock);
  EXPECT_TRUE(a.has_value() && b.has_value());
  return {*a, *b};
}

// Runs body(i) on n threads released together.
void Race(int n, const std::function<void(int)>& body) {
  // The barrier expects exactly n arrivals, one from each thread, so body starts only once all the
  // threads exist and the calls overlap as much as possible.
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is copied because the loop goes on changing it while threads start. The barrier and body
    // are taken by reference, which holds because the threads are joined before this function
    // returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(PgStoreRaceTest, ATokenIsRotatedIntoOneSuccessor) {
  auto s = Open();
  const std::string ws = testing::InsertNewWorkspace(*s.a, "acme");
  auto sa = s.a->CreateServiceAccount(ws, "deployer");
  ASSERT_TRUE(sa.has_value());
  auto token = s.a->IssueServiceToken(ws, sa->id, "ci", {"api:read"}, {}, {});
  ASSERT_TRUE(token.has_value());
  std::atomic<int> wins{0}, not_found{0};
  Race(6, [&](int i) {
    // Odd threads use one store and even threads the other, so three callers on each side compete
    // for the same key id.
    auto got = (i % 2 ? s.a : s.b)->RotateServiceToken(ws, token->key.id);
    if (got) {
      ++wins;
    } else if (got.error().Is(kNotFound)) {
      ++not_found;
    }
  });
  // One win and five not-found answers account for all six threads, so a call that failed in
  // another way would show as a missing count.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(not_found.load(), 5);
  // A single row for the workspace means that the old key did not stay beside its successor and
  // that no losing call left a key behind.
  EXPECT_EQ(testing::SqlText(*s.a, "SELECT count(*) FROM api_keys WHERE account_id = $1", {ws}),
            "1");
}

TEST(PgStoreRaceTest, OneRequestStartsPerIdempotencyKey) {
  auto s = Open();
  std::atomic<int> started{0}, in_progress{0};
  Race(8, [&](int i) {
    // All eight calls pass the same three arguments, so they compete for one record: one starts it
    // and the other seven must be told it is in progress.
    auto got = (i % 2 ? s.a : s.b)->BeginIdempotency("ws:POST:/v1/keys", "k", "h");
    if (got && got->started) ++started;
    if (!got && got.error().Is(kIdempotencyInProgress)) ++in_progress;
  });
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(in_progress.load(), 7);
}

TEST(PgStoreRaceTest, TwoStoresNeverClaimTheSameDelivery) {
  base::FakeClock clock(base::Time::Date(2031, 1, 1));
  auto s = Open(clock.AsClock());
  const std::string ws = testing::InsertNewWorkspace(*s.a, "acme");
  // Both endpoints subscribe to a.*, so each a.b event makes two deliveries: 40 events give 80.
  ASSERT_TRUE(s.a->CreateWebhookEndpoint(ws, "https://a.example/", {"a.*"}).has_value());
  ASSERT_TRUE(s.a->CreateWebhookEndpoint(ws, "https://b.example/", {"a.*"}).has_value());
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(s.b->EnqueueWebhook(ws, "e" + std::to_string(i), "a.b", "{}"));
  }
  std::mutex mu;
  std::vector<std::string> claimed;
  Race(6, [&](int i) {
    auto& store = i % 2 ? s.a : s.b;
    for (;;) {
      auto c = store->ClaimWebhookDelivery(base::Context::Background(), clock.Now());
      // An empty claim ends this worker. If all six stopped too early, the total below would fall
      // short of 80.
      if (!c) return;
      EXPECT_TRUE(store->CompleteWebhookDelivery(c->delivery, 204, "", clock.Now()).has_value());
      // The lock is taken only after the claim and its completion, so it guards the vector without
      // putting the store calls themselves in turn.
      std::lock_guard lock(mu);
      claimed.push_back(c->delivery.id);
    }
  });
  std::set<std::string> unique(claimed.begin(), claimed.end());
  // The two checks work together: the total of 80 shows a lost delivery, and the set shows one
  // claimed twice, even if a loss and a duplicate cancel out in the total.
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(2 * kEvents));
  EXPECT_EQ(unique.size(), claimed.size());
}

}  // namespace
}  // namespace zolmer::account

namespace zolmer::account {
namespace {

// The first events of a subscription that does not exist yet race from two stores: they take
// turns on one row, so the newest event's values stay whatever order they commit in.
TEST(PgStoreRaceTest, TheNewestFirstEventOfASubscriptionWins) {
  // A subscription has a first event only once, so each round needs a new database to race again.
  for (int round = 0; round < 3; ++round) {
    auto s = Open();
    const std::string ws = testing::InsertNewWorkspace(*s.a, "acme");
    const base::Time t0 = base::Time::Date(2030, 1, 1);
    constexpr int kEvents = 8;
    // Only the last event, e7 at t0 plus 7 seconds, says pro and active; an older event that
    // overwrote it would leave the plan at free.
    Race(kEvents, [&](int i) {
      auto r = (i % 2 ? s.a : s.b)
                   ->ApplyBillingTransition(base::Context(),
                                            {.id = "e" + std::to_string(i),
                                             .payload_hash = "h",
                                             .account_id = ws,
                                             .plan = i == kEvents - 1 ? "pro" : "free",
                                             .status = i == kEvents - 1 ? "active" : "cancelled",
                                             .occurred_at = t0 + std::chrono::seconds(i)});
      // An event that arrives after a newer one must still succeed; it just may not change the
      // outcome.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    });
    auto sub = s.a->BillingSubscription(base::Context(), ws, "tunnels");
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->last_event_id, "e" + std::to_string(kEvents - 1));
    EXPECT_EQ(sub->plan, "pro");
    // The plan is also kept on the workspace's own row, which must agree with the subscription.
    EXPECT_EQ(testing::SqlText(*s.a, "SELECT plan FROM accounts WHERE id = $1", {ws}), "pro");
  }
}

}  // namespace
}  // namespace zolmer::account
