/*
 * Tests the SOCKS5 client against a scripted proxy and against a real server. The scripted proxy
 * runs as a detached coroutine on the executor of the client, plays canned answers and records
 * what it was sent, so the tests can compare the exact request bytes as well as the exact error
 * texts. The last test starts microsocks as a child process and sends data through it to an echo
 * server and back.
 */
#include "net/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/tcp.h"
#include "net/testing.h"

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A scripted SOCKS5 proxy: it answers the greeting with `method`, records the CONNECT request and
// answers it with `reply`; then it echoes when asked to, or hangs up.
struct ScriptedProxy {
  // Port 0 lets the system choose a free port, which Address() then reports. The listener is open
  // once the constructor returns, so a client may dial before ServeOne has begun to accept.
  explicit ScriptedProxy(asio::any_io_executor ex)
      : listener(ListenTCP(ex, "127.0.0.1:0").value()) {}
  std::string Address() const { return listener->Address(); }

  // Serves a single connection, so each dial needs its own call. The strings are taken by value
  // because the coroutine is spawned detached and runs on after the expression that made its
  // arguments.
  Task<void> ServeOne(std::string method, std::string reply, bool echo = false) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    Stream& s = **conn;
    std::string greeting(3, '\0');
    if (!co_await ReadFull(s, greeting)) co_return;
    // The local variable hides the member of the same name, hence this->.
    this->greeting = greeting;
    if (method.empty()) co_return;  // hang up at once
    (void)co_await s.Write(method);
    // After any other answer the client gives up and sends no request to read. The length is given
    // because the string contains a zero byte.
    if (method != std::string("\x05\x00", 2)) co_return;
    std::string head(5, '\0');  // version, command, reserved, address type, first address byte
    if (!co_await ReadFull(s, head)) co_return;
    // head already holds the first address byte, so an IPv4 request has 3 more and the port, and
    // an IPv6 one 15 more and the port. For a name that byte is the length: 12 for example.test
    // leaves 12 + 2 = 14 bytes.
    std::size_t rest = head[3] == 1 ? 3 + 2 : head[3] == 4 ? 15 + 2 : std::uint8_t(head[4]) + 2;
    std::string tail(rest, '\0');
    if (!co_await ReadFull(s, tail)) co_return;
    // Recorded before the reply is written, so the request is complete by the time the client's
    // dial returns.
    request = head + tail;
    (void)co_await s.Write(reply);
    if (echo) {
      char buf[256];
      while (auto n = co_await s.ReadSome(buf)) {
        (void)co_await s.Write(std::span<const char>(buf, *n));
      }
    }
  }

  std::unique_ptr<Listener> listener;
  std::string greeting;
  std::string request;
};

// Builds a string from byte values, zeros and values above 127 included, which a string literal
// would make awkward.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The proxy's answer to the greeting: version 5, method 0.
const std::string kNoAuth = Bytes({5, 0});
const std::string kOkIPv4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

TEST(Socks5Test, RequestsByNameAndByAddress) {
  // Each request is version, command, reserved byte, address type, address and port. The 12 is the
  // length of the name, and port 443 is 0x01bb, sent as 1 and 0xbb.
  const std::pair<std::string, std::string> cases[] = {
      {"example.test:80", Bytes({5, 1, 0, 3, 12}) + "example.test" + Bytes({0, 80})},
      {"10.1.2.3:443", Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb})},
      {"[::1]:8080",
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
  };
  // The bound address of the reply comes in each of its three forms.
  const std::string replies[] = {
      kOkIPv4,
      Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 1}),
      Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
  };
  // Version 5, one method offered, method 0.
  const std::string greeting = Bytes({5, 1, 0});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      ScriptedProxy proxy(ex);
      asio::co_spawn(ex, proxy.ServeOne(kNoAuth, replies[i], /*echo=*/true), asio::detached);
      auto conn = co_await DialSocks5(proxy.Address(), cases[i].first);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(proxy.greeting, greeting);
      EXPECT_EQ(proxy.request, cases[i].second);
      // The connection carries the tunnelled bytes from here on.
      EXPECT_TRUE((co_await (*conn)->Write(std::string("ping"))).has_value());
      // The echo also shows that the dial read the reply to its last byte: a leftover byte of the
      // bound address would arrive here ahead of the ping.
      char buf[4];
      EXPECT_TRUE((co_await ReadFull(**conn, buf)).has_value());
      EXPECT_EQ(std::string(buf, 4), "ping");
      (*conn)->Close();
    });
  }
}

