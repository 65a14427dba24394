#include <gtest/gtest.h>

#include "account/memstore.h"
#include "platform/ratelimit/limiter_contract.h"
#include "platform/routing/directory_contract.h"

namespace zolmer::account {
namespace {

struct MemStoreDirectory {
  static std::shared_ptr<platform::routing::Directory> New() { return NewMemStore(); }
};

struct MemStoreLimiter {
  static std::shared_ptr<platform::ratelimit::Limiter> New() { return NewMemStore(); }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::routing {
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, DirectoryContract,
                               ::testing::Types<account::MemStoreDirectory>);
}  // namespace zolmer::platform::routing

namespace zolmer::platform::ratelimit {
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, LimiterContract,
                               ::testing::Types<account::MemStoreLimiter>);
}  // namespace zolmer::platform::ratelimit

namespace zolmer::account {
namespace {

using namespace std::chrono_literals;

// Limiter keys are route names with client addresses, so every new client makes a bucket: ended
// windows must go, while open ones keep counting.
TEST(MemStoreLimiterTest, EndedWindowsAreSweptAndOpenOnesKept) {
  auto store = NewMemStore();
  const base::Context ctx;
  const base::Time t0 = base::Time::Date(2031, 6, 1, 12, 0, 0);
  auto allow = [&](const std::string& key, std::int64_t limit, base::Duration window,
                   base::Time at) {
    auto got = store->Allow(ctx, key, limit, window, at);
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow("web\n203.0.113.1", 5, 1h, t0));

  // One request from each of many clients a millisecond apart, against a one-second window: about
  // a thousand windows are open at any moment.
  constexpr int kClients = 20000;
  std::string last;
  for (int i = 0; i < kClients; ++i) {
    last = "web\n198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(allow(last, 3, 1s, t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_LT(store->RateBucketCount(), 4096u) << "ended windows were kept";

  const base::Time end = t0 + std::chrono::milliseconds(kClients - 1);
  EXPECT_FALSE(allow("web\n203.0.113.1", 5, 1h, end)) << "an open window was swept";
  EXPECT_TRUE(allow(last, 3, 1s, end));
  EXPECT_TRUE(allow(last, 3, 1s, end));
  EXPECT_FALSE(allow(last, 3, 1s, end)) << "the newest client's window was swept";
}

}  // namespace
}  // namespace zolmer::account
