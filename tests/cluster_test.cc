// Two relays in one process over one route directory, each with its own public and internal
// listener on loopback, with the real agent and a real local service. The directory is the memory
// store or the PostgreSQL store (as several relay processes share it); workspaces and keys live in
// the memory store.

#include "relay/cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/memstore.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "http/testing.h"
#include "net/udp.h"
#include "relay/command.h"
#include "relay/hosted/authorizer.h"
#include "relay/relay.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"
#include "support/wait_until.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;
namespace routing = platform::routing;

constexpr char kToken[] = "cluster-token-0123456789abcdef0123456789";

// One relay of the cluster: its public handler, agent control and internal endpoint on one
// loopback port, and its TCP ingress on the given bind address.
class ClusterRelay {
 public:
  struct Options {
    std::string id;
    std::shared_ptr<account::MemStore> store;
    bool clustered = true;
    std::string tcp_ports;  // empty: no ingress
    std::string tcp_bind;
    std::shared_ptr<routing::Directory> directory;  // the store when empty
    std::chrono::nanoseconds lease_time = 20s;
  };
  // The server listens first, so that the relay's internal URL can name its port; requests reach
  // the relay's handler once both exist. The handler belongs to the server, so that its pooled
  // connections go before the server's I/O context.
  explicit ClusterRelay(Options o)
      : server_([handler = handler_](http::Request& r, http::ResponseWriter& w) {
          return (*handler)(r, w);
        }) {
    relay::ClusterConfig cluster;
    if (o.clustered) {
      cluster = {.directory = o.directory ? o.directory : o.store,
                 .relay_id = o.id,
                 .internal_url = "http://127.0.0.1:" + std::to_string(port()) + "/",
                 .token = kToken,
                 .lease_time = o.lease_time,
                 .renew_every = 500ms};
    }
    relay_.emplace(relay::RelayDeps{
        .base_domain = "localhost",
        .authorizer = relay::hosted::NewAccountAuthorizer(o.store),
        .account_guard = [this](std::string) -> net::Task<relay::GuardAnswer> {
          if (!workspaces_unreadable_) co_return relay::GuardAnswer{};
          co_return relay::GuardAnswer{
              true, "workspace configuration is temporarily unavailable; retry shortly", true};
        },
        .cluster = std::move(cluster),
    });
    *handler_ = relay::BehindProxyHandler(*relay_, "", "");
    handler_.reset();
    if (!o.tcp_ports.empty()) {
      auto stop = relay::StartClusterTCPIngress(*relay_, server_.io().get_executor(), o.tcp_ports,
                                                o.tcp_bind);
      if (!stop) throw std::runtime_error(stop.error().message());
      stop_ingress_ = *stop;
    }
  }
  // The agents are stopped by now (they are declared after their relays): their sessions end and
  // take their sockets along before the server's threads stop.
  ~ClusterRelay() {
    if (stop_ingress_) stop_ingress_();
    WaitUntil(
        [&] {
          return relay_->registry().tunnel_count() == 0 && relay_->registry().client_count() == 0;
        },
        10s);
  }

  int port() const { return server_.port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  relay::Relay& relay() { return *relay_; }
  // From now on every workspace reads as temporarily unavailable.
  void MakeWorkspacesUnreadable() { workspaces_unreadable_ = true; }

 private:
  // The relay outlives the server's threads.
  std::optional<relay::Relay> relay_;
  std::atomic<bool> workspaces_unreadable_{false};
  std::shared_ptr<http::Handler> handler_ = std::make_shared<http::Handler>();
  http::TestServer server_;
  std::function<void()> stop_ingress_;
};

// A local service that answers every request with the request head it saw.
HttpServer EchoHeads() {
  return HttpServer([](const HttpServer::Request& r) {
    return HttpServer::Response("200 OK", r.head, "Content-Type: text/plain\r\n");
  });
}

class ClusterTest : public ::testing::TestWithParam<std::string> {
 protected:
  ClusterTest() : store_(account::NewMemStore()) {
    acme_ = *store_->CreateAccount("owner@example.com", "acme", "pro");
    key_ = store_->IssueKey(acme_.id, "laptop", "agent", {})->raw;
    if (GetParam() == "PgStore") {
      auto pg = account::testing::NewTestStore();
      // Leases name their workspace, which the database must know.
      account::testing::InsertAccount(*pg, acme_.id);
      directory_ = pg;
    } else {
      directory_ = store_;
    }
  }

