/*
 * Checks name reading, address choice and dialing with in-memory streams and real loopback
 * sockets. Most coroutines run to completion through net::RunSync; the IPv6 test drives its own
 * io_context, since its listener is created on that executor before any coroutine runs.
 */
#include "agent/local.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/buffer_stream.h"
#include "net/run.h"
#include "net/tcp.h"

using namespace std::chrono_literals;

namespace zolmer::agent {
namespace {

namespace asio = boost::asio;

TEST(LocalTest, ReadRouteNameStopsAtTheNewline) {
  struct Case {
    std::string input;
    const char* name;  // nullptr: error
  };
  const std::string longest(kMaxRouteName, 'a');
  // The longest name passes with 254 characters and fails with 255; a name cut off before its
  // newline is an error, while a lone newline gives an empty name.
  const Case cases[] = {
      {"web\nGET / HTTP/1.1\r\n", "web"},    {"udp:GAME\n\x00\x01x", "udp:GAME"}, {"\n", ""},
      {longest + "\nrest", longest.c_str()}, {longest + "a\n", nullptr},          {"web", nullptr},
  };
  for (const auto& c : cases) {
    net::BufferStream s(c.input);
    auto got = net::RunSync(ReadRouteName(s));
    if (c.name == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.input.size();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.name);
    // Nothing after the newline was consumed.
    EXPECT_EQ(s.read_offset(), std::string(c.name).size() + 1);
  }
  net::BufferStream too_long(longest + "ab");
  auto err = net::RunSync(ReadRouteName(too_long));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(kRouteNameTooLong));
  // The 255th character has to be read before it can be refused, so the offset is 255 and the
  // final b stays unread.
  EXPECT_EQ(too_long.read_offset(), kMaxRouteName + 1);
}

TEST(LocalTest, DialAddrsTriesBothLoopbacksForLocalTargets) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DialAddrs("localhost:3000"), (V{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(DialAddrs(":3000"), (V{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(DialAddrs("[::1]:3000"), (V{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(DialAddrs("db.internal:5432"), (V{"db.internal:5432"}));
  EXPECT_EQ(DialAddrs("db"), (V{"db"}));
}

TEST(LocalTest, DialLocalFallsBackToTheIPv6Loopback) {
  asio::io_context io;
  auto v6 = net::ListenTCP(io.get_executor(), "[::1]:0");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  // Port 0 lets the system pick a free port. The address itself holds colons, so the port is what
  // follows the last one.
  const std::string port = (*v6)->Address().substr((*v6)->Address().rfind(':') + 1);
  auto done = asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        // One Accept is enough for both connections below: the kernel completes a TCP handshake
        // from the listen backlog without waiting for Accept.
        asio::co_spawn(
            io, [&]() -> net::Task<void> { (void)co_await (*v6)->Accept(); }, asio::detached);
        auto conn = co_await DialLocal("localhost:" + port, 1s);
        EXPECT_TRUE(conn.has_value()) << conn.error().message();
        std::map<std::string, std::string> targets;
        targets["six"] = "localhost:" + port;
        // Nothing is expected to listen on port 1, so this target should come out unhealthy.
        targets["none"] = "127.0.0.1:1";
        auto health = co_await Probe(targets);
        EXPECT_TRUE(health["six"]);
        EXPECT_FALSE(health["none"]);
        EXPECT_EQ(health.size(), 2u);
        (*v6)->Close();
      },
      asio::use_future);
  io.run();
  done.get();
}

TEST(LocalTest, DialLocalUDPConnectsToTheTarget) {
  auto remote = net::RunSync([]() -> net::Task<std::string> {
    // Connecting a UDP socket sends nothing, so no service is needed on port 9, and the first
    // address of the pair is taken.
    auto conn = co_await DialLocalUDP("localhost:9");
    co_return conn ? (*conn)->RemoteAddress() : conn.error().message();
  }());
  EXPECT_EQ(remote, "127.0.0.1:9");
  auto bad = net::RunSync([]() -> net::Task<bool> {
    auto conn = co_await DialLocalUDP("no-port");
    co_return conn.has_value();
  }());
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace zolmer::agent
