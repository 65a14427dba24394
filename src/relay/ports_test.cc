// Raw UDP routes on a relay in this process (with a clock the test moves), the real agent
// executable, and a local UDP echo service that records where each datagram came from.
// Before them, what a raw route's serving task logs of its agent's text.

#include "relay/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "mux/session.h"
#include "net/io_pool.h"
#include "net/testing.h"
#include "relay/hooks.h"
#include "relay/relay.h"
#include "relay/session.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::relay {
namespace {

namespace asio = boost::asio;

// A UDP socket bound to a free port of the IPv6 loopback.
int BindLoopback6(int* port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("bind: IPv6 loopback");
  }
  *port = ntohs(a.sin6_port);
  return fd;
}

// A datagram longer than a frame carries (proto::kMaxDatagram, all IPv4 allows), which IPv6 can.
const std::string kOverlong(65520, 'x');

// Echoes datagrams and records the source port of each, and the largest size. On the IPv6
// loopback it answers "overlong" with kOverlong.
class UdpEcho {
 public:
  explicit UdpEcho(bool ipv6 = false)
      : fd_(ipv6 ? BindLoopback6(&port_) : testing::BindLoopback(SOCK_DGRAM, &port_)) {
    thread_ = std::thread([this] {
      std::vector<char> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard lock(mu_);
          sources_.push_back(from.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));
          largest_ = std::max(largest_, static_cast<std::size_t>(n));
        }
        std::string_view reply(b.data(), static_cast<std::size_t>(n));
        if (reply == "overlong") reply = kOverlong;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int LastSource() {
    std::lock_guard lock(mu_);
    return sources_.empty() ? 0 : sources_.back();
  }
  std::size_t Largest() {
    std::lock_guard lock(mu_);
    return largest_;
  }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> sources_;
  std::size_t largest_ = 0;
  std::thread thread_;
};

// An unbound UDP socket on the IPv6 loopback.
int Loopback6Socket() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket: AF_INET6");
  return fd;
}

// One client of the public port, over IPv4 or IPv6: sends a datagram and waits for its echo.
class Client {
 public:
  explicit Client(int port, bool ipv6 = false)
      : fd_(ipv6 ? Loopback6Socket() : testing::BindLoopback(SOCK_DGRAM)),
        port_(port),
        ipv6_(ipv6) {}
  ~Client() { ::close(fd_); }
  void Send(const std::string& data) {
    if (ipv6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port_));
      a.sin6_addr = in6addr_loopback;
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return;
    }
    sockaddr_in a = testing::LoopbackAddress(port_);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string RoundTrip(const std::string& data) {
    Send(data);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char b[2048];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_, port_;
  bool ipv6_;
};

// A route's target is whatever its agent sent: in the relay's log it cannot start a line of its
// own.
TEST(RawRouteLogTest, TheAgentsTargetCannotForgeALogLine) {
  std::mutex mu;
  std::string log;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log.append(line);
  });
  {
    asio::io_context io;
    Relay relay({});
    auto raw = std::make_shared<RawPort>();
    raw->strand = asio::make_strand(io.get_executor());
    auto ln = net::ListenTCP(raw->strand, "127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    raw->ln = std::move(*ln);
    auto t = std::make_shared<Tunnel>();
    t->route = "ssh";
    t->target = "127.0.0.1:22\n2026/01/01 00:00:00 relay: forged";
    t->tcp = true;
    asio::co_spawn(raw->strand, ServeTCP(relay, t, raw), asio::detached);
    raw->Close();  // after the task has started, on the same strand
    io.run();
  }
  base::SetLogSink(nullptr);
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 relay: forged"), std::string::npos) << log;
  EXPECT_NE(log.find("-> \"127.0.0.1:22\\n2026/01/01 00:00:00 relay: forged\""), std::string::npos)
      << log;
}

// The loop holds the listener: it may resume after the fixture has let go of it, when the pool's
// teardown completes the session it was serving.
net::Task<void> AcceptAgents(Relay& relay, std::shared_ptr<net::Listener> l) {
  while (true) {
    auto conn = co_await l->Accept();
    if (!conn) co_return;
    const std::string remote = (*conn)->RemoteAddress();
    auto session = mux::Session::Server(co_await asio::this_coro::executor, std::move(*conn));
    if (session) co_await Register(relay, *session, remote);
  }
}

// A relay in this process serving agents on a plain control port. The relay outlives every task
// of its I/O threads: they are stopped and their work dropped before it goes.
class InProcessRelay {
 public:
  InProcessRelay(std::function<Clock::time_point()> now, std::chrono::nanoseconds udp_sweep_every)
      : relay_({.base_domain = "localhost",
                .now = std::move(now),
                .udp_sweep_every = udp_sweep_every,
                .authorizer = std::make_shared<SharedToken>("udp-token"),
                .executors = [this] { return pool_->Next(); }}),
        pool_(std::make_unique<net::IoPool>(2)) {
    auto control = net::ListenTCP(pool_->Next(), "127.0.0.1:0");
    if (!control) throw std::runtime_error(control.error().message());
    control_ = std::move(*control);
    asio::co_spawn(pool_->Next(), AcceptAgents(relay_, control_), asio::detached);
    runner_ = std::thread([this] { pool_->Run(); });
  }
  ~InProcessRelay() {
    control_->Close();
    pool_->Stop();
    runner_.join();
    control_.reset();
    pool_.reset();
  }
  std::string control() const { return control_->Address(); }