  std::unique_ptr<Process> Agent(const std::string& relay_url, std::vector<std::string> routes,
                                 bool wait = true) {
    ProcessOptions o;
    o.args = {"agent",      "-relay", relay_url,
              "-transport", "ws",     "-token",
              key_,         "-c",     dir_ / ("agent" + std::to_string(++agents_) + ".json")};
    for (const auto& r : routes) {
      o.args.push_back("-route");
      o.args.push_back(r);
    }
    o.env["XDG_CONFIG_HOME"] = dir_.path().string();
    auto p = std::make_unique<Process>(o);
    if (wait && !p->WaitForStderr("agent: connected", 20s)) {
      ADD_FAILURE() << "agent did not connect: " << p->err() << p->out();
    }
    return p;
  }

  // `zolmer tcp` or `zolmer udp` of a local port through the relay at relay_url, once connected.
  std::unique_ptr<Process> RawAgent(const std::string& kind, int local_port,
                                    const std::string& relay_url, bool wait = true) {
    ProcessOptions o;
    o.args = {kind, std::to_string(local_port), "--relay", relay_url, "--token", key_,
              "-c", dir_ / (kind + ".json")};
    o.env["XDG_CONFIG_HOME"] = dir_.path().string();
    auto p = std::make_unique<Process>(o);
    if (wait && !p->WaitForStderr("agent: connected", 20s)) {
      ADD_FAILURE() << "agent did not connect: " << p->err() << p->out();
    }
    return p;
  }

  std::optional<routing::Lease> LeaseOf(const std::string& name) {
    auto l = directory_->Lookup(name, base::Now());
    return l ? *l : std::nullopt;
  }

  // A lease held by a session elsewhere whose id sorts before every real one.
  routing::Lease Squatter(const std::string& name, const std::string& account_id = "") {
    return {.name = name,
            .relay_id = "relay-x",
            .internal_url = "http://127.0.0.1:1",
            .account_id = account_id,
            .session_id = std::string(32, '0'),
            .expires_at = base::Now() + 60s};
  }

  TempDir dir_;
  int agents_ = 0;
  std::shared_ptr<account::MemStore> store_;
  std::shared_ptr<routing::Directory> directory_;
  account::Account acme_;
  std::string key_;
};

TEST_P(ClusterTest, HTTPRequestHopsToTheOwningRelay) {
  HttpServer origin = EchoHeads();
  ClusterRelay a({.id = "relay-a", .store = store_, .directory = directory_});
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  auto agent = Agent(b.url(), {"api=" + std::to_string(origin.port())});
  ASSERT_TRUE(WaitUntil([&] { return LeaseOf("api-acme").has_value(); }));
  EXPECT_EQ(LeaseOf("api-acme")->relay_id, "relay-b");

  const std::string r = Get(a.port(), "api-acme.localhost", "/p/q?x=1");
  ASSERT_EQ(StatusOf(r), 200) << r;
  const std::string seen = BodyOfResponse(r);
  EXPECT_NE(seen.find("GET /p/q?x=1 HTTP/1.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: api-acme.localhost"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Zolmer-Relay-Hop: relay-a"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Zolmer-Cluster-Token"), std::string::npos) << seen;

  // A hop with the wrong token is refused by the holder.
  const std::string bad = Get(b.port(), "api-acme.localhost", "/",
                              "X-Zolmer-Relay-Hop: relay-a\r\nX-Zolmer-Cluster-Token: nope\r\n");
  EXPECT_EQ(StatusOf(bad), 403);
  EXPECT_EQ(BodyOfResponse(bad), "invalid relay hop\n");

  // Once the agent is gone its lease is released: A answers for itself and B, asked as a hop,
  // answers with its own offline response instead of hopping back.
  agent->Signal(SIGTERM);
  agent->Wait(10s);
  ASSERT_TRUE(WaitUntil([&] { return !LeaseOf("api-acme").has_value(); }));
  EXPECT_EQ(StatusOf(Get(a.port(), "api-acme.localhost", "/")), 503);
  const std::string hopped =
      Get(b.port(), "api-acme.localhost", "/",
          std::string("X-Zolmer-Relay-Hop: relay-a\r\nX-Zolmer-Cluster-Token: ") + kToken + "\r\n");
  EXPECT_EQ(StatusOf(hopped), 503);
  // The session's names go back to the workspace.
  EXPECT_TRUE(WaitUntil([&] { return store_->NamesForAccount(acme_.id).empty(); }));
}

TEST_P(ClusterTest, HolderGoneAnswers502) {
  ClusterRelay a({.id = "relay-a", .store = store_, .directory = directory_});
  // A lease whose relay does not answer.
  ASSERT_TRUE(directory_->Claim(Squatter("ghost-acme"), base::Now())->held);
  const std::string r = Get(a.port(), "ghost-acme.localhost", "/");
  EXPECT_EQ(StatusOf(r), 502) << r;
}

TEST_P(ClusterTest, TCPConnectionHopsOverWebSocket) {
  std::atomic<int> raw_requests{0};  // the agent also probes the service on its own
  HttpServer origin([&](const HttpServer::Request& r) {
    if (r.target == "/raw") ++raw_requests;
    return HttpServer::Response("200 OK", r.head, "Content-Type: text/plain\r\n");
  });
  const int port = FreePort();
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  // Both relays lease from the same range (read when a relay is made) and listen on every port
  // of it, each on its own loopback address.
  ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
  ClusterRelay a({.id = "relay-a",
                  .store = store_,
                  .tcp_ports = range,
                  .tcp_bind = "127.0.0.1",
                  .directory = directory_});
  ClusterRelay b({.id = "relay-b",
                  .store = store_,
                  .tcp_ports = range,
                  .tcp_bind = "127.0.0.2",
                  .directory = directory_});
  auto agent = RawAgent("tcp", origin.port(), b.url());
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitUntil([&] {
    auto l = directory_->LookupTCP(port, base::Now());
    return l && l->has_value() && (*l)->relay_id == "relay-b";
  }));

