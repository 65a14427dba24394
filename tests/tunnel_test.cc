// The tunnel from the outside: a relay in development mode, agents, a local origin and public
// clients, each a real process or socket on loopback.
#include "support/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/testing.h"
#include "support/sockets.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

namespace asio = boost::asio;

// A local service that answers with what it received and records each request's head.
class Origin {
 public:
  Origin()
      : server_([this](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
          co_await Serve(r, w);
        }) {}
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  http::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int count() const { return count_.load(); }
  // Slow requests whose connection ended before they were answered.
  int dropped() const { return dropped_.load(); }
  std::atomic<bool> hold{false};  // /slow waits while this is set

 private:
  net::Task<void> Serve(http::Request& r, http::ResponseWriter& w) {
    auto body = co_await http::ReadAll(*r.body, 16 << 20);
    {
      std::lock_guard lock(mu_);
      last_.method = r.method;
      last_.target = r.target;
      last_.host = r.host;
      last_.header = r.header;
    }
    ++count_;
    if (r.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (hold) {
        t.expires_after(50ms);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // The server cancels a handler whose client went away once; a cancellation that lands
        // just as a wait completes does not fail that wait, but it stays in the state.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (ec || state.cancelled() != asio::cancellation_type::none) {
          ++dropped_;
          co_return;
        }
      }
    }
    if (r.path == "/redirect") {
      w.header().Set("Location", "http://localhost:" + std::to_string(port()) + "/next?x=1");
      w.WriteHeader(302);
      co_return;
    }
    const std::string text = r.method + " " + r.target + " body=" + (body ? *body : "?");
    w.header().Set("Content-Type", "text/plain");
    co_await w.Write(text);
  }

  http::TestServer server_;
  std::mutex mu_;
  http::Request last_;
  std::atomic<int> count_{0};
  std::atomic<int> dropped_{0};
};

TEST(TunnelTest, PublicRequestsReachTheLocalService) {
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  EXPECT_NE(agent->out().find("your services are live:"), std::string::npos) << agent->out();

  const std::string r = Get(relay.public_port(), "app.localhost", "/hello/world?q=1&z=%20",
                            "X-Forwarded-For: 198.51.100.1\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOfResponse(r), "GET /hello/world?q=1&z=%20 body=");
  const http::Request seen = origin.Last();
  EXPECT_EQ(seen.host, "app.localhost");
  EXPECT_EQ(seen.header.Get("X-Forwarded-For"), "198.51.100.1, 127.0.0.1");

  // A body both ways, larger than any buffer on the way.
  const std::string big(3 << 20, 'z');
  const std::string post =
      Exchange(relay.public_port(), "POST /up HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: " +
                                        std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(StatusOf(post), 200);
  EXPECT_EQ(BodyOfResponse(post), "POST /up body=" + big);

  // The health path never reaches an agent.
  const std::string health = Get(relay.public_port(), "app.localhost", "/healthz");
  EXPECT_EQ(BodyOfResponse(health), "ok\n");
  EXPECT_EQ(origin.count(), 2);
}

// One public connection carries requests for the tunnels of two agents: a head cut in two,
// pipelined requests for the other agent's tunnel, and a body sent with its head all arrive whole
// and in order.
TEST(TunnelTest, OneConnectionCarriesRequestsForTheTunnelsOfTwoAgents) {
  Origin app, api;
  RelayProcess relay;
  auto app_agent = StartAgent(relay, {"app=" + app.target()});
  auto api_agent = StartAgent(relay, {"api=" + api.target()});

  http::RawClient c(relay.public_port());
  c.Send("GET /first HTTP/1.1\r\nHo");
  c.Send("st: app.localhost\r\n\r\n");
  const std::string first = c.ReadResponse();
  EXPECT_EQ(StatusOf(first), 200) << first;
  EXPECT_EQ(BodyOfResponse(first), "GET /first body=");

  c.Send(
      "POST /second HTTP/1.1\r\nHost: api.localhost\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /third HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n");
  const std::string second = c.ReadResponse();
  EXPECT_EQ(BodyOfResponse(second), "POST /second body=xyz") << second;
  const std::string third = c.ReadResponse();
  EXPECT_EQ(BodyOfResponse(third), "GET /third body=") << third;
  EXPECT_EQ(app.count(), 2);
  EXPECT_EQ(api.count(), 1);

  // A connection whose first bytes carry its request and a large body at once.
  const std::string big(64 << 10, 'q');
  const std::string post = Exchange(
      relay.public_port(), "POST /big HTTP/1.1\r\nHost: api.localhost\r\nContent-Length: " +
                               std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big);
  EXPECT_EQ(BodyOfResponse(post), "POST /big body=" + big);
}

TEST(TunnelTest, OfflineAnswersAndTheSingleTunnelFallback) {
  Origin origin;
  RelayProcess relay;
  // No tunnel at all: the offline text names the host.
  std::string r = Get(relay.public_port(), "ghost.localhost:8080", "/");
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "5");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(BodyOfResponse(r), "zolmer: no service online for ghost.localhost \u2014 retrying\n");
  r = Get(relay.public_port(), "ghost.localhost", "/", "Accept: text/html\r\n");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.find("This service is offline"), std::string::npos);
  EXPECT_NE(r.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);

  auto agent = StartAgent(relay, {"app=" + origin.target()});
  // With exactly one tunnel, a host outside the base domain reaches it...
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "unrelated.example", "/")), 200);
  // ...but another name under the base domain does not.
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "other.localhost", "/")), 503);
}