TEST(Socks5Test, EveryFailureHasItsText) {
  struct Case {
    std::string target, method, reply, reason;
  };
  // Four bytes of reply are enough where the client gives up on the header. The five-byte reply
  // breaks off inside an IPv4 address, and an empty method makes the proxy hang up after the
  // greeting. Where the method is refused the reply is empty, since no request comes to answer.
  const Case cases[] = {
      {"h:1", kNoAuth, Bytes({5, 1, 0, 1}), "general SOCKS server failure"},
      {"h:1", kNoAuth, Bytes({5, 2, 0, 1}), "connection not allowed by ruleset"},
      {"h:1", kNoAuth, Bytes({5, 3, 0, 1}), "network unreachable"},
      {"h:1", kNoAuth, Bytes({5, 4, 0, 1}), "host unreachable"},
      {"h:1", kNoAuth, Bytes({5, 5, 0, 1}), "connection refused"},
      {"h:1", kNoAuth, Bytes({5, 6, 0, 1}), "TTL expired"},
      {"h:1", kNoAuth, Bytes({5, 7, 0, 1}), "command not supported"},
      {"h:1", kNoAuth, Bytes({5, 8, 0, 1}), "address type not supported"},
      {"h:1", kNoAuth, Bytes({5, 9, 0, 1}), "unknown reply code 9"},
      {"h:1", kNoAuth, Bytes({4, 0, 0, 1}), "unexpected protocol version 4"},
      {"h:1", kNoAuth, Bytes({5, 0, 1, 1}), "non-zero reserved field"},
      {"h:1", kNoAuth, Bytes({5, 0, 0, 9}), "unknown address type 9"},
      {"h:1", kNoAuth, Bytes({5, 0, 0, 1, 1}), "unexpected EOF"},
      {"h:1", Bytes({5, 0xff}), "", "no acceptable authentication methods"},
      {"h:1", Bytes({5, 2}), "", "unsupported authentication method 2"},
      {"h:1", Bytes({4, 0}), "", "unexpected protocol version 4"},
      {"h:1", "", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      ScriptedProxy proxy(ex);
      asio::co_spawn(ex, proxy.ServeOne(c.method, c.reply), asio::detached);
      auto conn = co_await DialSocks5(proxy.Address(), c.target);
      CO_ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(),
                "socks connect tcp " + proxy.Address() + "->" + c.target + ": " + c.reason);
    });
  }
}

TEST(Socks5Test, BadTargetsAndAnAbsentProxy) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    ScriptedProxy proxy(ex);
    // One byte more than the 255 that a name may have.
    const std::string long_name(256, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"h:0", "port number out of range 0"},
        {"h:x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
        {long_name + ":80", "FQDN too long"},
        {"no-port", "address no-port: missing port in address"},
    };
    for (const auto& [target, reason] : cases) {
      // The target is checked only once the proxy is connected, so even a bad one uses up an
      // accept. The client then closes without a greeting, and ServeOne returns at its first read.
      asio::co_spawn(ex, proxy.ServeOne(kNoAuth, kOkIPv4), asio::detached);
      auto conn = co_await DialSocks5(proxy.Address(), target);
      CO_ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(),
                "socks connect tcp " + proxy.Address() + "->" + target + ": " + reason);
    }
    // Read while the listener is open. After Close the TCP connection itself is refused, so the
    // reason is the text of the dial and not that of a SOCKS reply.
    std::string gone = proxy.Address();
    proxy.listener->Close();
    auto conn = co_await DialSocks5(gone, "h:1");
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "socks connect tcp " + gone + "->h:1: dial tcp " + gone +
                                          ": connect: connection refused");
  });
}

// Against a real SOCKS5 server: Debian's microsocks.
TEST(Socks5Test, ThroughMicrosocks) {
  const std::string microsocks = FindProgram("microsocks");
  if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed";
  // The port is chosen before microsocks binds it; another program may take it meanwhile.
  std::unique_ptr<ChildProcess> proc;
  std::string proxy;
  // proxy stays empty until something listens on the chosen port, which ends the loop; each
  // further attempt takes a new port and replaces the child process.
  for (int attempt = 0; attempt < 5 && proxy.empty(); ++attempt) {
    std::string address = "127.0.0.1:" + std::to_string(FreePort());
    proc = std::make_unique<ChildProcess>();
    ASSERT_TRUE(
        proc->Start({microsocks, "-i", "127.0.0.1", "-p", address.substr(address.rfind(':') + 1)}));
    if (WaitForListener(address)) proxy = address;
  }
  ASSERT_FALSE(proxy.empty());
  // One target goes out as an IPv4 address and one as a name that microsocks has to resolve.
  const std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    auto echo = ListenTCP(ex, "127.0.0.1:0");
    std::string port = (*echo)->Address().substr((*echo)->Address().rfind(':') + 1);
    auto serve = [&]() -> Task<void> {
      // One connection for each entry of hosts, so the two counts must change together.
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await (*echo)->Accept();
        if (!conn) co_return;
        char buf[4096];
        while (auto n = co_await (*conn)->ReadSome(buf)) {
          if (!co_await (*conn)->Write(std::span<const char>(buf, *n))) break;
        }
        (*conn)->Close();
      }
    };
    asio::co_spawn(ex, serve(), asio::detached);
    for (const auto& host : hosts) {
      auto conn = co_await DialSocks5(proxy, host + ":" + port);
      CO_ASSERT_TRUE(conn.has_value());
      // Far more than the 4096-byte buffer of the echo server, so the data passes in many pieces.
      const std::string data = Pattern(200000, 12);
      // (microsocks passes no half close on, so the echo is read back by length.)
      std::string got(data.size(), '\0');
      auto read_back = [&]() -> Task<void> {
        EXPECT_TRUE((co_await ReadFull(**conn, got)).has_value());
      };
      // Reading and writing must overlap: the server echoes while data is still being sent, and if
      // nobody read the echo, full buffers could stall both directions. The && waits for both
      // sides, and the unnamed lambda lives until the whole expression is done.
      co_await (read_back() && [&]() -> Task<void> {
        EXPECT_TRUE((co_await (*conn)->Write(data)).has_value());
      }());
      EXPECT_TRUE(got == data);
      (*conn)->Close();
    }
    (*echo)->Close();
    // Nothing listens on the port any more, so the refusal comes from microsocks as a reply code,
    // and the text lacks the dial part seen when the proxy itself is absent.
    auto refused = co_await DialSocks5(proxy, "127.0.0.1:" + port);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "socks connect tcp " + proxy + "->127.0.0.1:" + port + ": connection refused");
  });
}

}  // namespace
}  // namespace zolmer::net
