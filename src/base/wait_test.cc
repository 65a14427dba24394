#include "base/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace zolmer::base {
namespace {

using std::chrono::milliseconds;

TEST(SleepForTest, EndsAtTheEarlierOfDurationCancellationAndDeadline) {
  EXPECT_TRUE(SleepFor(Context::Background(), milliseconds(1)));

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(1))) << "an ended context does not wait";

  auto [waiting, stop] = Context::Background().WithCancel();
  std::thread canceller([&stop] { stop(); });
  EXPECT_FALSE(SleepFor(waiting, std::chrono::hours(1)));
  canceller.join();

  // The deadline comes first: the sleep ends with it and reports it.
  EXPECT_FALSE(SleepFor(Context::Background().WithTimeout(milliseconds(5)), std::chrono::hours(1)));
  // The duration comes first: the deadline later does not matter.
  EXPECT_TRUE(SleepFor(Context::Background().WithTimeout(std::chrono::hours(1)), milliseconds(1)));
}

// A duration beyond the end of the clock (2562047h is the longest one ParseDuration reads) never
// ends the sleep at once as if it had passed: only the context ends it.
TEST(SleepForTest, AHugeDurationWaitsForTheContext) {
  for (const Duration d : {Duration::max(), Duration(std::chrono::hours(2562047))}) {
    EXPECT_FALSE(SleepFor(Context::Background().WithTimeout(milliseconds(1)), d));

    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([&cancel] { cancel(); });
    EXPECT_FALSE(SleepFor(ctx, d));
    canceller.join();
  }
}

}  // namespace
}  // namespace zolmer::base
