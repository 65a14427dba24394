#include "relay/agent_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/conn_reader.h"
#include "mux/session.h"
#include "relay/fake_session_testing.h"
#include "relay/registry.h"

namespace zolmer::relay {
namespace {

using testing::FakeSession;

// A stream that only counts how often it was closed.
class CountedStream : public net::Stream {
 public:
  explicit CountedStream(int& closes) : closes_(closes) {}
  net::Task<base::Result<std::size_t>> ReadSome(std::span<char>) override {
    co_return base::Fail("unused");
  }
  net::Task<base::Result<void>> Write(std::span<const char>) override {
    co_return base::Fail("unused");
  }
  net::Task<base::Result<void>> CloseWrite() override { co_return base::Result<void>{}; }
  void Close() override { ++closes_; }
  std::string RemoteAddress() const override { return "counted"; }

 private:
  int& closes_;
};

http::BackendConn Conn(int& closes) {
  http::BackendConn c;
  c.stream = std::make_unique<CountedStream>(closes);
  c.reader = std::make_unique<http::ConnReader>(*c.stream);
  return c;
}

std::shared_ptr<Tunnel> TunnelOf(std::shared_ptr<FakeSession> session) {
  auto t = std::make_shared<Tunnel>();
  t->session = std::move(session);
  return t;
}

TEST(AgentStreamPoolTest, StreamsComeBackPerTunnelWithTheirReader) {
  AgentStreamPool pool;
  auto session = std::make_shared<FakeSession>();
  auto a = TunnelOf(session), b = TunnelOf(session);
  int closes = 0;
  http::BackendConn conn = Conn(closes);
  const net::Stream* stream = conn.stream.get();
  const http::ConnReader* reader = conn.reader.get();
  pool.Put(a, std::move(conn));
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
  AgentStreamPool pool(2);
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session);
  int closes = 0;
  pool.Put(t, Conn(closes));
  // The limit is the tunnel's on all threads together.
  std::thread([&] {
    pool.Put(t, Conn(closes));
    pool.Put(t, Conn(closes));
  }).join();
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(closes, 1);
  // A stream taken makes room for one more.
  ASSERT_TRUE(pool.Take(t));
  pool.Put(t, Conn(closes));
  EXPECT_EQ(closes, 1);
  pool.Put(t, Conn(closes));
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
  pool.Put(t, Conn(closes));
  EXPECT_EQ(closes, 5);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(AgentStreamPoolTest, DropClosesTheTunnelsStreamsOnEveryThread) {
  AgentStreamPool pool;
  auto session = std::make_shared<FakeSession>();
  auto t = TunnelOf(session), other = TunnelOf(session);
  int closes = 0, other_closes = 0;
  pool.Put(t, Conn(closes));
  std::thread([&] {
    pool.Put(t, Conn(closes));
    pool.Put(other, Conn(other_closes));
  }).join();
  EXPECT_EQ(pool.size(), 3u);
  pool.Drop(*t);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(other_closes, 0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.Take(t));
}

}  // namespace
}  // namespace zolmer::relay
