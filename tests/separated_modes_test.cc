// The separated hosted modes as processes over one PostgreSQL database: `zolmer control` and
// `zolmer relay-cloud` replicas with the real agent and a local origin, talked to over loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "account/migrations.h"
#include "account/pgstore_testing.h"
#include "account/rules.h"
#include "base/context.h"
#include "support/http_server.h"
#include "support/pg_server.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"
#include "support/wait_until.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr char kClusterToken[] = "cluster-token-0123456789abcdef0123456789";

// One raw exchange with ip:port: the request as given, the response until the peer closes or
// the response is complete (a Content-Length or a closed connection).
std::string ExchangeAt(const std::string& ip, int port, const std::string& request,
                       std::chrono::milliseconds limit = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    const auto head_end = out.find("\r\n\r\n");
    const std::string length = HeaderOf(out, "Content-Length");
    if (head_end != std::string::npos && !length.empty() &&
        out.size() >= head_end + 4 + std::stoul(length)) {
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string GetAt(const std::string& ip, int port, const std::string& host,
                  const std::string& target, const std::string& method = "GET") {
  return ExchangeAt(ip, port,
                    method + " " + target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Everything the process wrote, for failure messages and log lines.
std::string Output(Process& p) { return p.out() + p.err(); }

class SeparatedModes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = PgTestDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    auto store = account::testing::OpenTestStore(url_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    auto acme = store_->CreateAccount("owner@acme.test", "acme", "pro");
    ASSERT_TRUE(acme.has_value()) << acme.error().message();
    auto key = store_->IssueKey(acme->id, "laptop", "agent", {});
    ASSERT_TRUE(key.has_value()) << key.error().message();
    key_ = key->raw;
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  // The environment of a hosted process over the test database.
  Env Hosted(Env extra = {}) const {
    const int tcp = FreePort();
    Env env{{"DATABASE_URL", url_},
            {"ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys)},
            {"ZOLMER_ALLOW_EPHEMERAL", std::nullopt},
            {"ZOLMER_RELAY_INTERNAL_URL", std::nullopt},
            {"ZOLMER_CLUSTER_TOKEN", kClusterToken},
            {"ZOLMER_TCP_PORTS", std::to_string(tcp) + "-" + std::to_string(tcp)},
            {"ZOLMER_TCP_BIND", "127.0.0.1"},
            {"ZOLMER_DOMAIN", std::nullopt},
            {"ZOLMER_DEV_SEED", std::nullopt},
            {"ZOLMER_METRICS_TOKEN", std::nullopt},
            {"OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt},
            {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // A process of a hosted mode, once its listener answers: the start-up line comes just before
  // the listener opens.
  std::unique_ptr<Process> Start(std::vector<std::string> args, Env env,
                                 const std::string& ready_line) {
    const std::string addr = args[2];
    auto p = std::make_unique<Process>(ProcessOptions{.args = std::move(args), .env = env});
    if (!p->WaitForStdout(ready_line, 60s)) {
      ADD_FAILURE() << "no \"" << ready_line << "\": " << Output(*p);
      return p;
    }
    const auto colon = addr.rfind(':');
    const std::string ip = addr.substr(0, colon);
    const int port = std::stoi(addr.substr(colon + 1));
    if (!WaitUntil([&] { return StatusOf(GetAt(ip, port, "x", "/livez")) == 200; })) {
      ADD_FAILURE() << "no answer on " << addr << ": " << Output(*p);
    }
    return p;
  }

  // A replica on ip:port with its own TCP ingress port on the same address.
  std::unique_ptr<Process> Replica(const std::string& ip, int port, int tcp_port, Env extra = {}) {
    Env env =
        Hosted({{"ZOLMER_RELAY_ID", ip},
                {"ZOLMER_TCP_PORTS", std::to_string(tcp_port) + "-" + std::to_string(tcp_port)},
                {"ZOLMER_TCP_BIND", ip}});
    for (auto& [k, v] : extra) env[k] = v;
    return Start({"relay-cloud", "-addr", ip + ":" + std::to_string(port)}, env,
                 "relay-cloud: listening on");
  }

  std::unique_ptr<Process> Agent(const std::vector<std::string>& args) {
    ProcessOptions o{.args = args};
    o.args.insert(o.args.end(),
                  {"-token", key_, "-c", dir_ / ("agent" + std::to_string(++agents_) + ".json")});
    o.env["XDG_CONFIG_HOME"] = dir_.path().string();
    auto p = std::make_unique<Process>(o);
    if (!p->WaitForStderr("agent: connected", 30s)) {
      ADD_FAILURE() << "agent did not connect: " << p->err() << p->out();
    }
    return p;
  }

  TempDir dir_;
  int agents_ = 0;
  std::string url_;
  std::shared_ptr<account::PgStore> store_;
  std::string key_;
};

TEST_F(SeparatedModes, FatalStartLines) {
  // Each line as logged: the process logger hides every "zolmer_" word of eight or more
  // characters, which takes the variable names out of these lines, so the parts around them
  // are compared.
  const std::vector<std::string> required = {": DATABASE_URL is required (set ",
                                             "=true only for local development)"};
  const std::vector<std::string> cluster = {
      "relay-cloud: PostgreSQL route directory, relay identity, internal URL, and a 32+ "
      "character ",
      " are required"};
  const struct {
    std::string mode;
    Env env;
    std::vector<std::string> parts;
  } cases[] = {
      {"control", {{"DATABASE_URL", std::nullopt}}, {"control" + required[0], required[1]}},
      {"relay-cloud", {{"DATABASE_URL", std::nullopt}}, {"relay-cloud" + required[0], required[1]}},
      {"relay-cloud",
       {{"ZOLMER_ALLOW_EPHEMERAL", "yes"}, {"DATABASE_URL", ""}},
       {"relay-cloud" + required[0], required[1]}},
      {"relay-cloud",
       {{"ZOLMER_CLUSTER_TOKEN", std::string(kClusterToken).substr(0, 31)}},
       cluster},
      {"relay-cloud",
       {{"ZOLMER_RELAY_ID", "relay-a"}, {"ZOLMER_CLUSTER_TOKEN", std::nullopt}},
       cluster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.parts[0]);
    auto r = testing::Run({.args = {c.mode, "-addr", "127.0.0.1:" + std::to_string(FreePort())},
                           .env = Hosted(c.env)},
                          60s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto at = r.out.find(c.parts[0]);
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out << r.err;
      continue;
    }
    const auto end = r.out.find('\n', at);
    EXPECT_NE(r.out.substr(at, end - at).find(c.parts[1]), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("listening on"), std::string::npos) << r.out << r.err;
  }
  // A listen address already taken: serving fails at once.
  int taken = 0;
  const int held = BindLoopback(SOCK_STREAM, &taken);
  ASSERT_EQ(::listen(held, 1), 0);
  for (const auto& [mode, line] : {std::pair<std::string, std::string>{"control", "cloud: serve: "},
                                   {"relay-cloud", "relay-cloud: serve: "}}) {
    auto r = testing::Run(
        {.args = {mode, "-addr", "127.0.0.1:" + std::to_string(taken)}, .env = Hosted()}, 60s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
  }
  ::close(held);

  auto bad = RunZolmer({"relay-cloud", "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("relay listen address behind the TLS proxy"), std::string::npos);
  bad = RunZolmer({"control", "-addr"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("relay URL shown to agents"), std::string::npos);
}

// With ZOLMER_ALLOW_EPHEMERAL in any case the modes run on a memory store of their own; a
// replica with a short token then runs alone.
TEST_F(SeparatedModes, EphemeralOverrides) {
  const int control_port = FreePort();
  auto control = Start({"control", "-addr", "127.0.0.1:" + std::to_string(control_port)},
                       Hosted({{"DATABASE_URL", std::nullopt}, {"ZOLMER_ALLOW_EPHEMERAL", "True"}}),
                       "control: listening on 127.0.0.1:");
  const int relay_port = FreePort();
  auto relay = Start({"relay-cloud", "-addr", "127.0.0.1:" + std::to_string(relay_port)},
                     Hosted({{"ZOLMER_ALLOW_EPHEMERAL", "TRUE"},
                             {"ZOLMER_CLUSTER_TOKEN", std::string(kClusterToken).substr(0, 31)}}),
                     "relay-cloud: listening on 127.0.0.1:");
  EXPECT_NE(Output(*control).find("cloud: no DATABASE_URL"), std::string::npos) << Output(*control);
  EXPECT_NE(Output(*relay).find("cloud: connected to Postgres"), std::string::npos);
  EXPECT_EQ(Output(*relay).find("clustered TCP ingress listening"), std::string::npos)
      << Output(*relay);
  for (int port : {control_port, relay_port}) {
    EXPECT_EQ(BodyOfResponse(GetAt("127.0.0.1", port, "x", "/readyz")), "ready\n");
  }
  control->Signal(SIGTERM);
  relay->Signal(SIGINT);
  EXPECT_EQ(control->Wait(30s), 0) << Output(*control);
  EXPECT_EQ(relay->Wait(60s), 0) << Output(*relay);
}

// Two replicas and the control plane over one database: probes, relay-to-relay hops over HTTP
// and TCP between replicas that know each other only by their addresses, and draining.
TEST_F(SeparatedModes, ReplicasHopDrainAndExit) {
  HttpServer origin([](const HttpServer::Request& r) {
    return HttpServer::Response("200 OK", "origin saw " + r.method + " " + r.target,
                                "Content-Type: text/plain\r\n");
  });
  const int port = FreePort();
  const int tcp_port = FreePort();
  const int control_port = FreePort();
  auto control = Start({"control", "-addr", "127.0.0.1:" + std::to_string(control_port)}, Hosted(),
                       "control: listening on 127.0.0.1:");
  // A meters the tunnel's bytes; with an hour between ticks only its last tick at exit can move
  // them into the ledger.
  auto a = Replica("127.0.0.2", port, tcp_port, {{"ZOLMER_USAGE_FLUSH_INTERVAL", "1h"}});
  auto b = Replica("127.0.0.3", port, tcp_port);
  ASSERT_FALSE(HasFailure());

  // The probe table, on any host and for any method; the readiness path with a slash added is
  // not a probe.
  struct Probe {
    std::string ip;
    int port;
    std::string method, path;
    int status;
    std::string body;
  };
  const Probe probes[] = {
      {"127.0.0.3", port, "GET", "/livez", 200, "ok\n"},
      {"127.0.0.3", port, "POST", "/startupz", 200, "ok\n"},
      {"127.0.0.3", port, "HEAD", "/readyz", 200, ""},
      {"127.0.0.3", port, "GET", "/readyz", 200, "ready\n"},
      {"127.0.0.1", control_port, "GET", "/livez", 200, "ok\n"},
      {"127.0.0.1", control_port, "GET", "/startupz", 200, "ok\n"},
      {"127.0.0.1", control_port, "PUT", "/readyz", 200, "ready\n"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.ip + " " + p.method + " " + p.path);
    const std::string r = GetAt(p.ip, p.port, "web-acme.localhost", p.path, p.method);
    EXPECT_EQ(StatusOf(r), p.status) << r;
    if (p.method != "HEAD") {
      EXPECT_EQ(BodyOfResponse(r), p.body) << r;
    }
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8") << r;
  }
  for (int p : {port, control_port}) {
    const std::string ip = p == port ? "127.0.0.3" : "127.0.0.1";
    const std::string r = GetAt(ip, p, "localhost", "/readyz/");
    EXPECT_NE(BodyOfResponse(r), "ready\n") << r;
    EXPECT_NE(StatusOf(r), 200) << r;
  }

  // An agent on replica A, reached through replica B.
  auto web = Agent({"agent", "-relay", "ws://127.0.0.2:" + std::to_string(port), "-transport", "ws",
                    "-route", "web=" + std::to_string(origin.port())});
  auto raw = Agent(
      {"tcp", std::to_string(origin.port()), "--relay", "ws://127.0.0.2:" + std::to_string(port)});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitUntil([&] {
    auto l = store_->LookupTCP(tcp_port, base::Now());
    return l && l->has_value() && (*l)->relay_id == "127.0.0.2";
  }));
  auto lease = store_->Lookup("web-acme", base::Now());
  ASSERT_TRUE(lease && lease->has_value());
  EXPECT_EQ((*lease)->internal_url, "http://127.0.0.2:" + std::to_string(port));

  const auto through_b = [&] {
    return GetAt("127.0.0.3", port, "web-acme.localhost", "/hello?x=1");
  };
  std::string r = through_b();
  EXPECT_EQ(StatusOf(r), 200) << r << Output(*b);
  EXPECT_EQ(BodyOfResponse(r), "origin saw GET /hello?x=1");
  const auto tcp_through_b = [&] {
    return ExchangeAt("127.0.0.3", tcp_port, "GET /raw HTTP/1.1\r\nHost: raw.test\r\n\r\n");
  };
  r = tcp_through_b();
  EXPECT_EQ(StatusOf(r), 200) << r << Output(*b);
  EXPECT_EQ(BodyOfResponse(r), "origin saw GET /raw");

  // Draining: B says it is not ready while it goes on carrying the tunnels, then exits.
  const auto drained_at = std::chrono::steady_clock::now();
  b->Signal(SIGTERM);
  ASSERT_TRUE(
      b->WaitForStdout("relay-cloud: draining; readiness disabled and new registrations "
                       "redirected",
                       10s))
      << Output(*b);
  int checks = 0;
  while (std::chrono::steady_clock::now() - drained_at < 12s) {
    const std::string ready = GetAt("127.0.0.3", port, "x", "/readyz");
    ASSERT_EQ(StatusOf(ready), 503) << ready;
    ASSERT_EQ(BodyOfResponse(ready), "relay is draining\n");
    ASSERT_EQ(StatusOf(GetAt("127.0.0.3", port, "x", "/livez")), 200);
    ASSERT_EQ(StatusOf(through_b()), 200);
    ASSERT_EQ(StatusOf(tcp_through_b()), 200);
    ++checks;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(checks, 3);
  EXPECT_FALSE(b->Wait(0ms).has_value());
  EXPECT_EQ(b->Wait(40s), 0) << Output(*b);
  // The replica that stayed still serves, and readiness of A is untouched.
  // (A replica drains only on a signal: its log says whether one came.)
  EXPECT_EQ(BodyOfResponse(GetAt("127.0.0.2", port, "x", "/readyz")), "ready\n") << Output(*a);
  EXPECT_EQ(StatusOf(GetAt("127.0.0.2", port, "web-acme.localhost", "/")), 200);

  // A stops too: what it metered since its last tick is in the usage ledger afterwards.
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(60s), 0) << Output(*a);
  auto acme = store_->AccountBySlug("acme");
  ASSERT_TRUE(acme.has_value());
  auto used = store_->ReconcileUsage(acme->id, "tunnels", "bytes", account::CurrentMonth());
  ASSERT_TRUE(used.has_value()) << used.error().message();
  // More than a dozen answers of the origin went out through the tunnel.
  EXPECT_GE(*used, 12 * std::int64_t{20}) << Output(*a);
}

// A database of its own that the test stops while the modes run.
TEST(SeparatedModesOutage, DatabaseDownFailsReadinessOnly) {
  auto server = PgServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string admin = (*server)->Url("postgres");
  ASSERT_TRUE(PgCreateDatabase(admin, "zolmer").has_value());
  const std::string url = (*server)->Url("zolmer");
  auto migrated = account::MigratePg(base::Context::Background().WithTimeout(120s), url);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();

  const Env env{{"DATABASE_URL", url},
                {"ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys)},
                {"ZOLMER_ALLOW_EPHEMERAL", std::nullopt},
                {"ZOLMER_RELAY_INTERNAL_URL", std::nullopt},
                {"ZOLMER_RELAY_ID", "relay-a"},
                {"ZOLMER_TCP_BIND", "127.0.0.1"},
                {"ZOLMER_CLUSTER_TOKEN", kClusterToken}};
  const int relay_port = FreePort();
  const int control_port = FreePort();
  Env relay_env = env;
  const int tcp = FreePort();
  relay_env["ZOLMER_TCP_PORTS"] = std::to_string(tcp) + "-" + std::to_string(tcp);
  Process relay({.args = {"relay-cloud", "-addr", "127.0.0.1:" + std::to_string(relay_port)},
                 .env = relay_env});
  Process control(
      {.args = {"control", "-addr", "127.0.0.1:" + std::to_string(control_port)}, .env = env});
  ASSERT_TRUE(relay.WaitForStdout("relay-cloud: listening on", 60s)) << relay.out() << relay.err();
  ASSERT_TRUE(control.WaitForStdout("control: listening on", 60s))
      << control.out() << control.err();
  for (int port : {relay_port, control_port}) {
    ASSERT_TRUE(
        WaitUntil([&] { return StatusOf(GetAt("127.0.0.1", port, "x", "/livez")) == 200; }));
    EXPECT_EQ(BodyOfResponse(GetAt("127.0.0.1", port, "x", "/readyz")), "ready\n");
  }

  ASSERT_TRUE((*server)->Stop().has_value());
  // control asks its mail repository before the store, so it reports itself draining.
  const struct {
    int port;
    std::string text;
  } down[] = {{relay_port, "relay dependencies unavailable\n"},
              {control_port, "control is draining\n"}};
  for (const auto& d : down) {
    const std::string r = GetAt("127.0.0.1", d.port, "x", "/readyz");
    EXPECT_EQ(StatusOf(r), 503) << r;
    EXPECT_EQ(BodyOfResponse(r), d.text);
    EXPECT_EQ(StatusOf(GetAt("127.0.0.1", d.port, "x", "/livez")), 200);
  }
  EXPECT_FALSE(relay.Wait(0ms).has_value());
  EXPECT_FALSE(control.Wait(0ms).has_value());
  relay.Signal(SIGTERM);
  control.Signal(SIGTERM);
  EXPECT_EQ(control.Wait(30s), 0) << control.out() << control.err();
  EXPECT_EQ(relay.Wait(60s), 0) << relay.out() << relay.err();
}

}  // namespace
}  // namespace zolmer::testing
