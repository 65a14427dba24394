#include "net/blocking.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/run.h"

namespace zolmer::net {
namespace {

TEST(BlockingTest, RunsOffTheCallersThreadAndReturnsTheResult) {
  const auto caller = std::this_thread::get_id();
  auto [value, ran_on, back_on] =
      RunSync([&]() -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
        std::thread::id where;
        int v = co_await Blocking([&] {
          where = std::this_thread::get_id();
          return 42;
        });
        co_return std::tuple{v, where, std::this_thread::get_id()};
      }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(back_on, caller);
  bool ran = false;
  RunSync([&]() -> Task<int> {
    co_await Blocking([&] { ran = true; });
    co_return 0;
  }());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zolmer::net