  // Raw bytes to A's ingress port reach B's agent and the local service.
  const std::string r = Exchange(port, "GET /raw HTTP/1.1\r\nHost: raw.test\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_NE(BodyOfResponse(r).find("GET /raw HTTP/1.1"), std::string::npos) << r;
  EXPECT_EQ(raw_requests.load(), 1);

  // Without the agent the port has no holder: A closes the connection.
  agent->Signal(SIGTERM);
  agent->Wait(10s);
  ASSERT_TRUE(WaitUntil([&] {
    auto l = directory_->LookupTCP(port, base::Now());
    return l && !l->has_value();
  }));
  EXPECT_EQ(StatusOf(Exchange(port, "GET /raw HTTP/1.1\r\nHost: raw.test\r\n\r\n")), 0);
  EXPECT_EQ(raw_requests.load(), 1);
}

// A directory with an outage of its reads and renewals on demand.
class FlakyDirectory final : public routing::Directory {
 public:
  explicit FlakyDirectory(std::shared_ptr<routing::Directory> s) : s_(std::move(s)) {}
  std::atomic<bool> down{false};

  base::Result<routing::LeaseClaim> Claim(const routing::Lease& l, base::Time now) override {
    return s_->Claim(l, now);
  }
  base::Result<routing::TCPLeaseClaim> ClaimTCP(const routing::TCPLease& l, int lo, int hi,
                                                base::Time now) override {
    return s_->ClaimTCP(l, lo, hi, now);
  }
  base::Result<std::optional<routing::Lease>> Lookup(std::string_view n, base::Time t) override {
    if (down) return base::Fail("directory: connection refused");
    return s_->Lookup(n, t);
  }
  base::Result<std::optional<routing::TCPLease>> LookupTCP(int p, base::Time t) override {
    if (down) return base::Fail("directory: connection refused");
    return s_->LookupTCP(p, t);
  }
  base::Result<void> Release(std::string_view n, std::string_view r, std::string_view s) override {
    return s_->Release(n, r, s);
  }
  base::Result<void> ReleaseTCP(int p, std::string_view r, std::string_view s) override {
    return s_->ReleaseTCP(p, r, s);
  }
  base::Result<bool> Renew(std::string_view n, std::string_view r, std::string_view s,
                           base::Time e) override {
    if (down) return base::Fail("directory: connection refused");
    return s_->Renew(n, r, s, e);
  }
  base::Result<bool> RenewTCP(int p, std::string_view r, std::string_view s,
                              base::Time e) override {
    if (down) return base::Fail("directory: connection refused");
    return s_->RenewTCP(p, r, s, e);
  }