TEST(TunnelTest, EveryListenerAnswersAnOverlongHeadAtOnce) {
  RelayProcess dev;
  RelayProcess::Options o;
  o.behind_proxy = true;
  RelayProcess proxied(o);
  // Just above the limit of 65536 bytes: once held until the read-header time ran out.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Pad: " + std::string(66000, 'p') + "\r\n\r\n";
  for (const int port : {dev.public_port(), dev.admin_port(), proxied.public_port()}) {
    http::RawClient c(port);
    c.Send(head);
    const std::string r = c.ReadToClose(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << port << ": " << r.substr(0, 60);
  }
}

TEST(TunnelTest, AWrongTokenEndsTheAgent) {
  RelayProcess relay;
  ProcessOptions o;
  o.args = {"agent", "-relay", relay.control(), "-token", "wrong", "-route", "app=1"};
  o.env = {{"XDG_CONFIG_HOME", "/nonexistent"}};
  const RunResult r = testing::Run(o, 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n  \u2717 invalid token\n\n"), std::string::npos) << r.out;
  EXPECT_TRUE(relay.process().WaitForStderr("reason=invalid token", 5s));
}

TEST(TunnelTest, ADeadLocalServiceGives502) {
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=127.0.0.1:" + std::to_string(FreePort())});
  const std::string r = Get(relay.public_port(), "app.localhost", "/");
  EXPECT_EQ(StatusOf(r), 502) << r;
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "5");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(relay.process().WaitForStderr("relay: proxy error for \"app.localhost\"", 5s));
  EXPECT_TRUE(agent->WaitForStderr("agent: dial local 127.0.0.1:", 5s));
}

TEST(TunnelTest, DevRoutesSeeTheirLocalHost) {
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()}, {"-dev"});
  const std::string local = "localhost:" + std::to_string(origin.port());
  std::string r = Get(relay.public_port(), "app.localhost", "/page",
                      "Origin: https://app.localhost\r\nReferer: https://app.localhost/a?b\r\n");
  EXPECT_EQ(StatusOf(r), 200);
  const http::Request seen = origin.Last();
  EXPECT_EQ(seen.host, local);
  EXPECT_EQ(seen.header.Get("Origin"), "https://" + local);
  EXPECT_EQ(seen.header.Get("Referer"), "https://" + local + "/a?b");
  // A redirect to the local service comes back addressed to the public host.
  r = Get(relay.public_port(), "app.localhost:8443", "/redirect");
  EXPECT_EQ(StatusOf(r), 302);
  EXPECT_EQ(HeaderOf(r, "Location"), "http://app.localhost:8443/next?x=1");
}

TEST(TunnelTest, RelayHopsNeedTheClusterToken) {
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  const std::string r =
      Get(relay.public_port(), "app.localhost", "/", "X-Zolmer-Relay-Hop: other-relay\r\n");
  EXPECT_EQ(StatusOf(r), 403);
  EXPECT_EQ(BodyOfResponse(r), "invalid relay hop\n");
  EXPECT_EQ(origin.count(), 0);
}

TEST(TunnelTest, InflightLimitShedsAtOnce) {
  Origin origin;
  origin.hold = true;
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_RELAY_MAX_INFLIGHT", "1"}};
  RelayProcess relay(opts);
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  std::string slow;
  std::thread first([&] { slow = Get(relay.public_port(), "app.localhost", "/slow"); });
  while (origin.count() == 0) std::this_thread::sleep_for(5ms);
  const std::string shed = Get(relay.public_port(), "app.localhost", "/fast");
  EXPECT_EQ(StatusOf(shed), 503);
  origin.hold = false;
  first.join();
  EXPECT_EQ(StatusOf(slow), 200);
  // The slot is free again once the relay has finished the first request, which may be just
  // after its client read the last byte.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    status = StatusOf(Get(relay.public_port(), "app.localhost", "/fast"));
  }
  EXPECT_EQ(status, 200);
}

