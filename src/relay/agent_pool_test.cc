#include "relay/agent_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "http/conn_reader.h"
#include "mux/session.h"
#include "relay/fake_session_testing.h"
#include "relay/registry.h"

namespace zolmer::relay {
namespace {

using std::chrono::steady_clock;
using testing::FakeSession;
using namespace std::chrono_literals;

// A stream that only counts how often it was closed, and notes when it was last.
class CountedStream : public net::Stream {
 public:
  explicit CountedStream(int& closes, steady_clock::time_point* closed_at = nullptr)
      : closes_(closes), closed_at_(closed_at) {}
  net::Task<base::Result<std::size_t>> ReadSome(std::span<char>) override {
    co_return base::Fail("unused");
  }
  net::Task<base::Result<void>> Write(std::span<const char>) override {
    co_return base::Fail("unused");
  }
  net::Task<base::Result<void>> CloseWrite() override { co_return base::Result<void>{}; }
  void Close() override {
    ++closes_;
    if (closed_at_ != nullptr) *closed_at_ = steady_clock::now();
  }
  std::string RemoteAddress() const override { return "counted"; }

 private:
  int& closes_;
  steady_clock::time_point* closed_at_;
};

http::BackendConn Conn(int& closes, steady_clock::time_point* closed_at = nullptr) {
  http::BackendConn c;
  c.stream = std::make_unique<CountedStream>(closes, closed_at);
  c.reader = std::make_unique<http::ConnReader>(*c.stream);
  return c;
}

std::shared_ptr<Tunnel> TunnelOf(std::shared_ptr<FakeSession> session) {
  auto t = std::make_shared<Tunnel>();
  t->session = std::move(session);
  return t;
}

TEST(AgentStreamPoolTest, StreamsComeBackPerTunnelWithTheirReader) {
  boost::asio::io_context ctx;
  const boost::asio::any_io_executor ex = ctx.get_executor();
  AgentStreamPool pool;
  auto session = std::make_shared<FakeSession>();
  auto a = TunnelOf(session), b = TunnelOf(session);
  int closes = 0;
  http::BackendConn conn = Conn(closes);
  const net::Stream* stream = conn.stream.get();
  const http::ConnReader* reader = conn.reader.get();
  pool.Put(a, std::move(conn), ex);
  EXPECT_EQ(pool.size(), 1u);
  // Another route of the same session has nothing kept.
  EXPECT_FALSE(pool.Take(b));
  auto got = pool.Take(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stream.get(), stream);
  EXPECT_EQ(got->reader.get(), reader);
  EXPECT_FALSE(pool.Take(a));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(closes, 0);
}

TEST(AgentStreamPoolTest, EndedSessionsAndOverflowCloseTheirStreams) {
  boost::asio::io_context ctx;
  const boost::asio::any_io_executor ex = ctx.get_executor();
  AgentStreamPool pool(2);
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session);
  int closes = 0;
  pool.Put(t, Conn(closes), ex);
  // The limit is the tunnel's on all threads together.
  std::thread([&] {
    pool.Put(t, Conn(closes), ex);
    pool.Put(t, Conn(closes), ex);
  }).join();
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(closes, 1);
  // A stream taken makes room for one more.
  ASSERT_TRUE(pool.Take(t));
  pool.Put(t, Conn(closes), ex);
  EXPECT_EQ(closes, 1);
  pool.Put(t, Conn(closes), ex);
  EXPECT_EQ(closes, 2);

  // Once the session has ended its streams are closed when next asked for, never handed out.
  // The stream kept by the other thread goes with Drop at the session's end.
  session->closed = true;
  EXPECT_FALSE(pool.Take(t));
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(pool.size(), 1u);
  pool.Drop(*t);
  EXPECT_EQ(closes, 4);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(t->idle_streams.load(), 0);
  // Nor kept when given back.
  pool.Put(t, Conn(closes), ex);
  EXPECT_EQ(closes, 5);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(AgentStreamPoolTest, DropClosesTheTunnelsStreamsOnEveryThread) {
  boost::asio::io_context ctx;
  const boost::asio::any_io_executor ex = ctx.get_executor();
  AgentStreamPool pool;
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session), other = TunnelOf(session);
  int closes = 0, other_closes = 0;
  pool.Put(t, Conn(closes), ex);
  std::thread([&] {
    pool.Put(t, Conn(closes), ex);
    pool.Put(other, Conn(other_closes), ex);
  }).join();
  EXPECT_EQ(pool.size(), 3u);
  pool.Drop(*t);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(other_closes, 0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.Take(t));
}

TEST(AgentStreamPoolTest, StreamsIdlePastTheLimitAreSwept) {
  constexpr auto kLimit = 100ms;
  boost::asio::io_context ctx;
  const boost::asio::any_io_executor ex = ctx.get_executor();
  AgentStreamPool pool(64, kLimit);
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session);
  int closes = 0;
  steady_clock::time_point a_closed, b_closed;
  const auto t0 = steady_clock::now();
  pool.Put(t, Conn(closes, &a_closed), ex);
  pool.Put(t, Conn(closes, &b_closed), ex);
  ctx.run_for(kLimit / 2);
  EXPECT_EQ(closes, 0);
  // A stream taken and given back is idle from then on.
  auto b = pool.Take(t);
  ASSERT_TRUE(b);
  const auto t1 = steady_clock::now();
  pool.Put(t, std::move(*b), ex);

  // The sweep ends by itself once the pool keeps nothing: the context runs out of work.
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(t->idle_streams.load(), 0);
  EXPECT_GE(a_closed - t0, kLimit);
  EXPECT_GE(b_closed - t1, kLimit);

  // A stream given back later starts a new sweep.
  steady_clock::time_point c_closed;
  ctx.restart();
  const auto t2 = steady_clock::now();
  pool.Put(t, Conn(closes, &c_closed), ex);
  ctx.run_for(10s);
  EXPECT_EQ(closes, 3);
  EXPECT_GE(c_closed - t2, kLimit);
}

TEST(AgentStreamPoolTest, ASweepOutlivingItsPoolEnds) {
  boost::asio::io_context ctx;
  int closes = 0;
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session);
  {
    AgentStreamPool pool(64, 10ms);
    pool.Put(t, Conn(closes), ctx.get_executor());
  }
  // The sweep wakes after the pool is gone, touches nothing of it and ends.
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace zolmer::relay