 private:
  std::shared_ptr<routing::Directory> s_;
};

// While the directory cannot be read, a port whose lease this relay last renewed is still served
// here, until that lease would have run out.
TEST_P(ClusterTest, DirectoryOutageServesLocalTCPUntilTheLeaseRunsOut) {
  std::atomic<int> raw_requests{0};
  HttpServer origin([&](const HttpServer::Request& r) {
    if (r.target == "/raw") ++raw_requests;
    return HttpServer::Response("200 OK", r.head, "Content-Type: text/plain\r\n");
  });
  const int port = FreePort();
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
  auto directory = std::make_shared<FlakyDirectory>(directory_);
  ClusterRelay b({.id = "relay-b",
                  .store = store_,
                  .tcp_ports = range,
                  .tcp_bind = "127.0.0.1",
                  .directory = directory,
                  .lease_time = 5s});
  auto agent = RawAgent("tcp", origin.port(), b.url());
  ASSERT_FALSE(HasFailure());
  const std::string request = "GET /raw HTTP/1.1\r\nHost: raw.test\r\n\r\n";
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(Exchange(port, request)) == 200; }));

  directory->down = true;
  EXPECT_EQ(StatusOf(Exchange(port, request)), 200);
  // No renewal gets through: once the last lease this relay set has expired, the port is shut.
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(Exchange(port, request)) == 0; }, 20s));
  const int served = raw_requests.load();
  EXPECT_EQ(StatusOf(Exchange(port, request)), 0);
  EXPECT_EQ(raw_requests.load(), served);
}

TEST_P(ClusterTest, ALeaseTakenOverClosesTheStaleSession) {
  HttpServer origin = EchoHeads();
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  auto agent = Agent(b.url(), {"api=" + std::to_string(origin.port())});
  ASSERT_TRUE(WaitUntil([&] { return LeaseOf("api-acme").has_value(); }));

  // A session of the same workspace elsewhere, whose id sorts first, takes the name.
  ASSERT_TRUE(directory_->Claim(Squatter("api-acme", acme_.id), base::Now())->held);
  EXPECT_TRUE(agent->WaitForStderr("down", 10s)) << agent->err();
  EXPECT_EQ(LeaseOf("api-acme")->relay_id, "relay-x");
  // Once the stale session is gone the name is still claimed for the workspace: the newer
  // session serves it.
  ASSERT_TRUE(WaitUntil([&] { return b.relay().registry().client_count() == 0; }));
  EXPECT_EQ(store_->NamesForAccount(acme_.id), std::vector<std::string>{"api-acme"});
}