TEST(TunnelTest, AClientThatGoesAwayGivesUpItsSlotAndItsStream) {
  Origin origin;
  origin.hold = true;
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_RELAY_MAX_INFLIGHT", "1"}};
  RelayProcess relay(opts);
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  {
    http::RawClient gone(relay.public_port());
    gone.Send("GET /slow HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (origin.count() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(origin.count(), 1);
  }
  // The service is still slow, yet the slot is free again and the abandoned request's
  // connection to the service was dropped.
  // Each wait has its own bound: on a loaded machine the first may take most of one.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = StatusOf(Get(relay.public_port(), "app.localhost", "/fast"));
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  deadline = std::chrono::steady_clock::now() + 20s;
  while (origin.dropped() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(origin.dropped(), 1);
  EXPECT_TRUE(origin.hold.load());
}

TEST(TunnelTest, AgentLimitRefusesWithRetryAndHints) {
  Origin origin;
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_RELAY_MAX_AGENTS", "1"}, {"ZOLMER_RELAY_HINTS", "r1 r2,r1;r3"}};
  RelayProcess relay(opts);
  auto first = StartAgent(relay, {"app=" + origin.target()});
  auto second = StartAgent(relay, {"two=" + origin.target()}, {}, {}, false);
  EXPECT_TRUE(second->WaitForStderr(
      "(relay capacity reached; reconnecting elsewhere); reconnecting in", 20s))
      << second->err();
  // The hints become later candidates: the next attempt goes to r1.
  EXPECT_TRUE(second->WaitForStderr("zolmer: link to r1 down", 20s)) << second->err();
}

// A hint is the relay's text: the agent's log shows it without its escape sequences.
TEST(TunnelTest, HintsReachTheLogMadeSafe) {
  Origin origin;
  RelayProcess::Options opts;
  opts.env = {{"ZOLMER_RELAY_MAX_AGENTS", "1"}, {"ZOLMER_RELAY_HINTS", "\x1b[2J\x07r1"}};
  RelayProcess relay(opts);
  auto first = StartAgent(relay, {"app=" + origin.target()});
  auto second = StartAgent(relay, {"two=" + origin.target()}, {}, {}, false);
  ASSERT_TRUE(second->WaitForStderr("link to \ufffd[2J\ufffdr1 down", 20s)) << second->err();
  EXPECT_EQ(second->err().find('\x1b'), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find('\x07'), std::string::npos) << second->err();
}

TEST(TunnelTest, ANameTakenOverStaysWithTheNewAgent) {
  Origin a, b;
  RelayProcess relay;
  auto first = StartAgent(relay, {"app=" + a.target()});
  auto second = StartAgent(relay, {"app=" + b.target()});
  EXPECT_TRUE(relay.process().WaitForStderr("relay: WARNING name \"app\" claimed by", 5s));
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
  EXPECT_EQ(b.count(), 1);
  // When the first agent goes, the name stays with the second.
  first->Signal(SIGKILL);
  first->Wait(5s);
  EXPECT_TRUE(relay.process().WaitForStderr("routes=1", 5s));
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(a.count(), 0);
}

TEST(TunnelTest, WritesAreQueuedWhileTheAgentReconnects) {
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  agent->Signal(SIGKILL);
  agent->Wait(5s);
  ASSERT_TRUE(relay.process().WaitForStderr("relay: agent down", 5s));

  const std::string post =
      "POST /hook?id=7 HTTP/1.1\r\nHost: app.localhost\r\n"
      "Content-Length: 10\r\nX-Sig: abc\r\nConnection: close\r\n\r\n0123456789";
  std::string r = Exchange(relay.public_port(), post);
  EXPECT_EQ(StatusOf(r), 202) << r;
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(
      BodyOfResponse(r),
      "zolmer: app is reconnecting \u2014 request queued, will be delivered when it's back\n");
  // Not queued: a read, a body of unknown length.
  EXPECT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 503);
  r = Exchange(relay.public_port(),
               "POST /c HTTP/1.1\r\nHost: app.localhost\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 503);
  // The page counts what waits.
  r = Get(relay.public_port(), "app.localhost", "/", "Accept: text/html\r\n");
  EXPECT_NE(r.find("1 request queued \u2014 we'll deliver them"), std::string::npos);
  // 49 more fill the queue; the 51st is refused.
  for (int i = 0; i < 49; ++i) EXPECT_EQ(StatusOf(Exchange(relay.public_port(), post)), 202);
  EXPECT_EQ(StatusOf(Exchange(relay.public_port(), post)), 503);

  agent = StartAgent(relay, {"app=" + origin.target()});
  EXPECT_TRUE(relay.process().WaitForStderr("relay: replayed 50 queued request(s) to \"app\"", 20s))
      << relay.process().err();
  EXPECT_EQ(origin.count(), 50);
  const http::Request seen = origin.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/hook?id=7");
  EXPECT_EQ(seen.header.Get("Content-Length"), "10");
  EXPECT_EQ(seen.header.Values("Content-Length").size(), 1u);
  EXPECT_EQ(seen.header.Get("X-Sig"), "abc");
}

TEST(TunnelTest, ManyConcurrentConnectionsThroughOneSession) {
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  constexpr int kClients = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string r = Get(relay.public_port(), "app.localhost", "/n/" + std::to_string(i));
      if (StatusOf(r) == 200 && BodyOfResponse(r) == "GET /n/" + std::to_string(i) + " body=") {
        ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  // Every public connection is gone from the relay's count afterwards.
  const std::string tunnels = Get(relay.admin_port(), "127.0.0.1", "/api/tunnels");
  EXPECT_NE(tunnels.find("\"requests\":200"), std::string::npos) << tunnels;
}

// The number of sockets a process has open.
int OpenSockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST(TunnelTest, AThousandConnectionsAtOnceThroughOneSession) {
  constexpr int kClients = 1000;
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ASSERT_GT(l.rlim_cur, static_cast<rlim_t>(kClients + 100)) << "too few descriptors allowed";

  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"app=" + origin.target()});
  ASSERT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);
  const int relay_sockets = OpenSockets(relay.process().pid());
  const int agent_sockets = OpenSockets(agent->pid());

  // Every request waits at the service until all of them are there: a thousand streams are open
  // on the session at the same time.
  origin.hold = true;
  const int before = origin.count();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(relay.public_port());
    ASSERT_GE(fd, 0) << i;
    const std::string req = "GET /slow?n=" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < 1200 && origin.count() - before < kClients; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(origin.count() - before, kClients);
  origin.hold = false;

  std::vector<std::string> answers(kClients);
  std::vector<bool> done(kClients, false);
  int left = kClients;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<int> which;
    for (int i = 0; i < kClients; ++i) {
      if (done[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[4096];
      const ssize_t n = ::recv(polls[k].fd, b, sizeof b, 0);
      if (n > 0) {
        answers[which[k]].append(b, static_cast<std::size_t>(n));
        continue;
      }
      done[which[k]] = true;
      --left;
      ::close(polls[k].fd);
    }
  }
  int ok = 0;
  for (int i = 0; i < kClients; ++i) {
    if (StatusOf(answers[i]) == 200 &&
        BodyOfResponse(answers[i]) == "GET /slow?n=" + std::to_string(i) + " body=") {
      ++ok;
    }
    if (!done[i]) ::close(fds[i]);
  }
  EXPECT_EQ(ok, kClients);

  // Nothing stays behind: the relay's public connections are closed, and once the streams the
  // relay kept idle for reuse have waited out their few seconds, so are the agent's connections
  // to the service behind them.
  int relay_now = 0, agent_now = 0;
  const auto swept_by = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < swept_by) {
    relay_now = OpenSockets(relay.process().pid());
    agent_now = OpenSockets(agent->pid());
    if (relay_now <= relay_sockets && agent_now <= agent_sockets) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(relay_now, relay_sockets);
  EXPECT_LE(agent_now, agent_sockets);
  const std::string tunnels = Get(relay.admin_port(), "127.0.0.1", "/api/tunnels");
  EXPECT_NE(tunnels.find("\"requests\":" + std::to_string(kClients + 1)), std::string::npos)
      << tunnels;
}

// A local service that takes no connection: a loopback listener whose accept queue is full, so
// that every further connect hangs (its SYN is dropped) until the dialler gives up.
class BlackHole {
 public:
  BlackHole() {
    fd_ = BindLoopback(SOCK_STREAM, &port_);
    ::listen(fd_, 0);
    for (int i = 0; i < 4; ++i) fill_.push_back(Connect());
  }
  ~BlackHole() {
    for (int fd : fill_) ::close(fd);
    ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a new connect is still pending after a while.
  bool Hangs() const {
    const int fd = Connect();
    pollfd p{fd, POLLOUT, 0};
    const bool pending = ::poll(&p, 1, 300) == 0;
    ::close(fd);
    return pending;
  }

 private:
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in a = LoopbackAddress(port_);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fill_;
};

// Requests for a service whose connects hang: the agent keeps at most 1024 dials in flight and
// resets the streams beyond them at once (the relay answers those with 502), logs that once, and
// serves again when the dials have given up.
TEST(TunnelTest, LocalDialsInFlightAreBounded) {
  constexpr int kDials = 1024, kExtra = 40, kRequests = kDials + kExtra;
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
  ASSERT_GT(l.rlim_cur, static_cast<rlim_t>(kRequests + 200)) << "too few descriptors allowed";
  BlackHole hole;
  ASSERT_TRUE(hole.Hangs());
  Origin origin;
  RelayProcess relay;
  auto agent = StartAgent(relay, {"hole=" + hole.target(), "app=" + origin.target()});
  ASSERT_EQ(StatusOf(Get(relay.public_port(), "app.localhost", "/")), 200);

  // The agent gives up a hanging connect after 10 s: everything answered before then was
  // refused at once.
  const auto start = std::chrono::steady_clock::now();
  const auto refusals_end = start + 9s;
  std::vector<int> fds;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = ConnectLoopback(relay.public_port());
    ASSERT_GE(fd, 0) << i;
    const std::string req = "GET /" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: hole.localhost\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  ASSERT_LT(std::chrono::steady_clock::now(), start + 6s) << "requests sent too slowly";
  std::vector<std::string> answers(kRequests);
  std::vector<bool> done(kRequests, false);
  int answered = 0;
  while (std::chrono::steady_clock::now() < refusals_end) {
    std::vector<pollfd> polls;
    std::vector<int> which;
    for (int i = 0; i < kRequests; ++i) {
      if (done[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[4096];
      const ssize_t n = ::recv(polls[k].fd, b, sizeof b, 0);
      if (n > 0) {
        answers[which[k]].append(b, static_cast<std::size_t>(n));
        continue;
      }
      done[which[k]] = true;
      ++answered;
    }
  }
  EXPECT_EQ(answered, kExtra);
  for (int i = 0; i < kRequests; ++i) {
    if (done[i]) {
      EXPECT_EQ(StatusOf(answers[i]), 502) << answers[i];
    }
  }
  const std::string refusal =
      "agent: 1024 local connections are being opened; resetting new streams until one completes";
  EXPECT_NE(agent->err().find(refusal), std::string::npos) << agent->err();
  EXPECT_EQ(agent->err().find(refusal), agent->err().rfind(refusal)) << "logged more than once";
  for (int fd : fds) ::close(fd);

  // Once the hanging connects have given up, the agent dials again.
  std::string r;
  for (int i = 0; i < 300 && StatusOf(r) != 200; ++i) {
    r = Get(relay.public_port(), "app.localhost", "/");
    if (StatusOf(r) != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusOf(r), 200) << r;
}

TEST(TunnelTest, AnAgentOnTheReferenceYamuxIsServed) {
  Origin origin;
  RelayProcess relay;
  auto run = [&](const std::string& token) {
    ProcessOptions o;
    o.program = ZOLMER_YAMUXPEER;
    o.args = {"-role",  "agent", "-connect", relay.control(),
              "-token", token,   "-route",   "app=" + origin.target()};
    return std::make_unique<Process>(o);
  };
  auto wrong = run("not-the-token");
  ASSERT_TRUE(wrong->WaitForStdout("\n", 10s)) << wrong->err();
  EXPECT_NE(wrong->out().find("\"error\":\"invalid token\""), std::string::npos) << wrong->out();

  auto agent = run(relay.token());
  ASSERT_TRUE(agent->WaitForStdout("\n", 10s)) << agent->err();
  EXPECT_NE(agent->out().find("\"names\":{\"app\":\"app\"}"), std::string::npos) << agent->out();
  EXPECT_EQ(agent->out().find("\"error\""), std::string::npos) << agent->out();
  const std::string got = Get(relay.public_port(), "app.localhost", "/from/go?x=1");
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_EQ(BodyOfResponse(got), "GET /from/go?x=1 body=");
  const std::string posted =
      Exchange(relay.public_port(),
               "POST /p HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 5\r\n"
               "Connection: close\r\n\r\nhello");
  EXPECT_EQ(BodyOfResponse(posted), "POST /p body=hello");
}

}  // namespace
}  // namespace zolmer::testing
