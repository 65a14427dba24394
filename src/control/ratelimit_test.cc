#include "control/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zolmer::control {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const base::Time kStart = base::Time::Date(2026, 1, 1);

TEST(RateLimiterTest, BucketsRefillAtTheirRateAndTellTheWait) {
  base::FakeClock clock(kStart);
  RateLimiter l({.clock = clock.AsClock()});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("register:a", 5, hours(1)).allowed) << i;
  auto refused = l.Allow("register:a", 5, hours(1));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait, seconds(720) + milliseconds(1));

  // Other keys have their own buckets; a zero limit or window never refuses.
  EXPECT_TRUE(l.Allow("register:b", 5, hours(1)).allowed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(l.Allow("off", 0, hours(1)).allowed);
    EXPECT_TRUE(l.Allow("off", 5, base::Duration::zero()).allowed);
  }

  // Half the time to a token leaves half the wait.
  clock.Advance(seconds(360));
  auto half = l.Allow("register:a", 5, hours(1));
  EXPECT_FALSE(half.allowed);
  EXPECT_EQ(half.wait, seconds(360) + milliseconds(1));
  clock.Advance(seconds(360));
  EXPECT_TRUE(l.Allow("register:a", 5, hours(1)).allowed);
  EXPECT_FALSE(l.Allow("register:a", 5, hours(1)).allowed);

  // A long pause refills to the limit, not beyond it.
  clock.Advance(hours(50));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("register:a", 5, hours(1)).allowed) << i;
  EXPECT_FALSE(l.Allow("register:a", 5, hours(1)).allowed);
}

TEST(RateLimiterTest, SweepDropsIdleBucketsAtMostEveryFiveMinutes) {
  base::FakeClock clock(kStart);
  RateLimiter l({.clock = clock.AsClock()});
  l.Allow("short", 1, minutes(1));  // idle after 1 hour
  l.Allow("long", 1, hours(3));     // idle after 6 hours
  EXPECT_EQ(l.size(), 2u);
  clock.Advance(hours(1) + seconds(1));
  l.Allow("probe", 1, minutes(1));
  EXPECT_EQ(l.size(), 2u);                               // "short" went, "probe" came
  EXPECT_TRUE(l.Allow("short", 1, minutes(1)).allowed);  // a fresh, full bucket
  clock.Advance(hours(3));
  l.Allow("probe", 1, minutes(1));
  EXPECT_EQ(l.size(), 2u);  // "short" idle again and gone; "long" is not idle yet
  clock.Advance(hours(2));
  l.Allow("probe", 1, minutes(1));
  EXPECT_EQ(l.size(), 1u);

  // Within five minutes of a sweep nothing is swept, idle or not.
  l.Allow("b", 1, minutes(1));
  clock.Advance(minutes(59));
  l.Allow("probe", 1, minutes(1));  // a sweep; "b" is not idle yet
  clock.Advance(minutes(2));
  l.Allow("probe", 1, minutes(1));  // "b" is idle, but the last sweep was 2 minutes ago
  EXPECT_EQ(l.size(), 2u);
  clock.Advance(minutes(4));
  l.Allow("probe", 1, minutes(1));
  EXPECT_EQ(l.size(), 1u);
}

TEST(RateLimiterTest, TheCapDropsTheLeastRecentlySeenKey) {
  base::FakeClock clock(kStart);
  RateLimiter l({.clock = clock.AsClock(), .max_buckets = 3});
  for (const char* k : {"a", "b", "c"}) {
    EXPECT_TRUE(l.Allow(k, 1, hours(1)).allowed);
    clock.Advance(seconds(1));
  }
  EXPECT_FALSE(l.Allow("a", 1, hours(1)).allowed);  // "a" is now the most recent
  EXPECT_TRUE(l.Allow("d", 1, hours(1)).allowed);   // "b" makes room
  EXPECT_EQ(l.size(), 3u);
  EXPECT_FALSE(l.Allow("a", 1, hours(1)).allowed);  // kept its empty bucket
  EXPECT_FALSE(l.Allow("c", 1, hours(1)).allowed);
  EXPECT_TRUE(l.Allow("b", 1, hours(1)).allowed);  // forgotten, so full again

  // A flood of fresh keys never grows the map past the cap.
  for (int i = 0; i < 1000; ++i) l.Allow("flood-" + std::to_string(i), 1, hours(1));
  EXPECT_EQ(l.size(), 3u);
}

TEST(RateLimiterTest, ConcurrentCallersShareOneBucketExactly) {
  RateLimiter l;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (l.Allow("shared", 500, hours(24)).allowed) allowed.fetch_add(1);
        l.Allow("own-" + std::to_string(t) + "-" + std::to_string(i % 10), 3, hours(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 1600 calls over a day-long window refill well under one token: exactly the limit passes.
  EXPECT_EQ(allowed.load(), 500);
  EXPECT_EQ(l.size(), 1u + 8 * 10);
}

}  // namespace
}  // namespace zolmer::control