// A UDP service on loopback that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One datagram to 127.0.0.1:port and the first answer within a short while ("" when none).
std::string UdpExchange(int port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A UDP route's socket is opened on the relay that holds the port's lease, at the leased port.
TEST_P(ClusterTest, UDPRouteServedOnItsLeasedPort) {
  UdpEcho echo;
  const int port = FreePort();
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  auto agent = RawAgent("udp", echo.port(), b.url());
  ASSERT_FALSE(HasFailure());
  auto lease = directory_->LookupTCP(port, base::Now());
  ASSERT_TRUE(lease && lease->has_value());
  EXPECT_EQ((*lease)->relay_id, "relay-b");
  EXPECT_TRUE(WaitUntil([&] { return UdpExchange(port, "ping") == "ping"; }));
}

// A UDP route whose leased port cannot be opened here is not published: it neither turns into an
// HTTP route under its name nor keeps the port's lease or the name's claim.
TEST_P(ClusterTest, UDPRouteWithoutItsSocketIsNotPublished) {
  UdpEcho echo;
  const int port = FreePort();
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
  boost::asio::io_context io;
  auto taken = net::ListenUDP(io.get_executor(), ":" + std::to_string(port));
  ASSERT_TRUE(taken) << taken.error().message();
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  auto agent = RawAgent("udp", echo.port(), b.url(), false);
  // The relay ends the session it could not publish anything for.
  ASSERT_TRUE(agent->WaitForStderr("reconnecting", 20s)) << agent->err();
  agent->Signal(SIGKILL);
  agent->Wait(10s);
  EXPECT_TRUE(WaitUntil([&] {
    auto lease = directory_->LookupTCP(port, base::Now());
    return b.relay().registry().tunnel_count() == 0 && lease && !lease->has_value() &&
           store_->NamesForAccount(acme_.id).empty();
  }));
  (*taken)->Close();
}

// Losing the port is as final as losing the name: the session is closed.
TEST_P(ClusterTest, ATCPPortTakenOverClosesTheStaleSession) {
  HttpServer origin = EchoHeads();
  const int port = FreePort();
  const std::string range = std::to_string(port) + "-" + std::to_string(port);
  ::setenv("ZOLMER_TCP_PORTS", range.c_str(), 1);
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  auto agent = RawAgent("tcp", origin.port(), b.url());
  ASSERT_FALSE(HasFailure());
  std::optional<routing::TCPLease> held;
  ASSERT_TRUE(WaitUntil([&] {
    auto l = directory_->LookupTCP(port, base::Now());
    if (l && l->has_value()) held = **l;
    return held.has_value();
  }));

  // A session elsewhere, whose id sorts first, takes the port over for the same name; the name
  // lease itself stays with B.
  routing::TCPLease squat = *held;
  squat.relay_id = "relay-x";
  squat.internal_url = "http://127.0.0.1:1";
  squat.session_id = std::string(32, '0');
  squat.expires_at = base::Now() + 60s;
  ASSERT_TRUE(directory_->ClaimTCP(squat, port, port, base::Now())->held);
  EXPECT_TRUE(agent->WaitForStderr("down", 10s)) << agent->err();
  ASSERT_TRUE(WaitUntil([&] { return b.relay().registry().client_count() == 0; }));
  // The session that took the port serves the name: the workspace keeps its claim.
  EXPECT_EQ(store_->NamesForAccount(acme_.id), std::vector<std::string>{held->name});
  auto now = directory_->LookupTCP(port, base::Now());
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->relay_id, "relay-x");
  // The agent's next registration finds the port held by the workspace's other session: the
  // route is not published here, and the name stays claimed for that session.
  auto links_down = [&] {
    const std::string err = agent->err();
    int n = 0;
    for (auto at = err.find("; reconnecting"); at != std::string::npos;
         at = err.find("; reconnecting", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return links_down() >= 2; }, 20s)) << agent->err();
  EXPECT_EQ(store_->NamesForAccount(acme_.id), std::vector<std::string>{held->name});
}

TEST_P(ClusterTest, NamesOfSkippedRoutesAreReleasedAtOnce) {
  HttpServer origin = EchoHeads();
  ClusterRelay b({.id = "relay-b", .store = store_, .directory = directory_});
  // web's name lease is held by a relay that serves no workspace's session of ours.
  ASSERT_TRUE(directory_->Claim(Squatter("web-acme"), base::Now())->held);
  auto agent = Agent(
      b.url(), {"api=" + std::to_string(origin.port()), "web=" + std::to_string(origin.port())});
  EXPECT_TRUE(WaitUntil([&] {
    return store_->NamesForAccount(acme_.id) == std::vector<std::string>{"api-acme"};
  })) << ::testing::PrintToString(store_->NamesForAccount(acme_.id));
  // The published route works.
  EXPECT_EQ(StatusOf(Get(b.port(), "api-acme.localhost", "/")), 200);
}