 private:
  Relay relay_;
  std::unique_ptr<net::IoPool> pool_;
  std::shared_ptr<net::Listener> control_;
  std::thread runner_;
};

// The relay (its clock skewed by skew_s), the agent executable publishing one UDP route to the
// echo service (on the IPv6 loopback when ipv6_service), and the route's public port.
class PublishedUdpRoute {
 public:
  explicit PublishedUdpRoute(const std::atomic<std::int64_t>& skew_s, bool ipv6_service = false)
      : echo_(ipv6_service) {
    const int base = net::PortRangeStart();
    const std::string range = std::to_string(base) + "-" + std::to_string(base + 4);
    ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
    relay_ = std::make_unique<InProcessRelay>(
        [&skew_s] { return Clock::now() + std::chrono::seconds(skew_s.load()); }, 100ms);
    ::unsetenv("ZOLMER_TCP_PORTS");  // read when the relay was made

    testing::TempDir::Write(
        home_.path() / "zolmer/config.json",
        "{\"relay\":\"" + relay_->control() + "\",\"transport\":\"tcp\",\"token\":\"udp-token\"}");
    testing::ProcessOptions o;
    const std::string port = std::to_string(echo_.port());
    o.args = {"udp", ipv6_service ? "[::1]:" + port : port};
    o.env = {{"XDG_CONFIG_HOME", home_.path().string()}};
    agent_ = std::make_unique<testing::Process>(o);
    if (!agent_->WaitForStdout("  ->  ", 20s)) {
      throw std::runtime_error("agent did not come up: " + agent_->out() + agent_->err());
    }
    const std::string out = agent_->out();  // raw ports are announced as tcp://HOST:PORT
    port_ = std::atoi(out.c_str() + out.find(':', out.find("tcp://") + 6) + 1);
    if (port_ < base) throw std::runtime_error("no public port announced: " + out);
  }

  int port() const { return port_; }
  UdpEcho& echo() { return echo_; }

 private:
  UdpEcho echo_;
  std::unique_ptr<InProcessRelay> relay_;
  testing::TempDir home_;
  std::unique_ptr<testing::Process> agent_;
  int port_ = 0;
};

TEST(UdpRouteTest, AClientIdlePastItsTimeIsSweptAndAnActiveOneKept) {
  std::atomic<std::int64_t> skew_s{0};
  PublishedUdpRoute route(skew_s);
  UdpEcho& echo = route.echo();
  const int port = route.port();

  Client idle(port), active(port);
  ASSERT_EQ(idle.RoundTrip("one"), "one");
  const int idle_source = echo.LastSource();
  ASSERT_EQ(active.RoundTrip("two"), "two");
  const int active_source = echo.LastSource();
  EXPECT_NE(idle_source, active_source);  // one agent socket per public client
  ASSERT_EQ(idle.RoundTrip("again"), "again");
  EXPECT_EQ(echo.LastSource(), idle_source);

  // The clock moves on in two steps, so that no sweep (one every 100 ms here) can fall between
  // a step and the active client's answer to it: at 60 s no client is idle long enough, and the
  // active one speaks up; at 100 s only the idle client is past its time, and several sweeps
  // pass.
  skew_s = 60;
  ASSERT_EQ(active.RoundTrip("still here"), "still here");
  skew_s = 100;
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(active.RoundTrip("kept"), "kept");
  EXPECT_EQ(echo.LastSource(), active_source);
  // The swept client is a new client to the agent: a new local socket carries it.
  ASSERT_EQ(idle.RoundTrip("back"), "back");
  EXPECT_NE(echo.LastSource(), idle_source);
}

// A datagram frame carries at most proto::kMaxDatagram bytes, which is all IPv4 allows; an IPv6
// client may send a little more. Such a datagram is dropped, not passed on cut short.
TEST(UdpRouteTest, ADatagramLongerThanAFrameIsDroppedWhole) {
  std::atomic<std::int64_t> skew_s{0};
  PublishedUdpRoute route(skew_s);
  Client client(route.port(), /*ipv6=*/true);
  ASSERT_EQ(client.RoundTrip("first"), "first");
  client.Send(kOverlong);
  EXPECT_EQ(client.RoundTrip("after"), "after");
  EXPECT_EQ(route.echo().Largest(), 5u);
}

// The same on the way back: an answer of the local service too long for a frame is dropped by
// the agent, and what the service sends next still arrives.
TEST(UdpRouteTest, AnAnswerLongerThanAFrameIsDroppedWhole) {
  std::atomic<std::int64_t> skew_s{0};
  PublishedUdpRoute route(skew_s, /*ipv6_service=*/true);
  Client client(route.port(), /*ipv6=*/true);
  ASSERT_EQ(client.RoundTrip("first"), "first");
  client.Send("overlong");
  // A cut answer would arrive first and be taken for this one's echo.
  EXPECT_EQ(client.RoundTrip("after"), "after");
}

}  // namespace
}  // namespace zolmer::relay
