#include "net/memory_pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/testing.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

TEST(MemoryPipeTest, WritesWaitForTheReaderBeyondTheCapacity) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    auto [a, b] = MemoryPipe(8);
    // Exactly the capacity fits without a reader; one byte more waits for one.
    EXPECT_TRUE((co_await a->Write(std::string(8, 'x'))).has_value());
    auto blocked = co_await WithTimeout(50ms, a->Write(std::string("y")));
    CO_ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().Is(kTimeout));
    char buf[16];
    auto n = co_await b->ReadSome(buf);
    EXPECT_EQ(n.value_or(0), 8u);
    EXPECT_TRUE((co_await a->Write(std::string("z"))).has_value());
    n = co_await b->ReadSome(buf);
    CO_ASSERT_EQ(n.value_or(0), 1u);
    EXPECT_EQ(buf[0], 'z');
  });
}

TEST(MemoryPipeTest, HalfCloseAndCloseAsSeenByBothEnds) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    auto [a, b] = MemoryPipe();
    EXPECT_TRUE((co_await a->Write(std::string("request"))).has_value());
    EXPECT_TRUE((co_await a->CloseWrite()).has_value());
    EXPECT_EQ(co_await ReadAll(*b), "request");
    // The half-closed end still reads, and cannot write any more.
    EXPECT_TRUE((co_await b->Write(std::string("reply"))).has_value());
    char buf[16];
    auto n = co_await a->ReadSome(buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "reply");
    auto w = co_await a->Write(std::string("late"));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(kClosed));

    // Close: the peer reads what came before and then the end; its writes fail.
    auto [c, d] = MemoryPipe();
    EXPECT_TRUE((co_await d->Write(std::string("last"))).has_value());
    d->Close();
    EXPECT_EQ(co_await ReadAll(*c), "last");
    auto broken = co_await c->Write(std::string("x"));
    CO_ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "Broken pipe");
    auto own = co_await d->ReadSome(buf);
    CO_ASSERT_FALSE(own.has_value());
    EXPECT_TRUE(own.error().Is(kClosed));
  });
}

TEST(MemoryPipeTest, TimedOutReadLeavesTheStreamUsable) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    auto [a, b] = MemoryPipe();
    char buf[16];
    auto r = co_await WithTimeout(20ms, b->ReadSome(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout));
    EXPECT_TRUE((co_await a->Write(std::string("after"))).has_value());
    auto n = co_await b->ReadSome(buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "after");
  });
}

// The two ends on two io_contexts, each run by its own thread: every byte arrives, in order, and
// a read pending on one thread is woken by a Close on the other.
TEST(MemoryPipeTest, EndsOnDifferentThreads) {
  auto [a, b] = MemoryPipe(4096);
  const std::string data = Pattern(4 << 20, 1);
  asio::io_context writer_io;
  asio::io_context reader_io;
  auto written = asio::co_spawn(
      writer_io,
      [&]() -> Task<bool> {
        for (std::size_t off = 0; off < data.size(); off += 1000) {
          std::size_t n = std::min<std::size_t>(1000, data.size() - off);
          if (!co_await a->Write(std::span<const char>(data.data() + off, n))) co_return false;
        }
        co_return (co_await a->CloseWrite()).has_value();
      },
      asio::use_future);
  auto got = asio::co_spawn(reader_io, ReadAll(*b), asio::use_future);
  std::thread writer([&] { writer_io.run(); });
  std::thread reader([&] { reader_io.run(); });
  writer.join();
  reader.join();
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(got.get() == data);

  // A pending read with nothing to wake it but the Close of another thread.
  reader_io.restart();
  auto pending = asio::co_spawn(
      reader_io,
      [&]() -> Task<base::Result<std::size_t>> {
        char buf[8];
        co_return co_await a->ReadSome(buf);
      },
      asio::use_future);
  std::thread waiting([&] { reader_io.run(); });
  b->Close();
  // The waiting read keeps its io_context running, so the wake-up is delivered before run()
  // returns.
  waiting.join();
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kEOF));
}

}  // namespace
}  // namespace zolmer::net
