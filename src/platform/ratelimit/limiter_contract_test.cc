// Runs the limiter contract over a small reference implementation written from it, so the suite
// is known to pass for a correct limiter and to exercise every rule.
#include "platform/ratelimit/limiter_contract.h"

#include <map>
#include <mutex>

namespace zolmer::platform::ratelimit {
namespace {

class ReferenceLimiter : public Limiter {
 public:
  base::Result<bool> Allow(const base::Context&, std::string_view key, std::int64_t limit,
                           base::Duration window, base::Time now) override {
    if (!ValidLimit(key, limit, window)) return false;
    std::lock_guard lock(mu_);
    return CountCall(windows_[std::string(key)], limit, window, now);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

struct ReferenceFactory {
  static std::shared_ptr<Limiter> New() { return std::make_shared<ReferenceLimiter>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Reference, LimiterContract, ::testing::Types<ReferenceFactory>);

TEST(CountCallTest, WindowArithmetic) {
  using std::chrono::seconds;
  const base::Time t0 = base::Time::Unix(1000);
  Window w;
  EXPECT_TRUE(CountCall(w, 1, seconds(10), t0));
  EXPECT_EQ(w.start, t0);
  EXPECT_FALSE(CountCall(w, 1, seconds(10), t0 + seconds(9)));
  EXPECT_EQ(w.count, 2);
  // A call before the start (a replica's clock behind) counts into the current window.
  EXPECT_FALSE(CountCall(w, 1, seconds(10), t0 - seconds(5)));
  EXPECT_EQ(w.start, t0);
  EXPECT_TRUE(CountCall(w, 1, seconds(10), t0 + seconds(10)));
  EXPECT_EQ(w.start, t0 + seconds(10));
  EXPECT_EQ(w.count, 1);
  // Windows far apart never wrap the difference.
  Window old{.start = base::Time(), .count = 5};
  EXPECT_TRUE(CountCall(old, 1, base::Duration::max(), base::Time::Date(9999, 1, 1)));
}

}  // namespace
}  // namespace zolmer::platform::ratelimit
