#include "net/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <stdexcept>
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
  EXPECT_THROW(RunSync([]() -> Task<int> {
                 co_return co_await Blocking([]() -> int { throw std::runtime_error("no"); });
               }()),
               std::runtime_error);
}

TEST(BlockingTest, ACallersContextTornDownMidCallWaitsForTheCallToComeBack) {
  // A server stopping while a pool call is in flight: the call's caller sits on a strand of a
  // context that is stopped and destroyed before the call ends.
  std::atomic<bool> ended = false, resumed = false;
  std::atomic<bool> started = false;
  {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          co_await Blocking([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ended = true;
          });
          resumed = true;
        },
        boost::asio::detached);
    std::thread runner([&] { io.run(); });
    while (!started) std::this_thread::yield();
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(ended);     // the context's teardown waited for the call
  EXPECT_FALSE(resumed);  // and released the caller without running it
}

}  // namespace
}  // namespace zolmer::net