TEST_P(ClusterTest, InternalTCPEndpointRefusals) {
  ClusterRelay a({.id = "relay-a", .store = store_, .directory = directory_});
  const std::string good =
      std::string("X-Zolmer-Relay-Hop: relay-b\r\nX-Zolmer-Cluster-Token: ") + kToken + "\r\n";
  auto request = [&](const std::string& method, const std::string& suffix,
                     const std::string& headers) {
    return Exchange(a.port(), method + " /__zolmer/internal/tcp/" + suffix +
                                  " HTTP/1.1\r\nHost: relay-a.internal\r\n" + headers +
                                  "Content-Length: 0\r\n\r\n");
  };
  struct Case {
    std::string method, suffix, headers;
    int status;
    std::string body;
  };
  const std::string hop403 = "invalid relay hop\n";
  const std::vector<Case> cases = {
      {"GET", "10001", "", 403, hop403},
      {"POST", "10001", good, 403, hop403},
      {"GET", "10001", "X-Zolmer-Relay-Hop: relay-b\r\n", 403, hop403},
      {"GET", "10001", "X-Zolmer-Relay-Hop: relay-b\r\nX-Zolmer-Cluster-Token: x\r\n", 403, hop403},
      {"GET", "10001",
       std::string("X-Zolmer-Relay-Hop: relay-a\r\nX-Zolmer-Cluster-Token: ") + kToken + "\r\n",
       403, hop403},
      {"GET", "080", good, 400, "invalid TCP port\n"},
      {"GET", "0", good, 400, "invalid TCP port\n"},
      {"GET", "65536", good, 400, "invalid TCP port\n"},
      {"GET", "80x", good, 400, "invalid TCP port\n"},
      {"GET", "+80", good, 400, "invalid TCP port\n"},
      {"GET", "10001", good, 404, "TCP route is not owned by this relay\n"},
  };
  for (const auto& c : cases) {
    const std::string r = request(c.method, c.suffix, c.headers);
    EXPECT_EQ(StatusOf(r), c.status) << c.method << " " << c.suffix << " " << c.headers << r;
    EXPECT_EQ(BodyOfResponse(r), c.body) << c.method << " " << c.suffix;
  }
}

// Hosted authorization as the agent sees it.
TEST_P(ClusterTest, AgentRefusals) {
  HttpServer origin = EchoHeads();
  ClusterRelay b({.id = "relay-b", .store = store_, .clustered = false, .directory = directory_});
  auto free_ws = *store_->CreateAccount("f@example.com", "bolt", "free");
  for (const char* n : {"a-bolt", "b-bolt", "c-bolt"})
    ASSERT_TRUE(store_->ClaimName(free_ws.id, n));
  key_ = store_->IssueKey(free_ws.id, "laptop", "agent", {})->raw;
  auto agent = Agent(b.url(), {"api=" + std::to_string(origin.port())}, false);
  EXPECT_EQ(agent->Wait(20s), 1);
  EXPECT_NE(
      agent->out().find(
          "tunnel limit reached \u2014 the free plan allows 3. Stop a tunnel or upgrade to Pro."),
      std::string::npos)
      << agent->out() << agent->err();

  // A workspace that cannot be read right now: the agent keeps trying.
  key_ = store_->IssueKey(acme_.id, "laptop", "agent", {})->raw;
  b.MakeWorkspacesUnreadable();
  auto waiting = Agent(b.url(), {"api=" + std::to_string(origin.port())}, false);
  EXPECT_TRUE(waiting->WaitForStderr("workspace configuration is temporarily unavailable", 20s))
      << waiting->err();
  EXPECT_TRUE(waiting->WaitForStderr("reconnecting", 5s)) << waiting->err();
  EXPECT_FALSE(waiting->Wait(100ms).has_value()) << waiting->out();
  // The refused session gave its claim back.
  EXPECT_TRUE(WaitUntil([&] { return store_->NamesForAccount(acme_.id).empty(); }));
}

// On one relay a newer session of the workspace takes a name over; the older session's end
// leaves the workspace's claim in place.
TEST_P(ClusterTest, StaleTeardownKeepsTheNewerSessionsClaim) {
  HttpServer origin = EchoHeads();
  ClusterRelay b({.id = "relay-b", .store = store_, .clustered = false, .directory = directory_});
  auto first = Agent(b.url(), {"api=" + std::to_string(origin.port())});
  auto second = Agent(b.url(), {"api=" + std::to_string(origin.port())});
  ASSERT_TRUE(WaitUntil([&] { return b.relay().registry().client_count() == 2; }));
  first->Signal(SIGKILL);
  first->Wait(10s);
  ASSERT_TRUE(WaitUntil([&] { return b.relay().registry().client_count() == 1; }));
  EXPECT_EQ(store_->NamesForAccount(acme_.id), std::vector<std::string>{"api-acme"});
  EXPECT_EQ(StatusOf(Get(b.port(), "api-acme.localhost", "/")), 200);
}

INSTANTIATE_TEST_SUITE_P(Directories, ClusterTest, ::testing::Values("MemStore", "PgStore"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolmer::testing
