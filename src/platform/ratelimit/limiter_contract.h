#pragma once

// The behaviour every Limiter must show, as a typed test suite. A store's test plugs its
// implementation in with a factory type whose static New() returns a fresh limiter with no
// windows:
//
//   struct MyLimiter {
//     static std::shared_ptr<zolmer::platform::ratelimit::Limiter> New();
//   };
//   // inside namespace zolmer::platform::ratelimit, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, LimiterContract, ::testing::Types<MyLimiter>);

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ratelimit/limiter.h"

namespace zolmer::platform::ratelimit {

template <typename Factory>
class LimiterContract : public ::testing::Test {
 protected:
  // Whole microseconds, the precision a database keeps.
  LimiterContract()
      : limiter_(Factory::New()), t0_(base::Now().Truncate(std::chrono::microseconds(1))) {}

  base::Time At(base::Duration d) const { return t0_ + d; }

  bool Allow(std::string_view key, std::int64_t limit, base::Duration window, base::Time now) {
    auto got = limiter_->Allow(base::Context(), key, limit, window, now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(false);
  }

  std::shared_ptr<Limiter> limiter_;
  base::Time t0_;
};

TYPED_TEST_SUITE_P(LimiterContract);

TYPED_TEST_P(LimiterContract, RefusesUnusableArgumentsWithoutError) {
  using std::chrono::seconds;
  const base::Time now = this->t0_;
  EXPECT_FALSE(this->Allow("", 10, seconds(60), now));
  EXPECT_FALSE(this->Allow("k", 0, seconds(60), now));
  EXPECT_FALSE(this->Allow("k", -1, seconds(60), now));
  EXPECT_FALSE(this->Allow("k", 10, seconds(0), now));
  EXPECT_FALSE(this->Allow("k", 10, seconds(-60), now));
  // None of those opened a window for "k".
  EXPECT_TRUE(this->Allow("k", 1, seconds(60), now));
  EXPECT_FALSE(this->Allow("k", 1, seconds(60), now));
}

TYPED_TEST_P(LimiterContract, FixedWindow) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto w = seconds(60);
  const std::string key = "web\n203.0.113.9";
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(0))));
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(10))));
  EXPECT_FALSE(this->Allow(key, 2, w, this->At(seconds(20))));
  EXPECT_FALSE(this->Allow(key, 2, w, this->At(seconds(60) - nanoseconds(1))));
  // The window ends exactly one window after its first call.
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(60))));
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(61))));
  EXPECT_FALSE(this->Allow(key, 2, w, this->At(seconds(62))));
  // A new window starts at the call that opens it, not at a multiple of the window.
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(150))));
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(209))));
  EXPECT_FALSE(this->Allow(key, 2, w, this->At(seconds(209))));
  EXPECT_TRUE(this->Allow(key, 2, w, this->At(seconds(210))));
}

TYPED_TEST_P(LimiterContract, KeysAreIndependent) {
  using std::chrono::seconds;
  const auto w = seconds(60);
  EXPECT_TRUE(this->Allow("a\n198.51.100.1", 1, w, this->t0_));
  EXPECT_FALSE(this->Allow("a\n198.51.100.1", 1, w, this->t0_));
  EXPECT_TRUE(this->Allow("a\n198.51.100.2", 1, w, this->t0_));
  EXPECT_TRUE(this->Allow("b\n198.51.100.1", 1, w, this->t0_));
  EXPECT_TRUE(this->Allow("A\n198.51.100.1", 1, w, this->t0_));
}

TYPED_TEST_P(LimiterContract, RefusedCallsStillCount) {
  using std::chrono::seconds;
  const auto w = seconds(60);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(this->Allow("k", 3, w, this->t0_));
  EXPECT_FALSE(this->Allow("k", 3, w, this->t0_));  // the fourth call
  // The limit is read on each call: the fifth call is over 4, the sixth within 10.
  EXPECT_FALSE(this->Allow("k", 4, w, this->t0_));
  EXPECT_TRUE(this->Allow("k", 10, w, this->t0_));
}

TYPED_TEST_P(LimiterContract, ConcurrentCallsCountExactly) {
  using std::chrono::seconds;
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  constexpr int kLimit = 100;
  std::atomic<int> allowed = 0;
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int c = 0; c < kCalls; ++c) {
        auto got = this->limiter_->Allow(base::Context(), "shared", kLimit, seconds(60), this->t0_);
        if (!got) {
          ++errors;
        } else if (*got) {
          ++allowed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(allowed.load(), kLimit);
}

REGISTER_TYPED_TEST_SUITE_P(LimiterContract, RefusesUnusableArgumentsWithoutError, FixedWindow,
                            KeysAreIndependent, RefusedCallsStillCount,
                            ConcurrentCallsCountExactly);

}  // namespace zolmer::platform::ratelimit
