// The relay's other ways of running and the limits it keeps: behind a TLS-terminating proxy,
// WebSocket traffic through tunnels, slow and silent peers, restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <mutex>

#include "http/beast_head.h"
#include "http/testing.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "net/websocket_accept.h"
#include "support/sockets.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

namespace asio = boost::asio;

// A local service that records request heads and echoes WebSocket messages on /ws.
class Service {
 public:
  Service()
      : server_([this](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
          {
            std::lock_guard lock(mu_);
            last_ = r.header;
          }
          if (r.path != "/ws") {
            co_await w.Write("plain");
            co_return;
          }
          auto conn = w.Hijack();
          if (!conn) co_return;
          auto ws = co_await net::WebSocketAccept(std::move(*conn), http::ToBeastHead(r));
          if (!ws) co_return;
          char buf[4096];
          while (true) {
            auto n = co_await (*ws)->ReadSome(buf);
            if (!n) break;
            std::string reply = "echo:" + std::string(buf, *n);
            if (!co_await (*ws)->Write(reply)) break;
          }
        }) {}
  std::string target() const { return server_.address(); }
  http::Header Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  http::TestServer server_;
  std::mutex mu_;
  http::Header last_;
};

// A raw TCP connection for peers that misbehave on purpose.
int Connect(int port) {
  const int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Waits until the peer closes the connection; false after the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char b[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, b, sizeof b, 0) <= 0) return true;
  }
  return false;
}

TEST(RelayModesTest, BehindAProxyTheForwardingHeadersAreCleanedAndSet) {
  Service service;
  RelayProcess::Options opts;
  opts.behind_proxy = true;
  RelayProcess relay(opts);
  const std::string ws = "ws://127.0.0.1:" + std::to_string(relay.public_port());
  auto agent = StartAgent(relay, {"app=" + service.target()}, {"-transport", "ws", "-relay", ws});
  // The agent came in over WebSocket; the relay logged its client address.
  EXPECT_TRUE(relay.process().WaitForStderr("remote=127.0.0.1\n", 5s)) << relay.process().err();

  const std::string r = Get(relay.public_port(), "app.localhost", "/",
                            "X-Forwarded-For: 203.0.113.5\r\nX-Forwarded-Proto: https\r\n"
                            "Forwarded: for=1.2.3.4\r\nX-Real-IP: 9.9.9.9\r\n"
                            "X-Forwarded-Port: 443\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;
  const http::Header seen = service.Last();
  EXPECT_EQ(seen.Get("X-Forwarded-For"), "203.0.113.5, 127.0.0.1");
  EXPECT_EQ(seen.Get("X-Real-Ip"), "203.0.113.5");
  EXPECT_EQ(seen.Get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(seen.Get("X-Forwarded-Host"), "app.localhost");
  EXPECT_FALSE(seen.Has("Forwarded"));
  EXPECT_FALSE(seen.Has("X-Forwarded-Port"));

  // A signal drains and ends the relay although the agent's WebSocket is still open.
  relay.process().Signal(SIGTERM);
  EXPECT_TRUE(relay.process().WaitForStderr("relay: signal received, draining\u2026", 5s));
  EXPECT_EQ(relay.process().Wait(20s), std::optional<int>(0));
}

// The relay logs its control URL whole; an agent given that URL dials it as it is.
TEST(RelayModesTest, BehindAProxyTheLoggedControlURLIsDialledAsGiven) {
  Service service;
  RelayProcess::Options opts;
  opts.behind_proxy = true;
  RelayProcess relay(opts);
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(relay.public_port()) + "/__zolmer/control";
  auto agent = StartAgent(relay, {"app=" + service.target()}, {"-transport", "ws", "-relay", url});
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
}

TEST(RelayModesTest, AnInvalidTrustedProxyListStopsTheRelay) {
  ProcessOptions o;
  o.args = {"relay",
            "-behind-proxy",
            "127.0.0.1:" + std::to_string(FreePort()),
            "-admin",
            "127.0.0.1:" + std::to_string(FreePort()),
            "-token",
            "t"};
  o.env = {{"ZOLMER_TRUSTED_PROXIES", "10.0.0.0/8, 10.0.0.0/33"}};
  const RunResult r = testing::Run(o, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ZOLMER_TRUSTED_PROXIES: invalid trusted proxy \"10.0.0.0/33\""),
            std::string::npos)
      << r.err;
}

// A port another process holds ends the relay before it says that it serves: whoever waits for
// that line (a script, a supervisor) never takes the other process for the relay.
TEST(RelayModesTest, APortTakenEndsTheRelayBeforeItSaysItServes) {
  int taken = 0;
  const int holder = BindLoopback(SOCK_STREAM, &taken);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  for (const std::string held : {"-public", "-control", "-admin"}) {
    ProcessOptions o;
    o.args = {"relay", "-token", "t"};
    for (const std::string flag : {"-public", "-control", "-admin"}) {
      o.args.push_back(flag);
      o.args.push_back("127.0.0.1:" + std::to_string(flag == held ? taken : FreePort()));
    }
    const RunResult r = testing::Run(o, 20s);
    EXPECT_EQ(r.status, 1) << held << "\n" << r.err;
    EXPECT_NE(r.err.find("address already in use"), std::string::npos) << held << "\n" << r.err;
    EXPECT_EQ(r.err.find("DEV mode"), std::string::npos) << held << "\n" << r.err;
  }
  ::close(holder);
}

TEST(RelayModesTest, WebSocketsGoThroughTheTunnel) {
  Service service;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + service.target()});
  asio::io_context io;
  const int port = relay.public_port();
  auto done = asio::co_spawn(
      io,
      [port]() -> net::Task<std::string> {
        net::WebSocketDialConfig cfg;
        cfg.dial = [port](std::string) {
          return net::DialTCP("127.0.0.1:" + std::to_string(port));
        };
        auto ws = co_await net::DialWebSocket("ws://app.localhost/ws", cfg);
        if (!ws) co_return "dial: " + ws.error().message();
        std::string got;
        for (const char* msg : {"one", "two"}) {
          if (!co_await (*ws)->Write(std::string_view(msg))) co_return "write failed";
          char buf[64];
          auto n = co_await (*ws)->ReadSome(buf);
          if (!n) co_return "read: " + n.error().message();
          got += std::string(buf, *n) + ";";
        }
        (*ws)->Close();
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "echo:one;echo:two;");
}

