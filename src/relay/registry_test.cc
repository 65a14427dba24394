#include "relay/registry.h"

#include <gtest/gtest.h>

#include "mux/session.h"
#include "net/run.h"
#include "relay/fake_session_testing.h"
#include "relay/relay.h"

using namespace std::chrono_literals;

namespace zolmer::relay {
namespace {

using testing::FakeSession;

struct Fixture {
  explicit Fixture(RelayDeps deps = {}) : relay(WithClock(std::move(deps))) {}
  RelayDeps WithClock(RelayDeps deps) {
    deps.base_domain = "LocalHost";
    deps.now = [this] { return now; };
    return deps;
  }

  Clock::time_point now = Clock::time_point(std::chrono::seconds(1700000000));
  Relay relay;
  Registry& reg = relay.registry();

  std::shared_ptr<relay::Tunnel> MakeTunnel(std::shared_ptr<mux::Session> s,
                                            const std::string& route, bool tcp = false,
                                            int port = 0) {
    auto t = std::make_shared<relay::Tunnel>();
    t->session = std::move(s);
    t->route = route;
    t->public_name = route;
    t->tcp = tcp;
    t->pub_port = port;
    t->since = now;
    return t;
  }
};

TEST(RegistryTest, Subdomain) {
  struct Case {
    const char* host;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"app.localhost:8080", "localhost", "app"},
      {"APP.LocalHost", "localhost", "app"},
      {"localhost", "localhost", ""},
      {"a.b.localhost", "localhost", "a.b"},
      {".localhost", "localhost", ""},
      {"app.example.com", "localhost", ""},
      {"xlocalhost", "localhost", ""},
      {"a.b.c", "", "a"},
      {"127.0.0.1:8080", "", ""},
      {"[::1]:80", "", ""},
      {"localhost", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Subdomain(c.host, c.base), c.want) << c.host;
}

TEST(RegistryTest, ResolveByLabelThenTheOnlyTunnel) {
  Fixture f;
  EXPECT_EQ(f.reg.base(), "localhost");
  auto s = std::make_shared<FakeSession>();
  auto resolve = [&](const std::string& host) { return net::RunSync(f.reg.Resolve(host)); };
  EXPECT_EQ(resolve("app.localhost").name, "app");
  EXPECT_EQ(resolve("app.localhost").tunnel, nullptr);
  EXPECT_EQ(resolve("elsewhere.example").name, "");

  f.reg.Add("web", f.MakeTunnel(s, "web"));
  // A name under the base is never sent to another tunnel, even the only one.
  EXPECT_EQ(resolve("app.localhost").tunnel, nullptr);
  EXPECT_EQ(resolve("elsewhere.example").name, "web");
  EXPECT_NE(resolve("elsewhere.example").tunnel, nullptr);
  f.reg.Add("ssh", f.MakeTunnel(s, "ssh", true, 10001));
  EXPECT_EQ(resolve("elsewhere.example").tunnel, nullptr);  // two tunnels: no fallback
  EXPECT_EQ(resolve("ssh.localhost").name, "ssh");
  EXPECT_EQ(resolve("ssh.localhost").tunnel, nullptr);  // raw TCP tunnels take no HTTP
  EXPECT_NE(f.reg.TCPByPort(10001), nullptr);
}

// HTTP for an unrelated host never lands in a raw route, even when it is the only tunnel: that
// would hand arbitrary requests to an SSH or database port.
TEST(RegistryTest, TheOnlyTunnelFallbackSkipsRawRoutes) {
  auto resolve = [](Fixture& f, const std::string& host) {
    return net::RunSync(f.reg.Resolve(host));
  };
  for (const char* kind : {"tcp", "udp"}) {
    Fixture f;
    auto s = std::make_shared<FakeSession>();
    auto t = f.MakeTunnel(s, "db", std::string_view(kind) == "tcp", 10002);
    t->udp = std::string_view(kind) == "udp";
    f.reg.Add("db", t);
    const auto other = resolve(f, "elsewhere.example");
    EXPECT_EQ(other.name, "") << kind;
    EXPECT_EQ(other.tunnel, nullptr) << kind;
    const auto own = resolve(f, "db.localhost");
    EXPECT_EQ(own.name, "db") << kind;
    EXPECT_EQ(own.tunnel, nullptr) << kind;
  }
}

// Behind an authorizer of workspaces a host outside the base domain never falls to the only
// tunnel: it would hand a stranger's domain or a bare address to one workspace's service.
TEST(RegistryTest, NoOnlyTunnelFallbackWhenWorkspacesShareTheRelay) {
  class Workspaces final : public SharedToken {
   public:
    Workspaces() : SharedToken("") {}
    bool HostsWorkspaces() const override { return true; }
  };
  Fixture f({.authorizer = std::make_shared<Workspaces>()});
  f.reg.Add("web", f.MakeTunnel(std::make_shared<FakeSession>(), "web"));
  for (const char* host : {"elsewhere.example", "192.0.2.7", "localhost"}) {
    const auto got = net::RunSync(f.reg.Resolve(host));
    EXPECT_EQ(got.name, "") << host;
    EXPECT_EQ(got.tunnel, nullptr) << host;
  }
  EXPECT_NE(net::RunSync(f.reg.Resolve("web.localhost")).tunnel, nullptr);
}

TEST(RegistryTest, TakeOverAndTeardownKeepTheNewestHolder) {
  Fixture f;
  auto old_session = std::make_shared<FakeSession>();
  auto new_session = std::make_shared<FakeSession>();
  auto first = f.MakeTunnel(old_session, "app");
  first->remote = "old";
  EXPECT_EQ(f.reg.Add("app", first), nullptr);
  auto displaced = f.reg.Add("app", f.MakeTunnel(new_session, "app"));
  ASSERT_NE(displaced, nullptr);
  EXPECT_EQ(displaced->remote, "old");
  // The displaced session's teardown leaves the name to the new holder.
  f.reg.Remove("app", old_session.get());
  EXPECT_EQ(f.reg.Lookup("app")->session, new_session);
  f.reg.Remove("app", new_session.get());
  EXPECT_EQ(f.reg.Lookup("app"), nullptr);
  // A holder whose session already ended is not reported as displaced.
  old_session->closed = true;
  f.reg.Add("app", f.MakeTunnel(old_session, "app"));
  EXPECT_EQ(f.reg.Add("app", f.MakeTunnel(new_session, "app")), nullptr);
}

TEST(RegistryTest, CapacityReservations) {
  Fixture f({.admission = {.max_agents = 2, .max_tunnels = 5, .max_inflight = 1}});
  auto a = f.reg.ReserveCapacity(3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(f.reg.ReserveCapacity(3), nullptr);  // 3 + 3 > 5
  auto b = f.reg.ReserveCapacity(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(f.reg.ReserveCapacity(0), nullptr);  // two agents pending
  a->Release();
  a->Release();  // a second release gives nothing back twice
  auto c = f.reg.ReserveCapacity(3);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(f.reg.ReserveCapacity(0), nullptr);
  // In-flight slots.
  auto slot = f.relay.AcquireIngress();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(f.relay.AcquireIngress().has_value());
  (*slot)();
  EXPECT_TRUE(f.relay.AcquireIngress().has_value());
}

TEST(RegistryTest, RecentlySeenLastsThirtyMinutes) {
  Fixture f;
  auto s = std::make_shared<FakeSession>();
  f.reg.Add("app", f.MakeTunnel(s, "app"));
  f.reg.Remove("app", s.get());
  f.now += 29min;
  EXPECT_TRUE(f.reg.RecentlySeen("app"));
  f.now += 1min;
  EXPECT_FALSE(f.reg.RecentlySeen("app"));
  EXPECT_FALSE(f.reg.RecentlySeen("never"));
}

// A request for a raw route's name is no request of that route: nothing waits for its agent.
TEST(RegistryTest, OnlyHTTPRoutesAreRecentlySeen) {
  Fixture f;
  auto s = std::make_shared<FakeSession>();
  auto udp = f.MakeTunnel(s, "dns");
  udp->udp = true;
  f.reg.Add("ssh", f.MakeTunnel(s, "ssh", true, 10001));
  f.reg.Add("dns", udp);
  f.reg.Add("web", f.MakeTunnel(s, "web"));
  EXPECT_FALSE(f.reg.RecentlySeen("ssh"));
  EXPECT_FALSE(f.reg.RecentlySeen("dns"));
  EXPECT_TRUE(f.reg.RecentlySeen("web"));
}

// Agents pick their names: each agent that comes and goes under new ones must not leave them all
// behind for good.
TEST(RegistryTest, NamesSeenLongAgoAreForgotten) {
  Fixture f;
  auto s = std::make_shared<FakeSession>();
  for (int i = 0; i < 100; ++i) {
    const std::string name = "app" + std::to_string(i);
    f.reg.Add(name, f.MakeTunnel(s, name));
    f.reg.Remove(name, s.get());
    f.now += 1h;
  }
  EXPECT_EQ(f.reg.seen_count(), 1u);
  // A name still recent when others are forgotten keeps its queue open.
  f.reg.Add("recent", f.MakeTunnel(s, "recent"));
  f.reg.Remove("recent", s.get());
  f.now += 29min;
  f.reg.Add("next", f.MakeTunnel(s, "next"));
  EXPECT_TRUE(f.reg.RecentlySeen("recent"));
  EXPECT_FALSE(f.reg.RecentlySeen("app99"));
  EXPECT_EQ(f.reg.seen_count(), 2u);
}

TEST(RegistryTest, ViewsAndMeters) {
  Fixture f;
  auto s = std::make_shared<FakeSession>();
  auto a = f.MakeTunnel(s, "a");
  a->account_id = "ws1";
  f.reg.Add("b", f.MakeTunnel(s, "b"));
  f.reg.Add("a", a);
  a->requests = 3;
  a->healthy = 1;
  a->got_heartbeat = 1;
  const auto stats = f.reg.StatsFor({"b", "a", "zz", "a"});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].name, "a");
  EXPECT_EQ(stats[1].name, "a");
  EXPECT_EQ(stats[2].name, "b");
  EXPECT_EQ(stats[0].requests, 3u);
  EXPECT_EQ(stats[0].healthy, std::optional<bool>(true));
  EXPECT_FALSE(stats[2].healthy.has_value());
  EXPECT_FALSE(stats[2].last_activity.has_value());

  const auto list = f.reg.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");

  EXPECT_EQ(f.reg.AcctMeter(""), nullptr);
  f.reg.AcctMeter("ws1")->fetch_add(100);
  f.reg.AcctMeter("ws2");
  EXPECT_EQ(f.reg.FlushUsage(), (std::map<std::string, std::uint64_t>{{"ws1", 100}}));
  EXPECT_TRUE(f.reg.FlushUsage().empty());

  Client c1{.account_id = "ws1", .since = f.now + 2s};
  Client c2{.account_id = "ws1", .since = f.now};
  Client other{.account_id = "ws9"};
  EXPECT_EQ(f.reg.AddClient(c1), "c1");
  EXPECT_EQ(f.reg.AddClient(c2), "c2");
  f.reg.AddClient(other);
  const auto clients = f.reg.ClientsFor("ws1");
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].id, "c2");  // oldest first
  f.reg.RemoveClient("c2");
  EXPECT_EQ(f.reg.AddClient(c2), "c4");  // ids are never reused
}

TEST(RegistryTest, AdmissionAndHintsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 10000}, {"x", 10000}, {"1000001", 10000}, {"1000000", 1000000}, {"7", 7}};
  for (const auto& c : cases) {
    ::setenv("ZOLMER_RELAY_MAX_AGENTS", c.value, 1);
    EXPECT_EQ(AdmissionFromEnvironment().max_agents, c.want) << c.value;
  }
  ::unsetenv("ZOLMER_RELAY_MAX_AGENTS");
  ::setenv("ZOLMER_RELAY_HINTS", " r1 r2,r1;r3\t", 1);
  EXPECT_EQ(ConfiguredRelayHints(), (std::vector<std::string>{"r1", "r2", "r3"}));
  ::unsetenv("ZOLMER_RELAY_HINTS");
  EXPECT_TRUE(ConfiguredRelayHints().empty());
}

}  // namespace
}  // namespace zolmer::relay
