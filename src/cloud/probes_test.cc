/*
 * Tests the probe handler through a real test server with raw HTTP requests, and the cluster
 * identity that a relay derives from its environment. A fake health store counts pings, records
 * their deadline and can fail or hold them on command, which lets the tests tell a refused probe
 * from one that reached the store. The handler behind the probes answers with a status of its own,
 * so a request that passed through is easy to recognise. The environment test sets process-wide
 * variables and removes them at its end.
 */
#include "cloud/probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "cloud/separated.h"
#include "http/testing.h"
#include "net/blocking.h"

namespace zolmer::cloud {
namespace {

using namespace std::chrono_literals;

// A store health check that answers as told; it can hold every ping until released.
class FakeHealth final : public account::HealthStore {
 public:
  // The count and deadline are recorded before the wait, so a test can see a ping that is still
  // held. The failure flag is read after the release, so the latest Set decides the result.
  base::Result<void> Ping(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    ++pings_;
    deadline_ = ctx.Deadline();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (fail_) return base::Fail("connection refused");
    return {};
  }
  void Set(bool fail, bool hold) {
    std::lock_guard lock(mu_);
    fail_ = fail;
    hold_ = hold;
    // Wakes held pings so that they look at hold_ again; without it they would sleep on after a
    // release.
    cv_.notify_all();
  }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  std::optional<base::Context::SteadyTime> deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
  bool hold_ = false;
  int pings_ = 0;
  std::optional<base::Context::SteadyTime> deadline_;
};

struct Answer {
  int status;
  std::string type;
  std::string body;
};

// Sends one request on a fresh connection and picks the reply apart by hand. "Connection: close"
// makes the server end the connection, which is what lets ReadToClose return.
Answer Ask(int port, const std::string& method, const std::string& target,
           const std::string& host = "tenant.example.com") {
  http::RawClient c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string raw = c.ReadToClose();
  Answer a{0, "", http::BodyOf(raw)};
  // In "HTTP/1.1 200 OK" the status takes the three characters from offset 9. A reply too short to
  // hold them leaves the status at 0, which matches no expectation.
  if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
  const auto at = raw.find("Content-Type: ");
  // 14 is the length of "Content-Type: ", so the value runs from there to the end of its line.
  if (at != std::string::npos) a.type = raw.substr(at + 14, raw.find("\r\n", at) - at - 14);
  return a;
}

http::Handler Next() {
  return [](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    // No probe answers with 299, so this status proves that the request reached the wrapped
    // handler.
    w.WriteHeader(299);
    (void)co_await w.Write("next " + r.path);
  };
}

// The flag is atomic because the test thread flips it while the server may be reading it.
Readiness Flag(std::shared_ptr<std::atomic<bool>> flag) {
  return [flag]() -> net::Task<bool> { co_return flag->load(); };
}

// The cases pin down exact matching: a query string does not hide "/readyz", but a trailing slash,
// a further segment or a capital letter sends the request on to the next handler.
TEST(OperationalHealth, ProbePathsOnAnyHostAndMethod) {
  auto health = std::make_shared<FakeHealth>();
  http::TestServer server(OperationalHealth({}, "relay", health, Next()));
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/livez", 200, "ok\n"},
      {"POST", "/livez", 200, "ok\n"},
      {"DELETE", "/startupz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"PUT", "/readyz?full=1", 200, "ready\n"},
      {"GET", "/readyz/", 299, "next /readyz/"},
      {"GET", "/livez/x", 299, "next /livez/x"},
      {"GET", "/Readyz", 299, "next /Readyz"},
      {"GET", "/healthz", 299, "next /healthz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = Ask(server.port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(a.type, "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(Ask(server.port(), "GET", "/livez", "example.com").status, 200);
  // The ping is bounded by the probe's limit.
  ASSERT_TRUE(health->deadline().has_value());
  // The deadline was set during an earlier request, so it cannot lie further off than the limit
  // counted from now.
  EXPECT_LE(*health->deadline(), std::chrono::steady_clock::now() + kReadinessPingLimit);
}

// Walks one server through ready, failed ping and draining, and a second one without a store
// through its two refusals. The first flag is shared by both servers, so it is cleared only after
// the checks on the first are done.
TEST(OperationalHealth, ReadinessAnswersInOrder) {
  auto health = std::make_shared<FakeHealth>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto second = std::make_shared<std::atomic<bool>>(true);
  http::TestServer server(
      OperationalHealth({Flag(first), Flag(second)}, "control", health, Next()));
  http::TestServer bare(OperationalHealth({Flag(first)}, "relay", nullptr, Next()));

  EXPECT_EQ(Ask(server.port(), "GET", "/readyz").body, "ready\n");
  health->Set(/*fail=*/true, /*hold=*/false);
  auto a = Ask(server.port(), "GET", "/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "control dependencies unavailable\n");
  EXPECT_EQ(a.type, "text/plain; charset=utf-8");
  // A readiness check that says no comes before the store: the store is not asked.
  const int pings = health->pings();
  // The store is still set to fail here, so the draining text also shows which of the two refusals
  // wins.
  second->store(false);
  EXPECT_EQ(Ask(server.port(), "GET", "/readyz").body, "control is draining\n");
  EXPECT_EQ(health->pings(), pings);
  // Liveness tests nothing.
  EXPECT_EQ(Ask(server.port(), "GET", "/livez").status, 200);

  EXPECT_EQ(Ask(bare.port(), "GET", "/readyz").body, "store health unavailable\n");
  // With neither a store nor a willing check, the draining answer comes first.
  first->store(false);
  EXPECT_EQ(Ask(bare.port(), "GET", "/readyz").body, "relay is draining\n");
}

TEST(OperationalHealth, AHangingPingNeverHoldsTheProbe) {
  auto health = std::make_shared<FakeHealth>();
  health->Set(false, /*hold=*/true);
  http::TestServer server(OperationalHealth({}, "relay", health, Next(),
                                            {.ping_limit = 100ms, .max_pending_pings = 2}));
  // The store still holds the ping when the probe answers.
  for (int i = 0; i < 4; ++i) {
    // The first two probes each start a ping and give up after 100ms. The other two find two pings
    // pending and are refused at once, with the same status and body.
    auto a = Ask(server.port(), "GET", "/readyz");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "relay dependencies unavailable\n");
  }
  // Pings still pending are not added to: the store was asked twice, not four times.
  for (int i = 0; i < 250 && health->pings() < 2; ++i) std::this_thread::sleep_for(20ms);
  // A ping is counted when a pool thread enters it, which may be later than the probe's answer,
  // hence the polling of up to 5 seconds before this check.
  EXPECT_EQ(health->pings(), 2);
  // The slots come free as the held pings return, not at the moment of release, so readiness is
  // polled until it recovers.
  health->Set(false, false);
  for (int i = 0; i < 100 && Ask(server.port(), "GET", "/readyz").status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Ask(server.port(), "GET", "/readyz").body, "ready\n");
}

TEST(SeparatedModes, DefaultInternalURL) {
  const struct {
    std::string addr, want;
  } cases[] = {
      {":8080", "http://relay-a:8080"},
      {"0.0.0.0:8080", "http://relay-a:8080"},
      {"127.0.0.2:9001", "http://relay-a:9001"},
      {"[::]:8080", "http://relay-a:8080"},
      {"8080", "http://relay-a8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultInternalURL("relay-a", c.addr), c.want) << c.addr;
  // An IPv6 literal needs brackets in a URL, or its colons would run into the port.
  EXPECT_EQ(DefaultInternalURL("::1", ":8080"), "http://[::1]:8080");
}

TEST(SeparatedModes, ClusterIdentityFromEnvironment) {
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last zero as the terminator, even for a name
  // that fills the rest.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Exactly 32 characters, the shortest token accepted; substr(1) below gives 31, which makes the
  // identity incomplete.
  const std::string token(32, 't');
  const struct {
    const char* id;
    const char* url;
    std::string token;
    std::string want_id, want_url;
    bool complete;
  } cases[] = {
      {" relay-a ", nullptr, token, "relay-a", "http://relay-a:8080", true},
      {nullptr, nullptr, token, host, std::string("http://") + host + ":8080", true},
      {"", " http://10.0.0.5:8080// ", token, host, "http://10.0.0.5:8080", true},
      {"relay-a", "http://relay-a.internal/", token.substr(1), "relay-a", "http://relay-a.internal",
       false},
      // The token is used as set: blanks count, they are not trimmed away.
      {"relay-a", nullptr, " " + token.substr(1), "relay-a", "http://relay-a:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_url);
    // A null entry removes the variable and an empty one sets it to nothing; the cases expect the
    // host name as the relay ID for both.
    c.id ? ::setenv("ZOLMER_RELAY_ID", c.id, 1) : ::unsetenv("ZOLMER_RELAY_ID");
    c.url ? ::setenv("ZOLMER_RELAY_INTERNAL_URL", c.url, 1)
          : ::unsetenv("ZOLMER_RELAY_INTERNAL_URL");
    ::setenv("ZOLMER_CLUSTER_TOKEN", c.token.c_str(), 1);
    const ClusterIdentity got = ClusterIdentityFromEnvironment("0.0.0.0:8080");
    EXPECT_EQ(got.relay_id, c.want_id);
    EXPECT_EQ(got.internal_url, c.want_url);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.Complete(true), c.complete);
    // Without a route directory no identity is complete, however good its token.
    EXPECT_FALSE(got.Complete(false));
  }
  ::unsetenv("ZOLMER_RELAY_ID");
  ::unsetenv("ZOLMER_RELAY_INTERNAL_URL");
  ::unsetenv("ZOLMER_CLUSTER_TOKEN");
}

}  // namespace
}  // namespace zolmer::cloud