TEST(RelayModesTest, SlowAndSilentPeersAreCutOff) {
  RelayProcess relay;
  // A public client that sends its head one byte at a time: cut off after 15 seconds.
  const int slow = Connect(relay.public_port());
  const std::string head = "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Pad: ";
  std::atomic<bool> closed{false};
  std::thread dripper([&] {
    for (std::size_t i = 0; i < 40 && !closed; ++i) {
      const char c = i < head.size() ? head[i] : 'a';
      if (::send(slow, &c, 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(1s);
    }
  });
  // An agent connection that never registers: closed after 10 seconds.
  const int silent = Connect(relay.control_port());
  EXPECT_TRUE(ClosedWithin(silent, 14s));
  EXPECT_TRUE(ClosedWithin(slow, 10s));
  closed = true;
  dripper.join();
  ::close(slow);
  ::close(silent);
}

// The port a listener asked for port 0 got, read from the relay's log line for it.
int LoggedPort(Process& relay, const std::string& what) {
  const std::string prefix = "relay: " + what + " listening on 127.0.0.1:";
  if (!relay.WaitForStderr(prefix, 20s)) return 0;
  const std::string err = relay.err();
  const auto at = err.find(prefix) + prefix.size();
  return std::atoi(err.c_str() + at);
}

// Scripts start the relay on ports the system chooses and learn them from its log.
TEST(RelayModesTest, ListenersAskedForPortZeroSayWhatTheyGot) {
  Service service;
  ProcessOptions o;
  o.args = {"relay",    "-token",      "t",      "-public",    "127.0.0.1:0",
            "-control", "127.0.0.1:0", "-admin", "127.0.0.1:0"};
  Process relay(o);
  const int pub = LoggedPort(relay, "public HTTP");
  const int control = LoggedPort(relay, "control");
  const int admin = LoggedPort(relay, "dashboard");
  ASSERT_TRUE(pub > 0 && control > 0 && admin > 0) << relay.err();
  // The start-up line, written once every listener holds its port, still names the addresses
  // as given.
  EXPECT_TRUE(relay.WaitForStderr("public HTTP 127.0.0.1:0, control 127.0.0.1:0", 20s))
      << relay.err();

  ProcessOptions a;
  a.args = {"agent",
            "-relay",
            "127.0.0.1:" + std::to_string(control),
            "-token",
            "t",
            "-route",
            "app=" + service.target()};
  a.env = {{"XDG_CONFIG_HOME", "/nonexistent-config-home"}};
  Process agent(a);
  ASSERT_TRUE(agent.WaitForStderr("agent: connected", 20s)) << agent.err();
  EXPECT_EQ(BodyOfResponse(Get(pub, "app.localhost", "/")), "plain");
  EXPECT_EQ(StatusOf(Get(admin, "127.0.0.1", "/")), 200);

  // A fixed port is not announced a second time.
  RelayProcess fixed;
  EXPECT_EQ(fixed.process().err().find(" listening on "), std::string::npos);
}

TEST(RelayModesTest, TheAgentComesBackAfterTheRelayRestarts) {
  Service service;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + service.target()});
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
  relay.Restart();
  EXPECT_TRUE(agent->WaitForStderr("reconnecting in", 10s));
  // The agent registers again and serves; it announces its addresses only once per process.
  for (int i = 0; i < 100 && StatusOf(Get(relay.public_port(), "app.localhost", "/")) != 200; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
  const std::string out = agent->out();
  EXPECT_EQ(out.find("your services are live:"), out.rfind("your services are live:"));
}

}  // namespace
}  // namespace zolmer::testing
