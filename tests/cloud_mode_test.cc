// `zolmer cloud` as a process: its start-up lines, the host switch, the metrics endpoint under
// promtool, a tunnel of the real agent to a local service, graceful shutdown with a request in
// flight, and over PostgreSQL the suspension gate and the usage ledger after SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/pgstore.h"
#include "account/pgstore_testing.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/cloud.h"
#include "support/http_server.h"
#include "support/pg_test_db.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tunnel.h"
#include "support/wait_until.h"

namespace zolmer::testing {
namespace {

using namespace std::chrono_literals;

// Cloud() puts this in the environment of the process and the scrape sends it back as the bearer
// token, so both sides must use this one constant.
constexpr char kMetricsToken[] = "cloud-scrape-token-1";
constexpr char kSeedPassword[] = "a seed password for tests";

// `zolmer cloud` with the metrics endpoint's token, and over PostgreSQL the envelope keys.
CloudProcess::Options Cloud(CloudProcess::Options o) {
  // The options come in by value, so the caller's copy stays as it was; a metrics token already
  // set there is replaced.
  o.env["ZOLMER_METRICS_TOKEN"] = kMetricsToken;
  if (!o.database_url.empty()) {
    o.env["ZOLMER_ENVELOPE_KEYS"] = std::string(account::testing::kTestEnvelopeKeys);
  }
  return o;
}

std::unique_ptr<Process> Agent(int port, const std::string& key, const std::string& route) {
  ProcessOptions o;
  o.args = {"agent",  "-transport", "ws",     "-relay", "ws://127.0.0.1:" + std::to_string(port),
            "-token", key,          "-route", route};
  // The directory does not exist, so no agent configuration of the user running the tests can mix
  // into the flags above.
  o.env["XDG_CONFIG_HOME"] = "/nonexistent-config-home";
  auto p = std::make_unique<Process>(o);
  EXPECT_TRUE(p->WaitForStderr("agent: connected", 30s)) << p->err();
  return p;
}

// A local service: "/slow" answers after 2 s, everything else at once.
HttpServer Site(std::atomic<int>* slow_started = nullptr) {
  // The handler keeps a bare pointer to the counter, so the counter has to outlive the server:
  // declare it first in the test.
  return HttpServer([slow_started](const HttpServer::Request& r) {
    if (r.target == "/slow") {
      // Counted before the sleep, so a test that sees the count rise knows the request has arrived
      // and is still unanswered for about two seconds.
      if (slow_started) ++*slow_started;
      std::this_thread::sleep_for(2s);
      return HttpServer::Response("200 OK", "slow answer\n", "Content-Type: text/plain\r\n");
    }
    return HttpServer::Response("200 OK", std::string(4096, 'z'), "Content-Type: text/plain\r\n");
  });
}

// Gives -1 when the process has not ended within the limit, so a comparison with 0 fails for a
// hung process as well as for a failed one.
int Exited(Process& p, std::chrono::milliseconds limit) {
  auto status = p.Wait(limit);
  return status ? *status : -1;
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  TempDir dir;
  const std::string path = dir / "metrics.txt";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // promtool opens the file.
  std::ofstream(path) << exposition;
  // popen reads only standard output, so stderr is joined to it; otherwise promtool's complaints
  // would be missing from the result.
  FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop above has read to end of file, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  const int status = ::pclose(p);
  // A death by signal becomes -1. If promtool is not installed, the shell exits with 127 and its
  // message is in the output, so the test fails with a readable reason.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CloudModeTest, SeedStartUpLinesAndHostSwitch) {
  TempDir dir;
  // The mixed-case domain and the capital TRUE are deliberate: the lines below expect "localhost"
  // in lower case and a seed that was made.
  CloudProcess cloud(Cloud({.domain = "LocalHost",
                            .env = {{"ZOLMER_DEV_SEED", "TRUE"},
                                    {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword},
                                    {"ZOLMER_DEV_SEED_KEY_FILE", dir / "key"}}}));
  const int port = cloud.port();
  const auto messages = cloud.Messages();
  // Fatal, because the next checks index the first three messages.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0],
            "cloud: no DATABASE_URL \u2014 using in-memory store (accounts reset on restart)");
  EXPECT_EQ(messages[1], "cloud: local seed ready \u2014 owner@demo.localhost / workspace demo");
  EXPECT_EQ(messages[2], "cloud: listening on 127.0.0.1:" + std::to_string(port) +
                             " \u2014 control plane at localhost, tenants at *.localhost");

  const std::string control_page = "Zolmer \xc2\xb7 your local services";
  struct Case {
    std::string host;
    std::string target;
    int status;
    std::string body_has;
  };
  const std::string with_port = "LOCALHOST:" + std::to_string(port);
  // No agent connects in this test, so a tenant host can only answer 503, while the bare domain
  // and its www form show the control page whatever the case or port of the Host header. The
  // health check is answered on tenant and foreign hosts alike.
  const Case cases[] = {
      {"localhost", "/", 200, control_page},
      {with_port, "/", 200, control_page},
      {"www.localhost", "/", 200, control_page},
      {"WWW.LocalHost:80", "/", 200, control_page},
      {"app.localhost", "/", 503, "no service online for app.localhost"},
      {"www.app.localhost", "/", 503, "no service online"},
      // A stranger's host never falls to a tunnel of some workspace.
      {"example.com", "/", 503, "no service online for example.com"},
      {"app.localhost", "/healthz", 200, "ok"},
      {"example.com", "/healthz", 200, "ok"},
      {"localhost", "/__zolmer/control", 400, "WebSocket"},
      {"localhost", "/__wobal/control", 400, "WebSocket"},
      {"app.localhost", "/metrics", 404, "404 page not found"},  // no token presented
  };
  for (const auto& c : cases) {
    const std::string res = Get(port, c.host, c.target);
    EXPECT_EQ(StatusOf(res), c.status) << c.host << c.target << "\n" << res;
    EXPECT_TRUE(BodyOfResponse(res).contains(c.body_has)) << c.host << c.target << "\n" << res;
  }

  // The metrics endpoint on a tenant host, in the text format, accepted by promtool.
  const std::string scrape = Get(port, "app.localhost", "/metrics",
                                 "Authorization: Bearer " + std::string(kMetricsToken) + "\r\n");
  ASSERT_EQ(StatusOf(scrape), 200) << scrape;
  const std::string exposition = BodyOfResponse(scrape);
  // The brace after the name asks for a sample with labels; a HELP or TYPE line alone would not
  // match.
  EXPECT_TRUE(exposition.contains("zolmer_product_accounts{")) << exposition;
  EXPECT_TRUE(exposition.contains("zolmer_http_requests_total{")) << exposition;
  auto [code, out] = Promtool(exposition);
  EXPECT_EQ(code, 0) << out;
  // Empty output is required besides status 0, so a remark that leaves the status alone still
  // fails the test.
  EXPECT_EQ(out, "");
}

TEST(CloudModeTest, TunnelAnswersAndSigtermFinishesTheRequestInFlight) {
  TempDir dir;
  CloudProcess cloud(Cloud({.env = {{"ZOLMER_DEV_SEED", "1"},
                                    {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword},
                                    {"ZOLMER_DEV_SEED_KEY_FILE", dir / "key"}}}));
  std::string key;
  // If the key file is missing, getline leaves the key empty and the next line stops the test.
  std::getline(std::ifstream(dir / "key"), key);
  ASSERT_FALSE(key.empty());
  std::atomic<int> slow_started{0};
  HttpServer site = Site(&slow_started);
  // The agent is declared last and so destroyed first, before the service it forwards to and the
  // relay it is connected to. Its route "web" in workspace demo is reached as web-demo.localhost.
  auto agent = Agent(cloud.port(), key, "web=127.0.0.1:" + std::to_string(site.port()));

  std::string res;
  // Polls until the route answers instead of relying on the agent's connected line alone. On a
  // timeout the last response and the agent's stderr are printed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        res = Get(cloud.port(), "web-demo.localhost", "/");
        return StatusOf(res) == 200;
      },
      20s))
      << res << agent->err();
  EXPECT_EQ(BodyOfResponse(res), std::string(4096, 'z'));

  // Get blocks until the slow answer is complete, so it runs on its own thread while this one
  // sends the signal.
  auto slow = std::async(std::launch::async,
                         [&] { return Get(cloud.port(), "web-demo.localhost", "/slow"); });
  // The signal may go out only after the service has the request; sent earlier, it could arrive
  // before anything is in flight and the test would prove nothing about draining.
  ASSERT_TRUE(WaitUntil([&] { return slow_started.load() == 1; }, 10s));
  cloud.process().Signal(SIGTERM);
  // Collected before the exit is checked: the client must receive the whole answer although
  // SIGTERM came while the service was still sleeping.
  const std::string answer = slow.get();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_EQ(BodyOfResponse(answer), "slow answer\n");
  EXPECT_EQ(Exited(cloud.process(), 20s), 0) << cloud.process().out();
  const auto messages = cloud.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "cloud: draining\u2026"), messages.end());
}

TEST(CloudModeTest, RefusesASeedForAPublicDomain) {
  ProcessOptions p;
  p.args = {"cloud", "-addr", "127.0.0.1:0", "-domain", "example.com"};
  p.env = {{"DATABASE_URL", ""},
           {"ZOLMER_DEV_SEED", "true"},
           {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword}};
  // The name is qualified because the test body is a member of a class derived from
  // ::testing::Test, whose own Run would be found first.
  auto r = zolmer::testing::Run(p, 60s);
  EXPECT_EQ(r.status, 1);
  // The log line is JSON, so the quotes around the domain appear in the output with a backslash
  // before each.
  EXPECT_TRUE(
      r.out.contains("cloud: development seed: ZOLMER_DEV_SEED is refused for non-local "
                     "domain "
                     "\\\"example.com\\\""))
      << r.out << r.err;
  // Only the arguments change. The environment still holds the seed password, which gives the
  // check on the usage text below something to find.
  p.args = {"cloud", "-addr", "127.0.0.1:0", "-bogus"};
  r = zolmer::testing::Run(p, 60s);
  // A bad flag exits with 2 and prints the flags on stderr, whereas the refused seed above exits
  // with 1 and reports on stdout.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.contains("-database-url")) << r.err;
  EXPECT_FALSE(r.err.contains(kSeedPassword)) << r.err;

  // A seed switch with a leading blank does not ask for the seed: the process serves.
  CloudProcess cloud(
      Cloud({.domain = "example.com",
             .env = {{"ZOLMER_DEV_SEED", " true"}, {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword}}}));
  const auto messages = cloud.Messages();
  // Exactly two lines: the one about the store and the listening line. A seeded start has a third
  // between them, as the first test shows.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].starts_with("cloud: listening on ")) << messages[1];
}

// The operators of ZOLMER_OPERATORS reach the hosted control plane: one requests, the other
// approves, and the execution suspends the seeded workspace.
TEST(CloudModeTest, OperatorsOfTheEnvironmentRunBreakGlass) {
  TempDir dir;
  const std::string alice = "alice-token-0123456789abcdef";
  const std::string bob = "bob-token-0123456789abcdefgh";
  // Operators are given as name:token entries, one to a line.
  CloudProcess cloud(Cloud({.env = {{"ZOLMER_DEV_SEED", "true"},
                                    {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword},
                                    {"ZOLMER_DEV_SEED_KEY_FILE", dir / "key"},
                                    {"ZOLMER_OPERATORS", "alice:" + alice + "\nbob:" + bob}}}));
  // Posts a form to the control plane as the named operator. Name and token are separate arguments
  // so that a case can pair one operator's name with the other's token. The body is sent as it is,
  // so callers must pass it already form-encoded.
  auto call = [&](const std::string& path, const std::string& name, const std::string& token,
                  const std::string& body) {
    return Exchange(cloud.port(), "POST " + path +
                                      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "X-Zolmer-Operator: " +
                                      name + "\r\nX-Zolmer-Operator-Token: " + token +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
  };
  const std::string created = call("/admin/break-glass/request", "alice", alice,
                                   "slug=demo&action=suspend&reason=ticket+4711+abuse+report");
  // Fatal, because the id needed by every later call is parsed from this body.
  ASSERT_EQ(StatusOf(created), 201) << created;
  const std::string id = base::JsonParse(BodyOfResponse(created)).value()["ID"].get<std::string>();
  // Alice made the request, so her own approval is a conflict; it leaves the request open for Bob,
  // whose approval succeeds next.
  EXPECT_EQ(StatusOf(call("/admin/break-glass/approve", "alice", alice, "id=" + id)), 409);
  EXPECT_EQ(StatusOf(call("/admin/break-glass/approve", "bob", bob, "id=" + id)), 200);
  // Bob's name with Alice's token is refused. The refusal does not use up the approval: the same
  // execution with Bob's own token succeeds right after.
  EXPECT_EQ(StatusOf(call("/admin/break-glass/execute", "bob", alice, "id=" + id)), 403);
  const std::string executed = call("/admin/break-glass/execute", "bob", bob, "id=" + id);
  ASSERT_EQ(StatusOf(executed), 200) << executed;
  EXPECT_TRUE(BodyOfResponse(executed).ends_with(",\"suspended\":true}\n")) << executed;
  EXPECT_FALSE(cloud.process().out().contains(alice));
}

// Over PostgreSQL: the workspace and its key are made through the store.
class CloudPgTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each gets its own database, workspace "acme" and
  // agent key. Without a database the constructor throws and the test fails rather than being
  // skipped.
  CloudPgTest() {
    auto url = account::testing::FreshDatabase();
    if (!url) throw std::runtime_error(url.error().message());
    url_ = *url;
    store_ = *account::testing::OpenTestStore(url_);
    account_ = *store_->CreateAccount("owner@acme.example", "acme", "pro");
    // The raw key text is what the agent presents as its token.
    key_ = store_->IssueKey(account_.id, "laptop", "agent", base::Time())->raw;
  }
  std::string url_;
  // The test's own connection to the database that the cloud process also uses; changes made here
  // reach the process only through PostgreSQL.
  std::shared_ptr<account::PgStore> store_;
  account::Account account_;
  std::string key_;
};

TEST_F(CloudPgTest, SuspendedWorkspaceIsRefusedAndPassesAgainAfterUnsuspension) {
  CloudProcess cloud(Cloud({.database_url = url_}));
  HttpServer site = Site();
  auto agent = Agent(cloud.port(), key_, "web=127.0.0.1:" + std::to_string(site.port()));
  std::string res;
  ASSERT_TRUE(WaitUntil(
      [&] {
        res = Get(cloud.port(), "web-acme.localhost", "/");
        return StatusOf(res) == 200;
      },
      20s))
      << res;
  // Written straight to the database, with no call to the process. The process has to notice by
  // itself, so the test polls until 402 replaces 200.
  ASSERT_TRUE(store_->SetSuspended(account_.id, true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        res = Get(cloud.port(), "web-acme.localhost", "/");
        return StatusOf(res) == 402;
      },
      30s))
      << res;
  EXPECT_TRUE(BodyOfResponse(res).contains("suspended")) << res;
  ASSERT_TRUE(store_->SetSuspended(account_.id, false));
  // Taken after the store call has returned, so the time measured covers only how long the process
  // takes to pass requests again.
  const auto unsuspended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        res = Get(cloud.port(), "web-acme.localhost", "/");
        return StatusOf(res) == 200;
      },
      20s))
      << res;
  // The wait above allows 20 s, more than this bound, so a recovery after 17 s, say, is reported
  // here as too slow instead of as a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - unsuspended, 16s);
}

TEST_F(CloudPgTest, BytesOfTheLastSecondsReachTheLedgerAfterSigterm) {
  // No tick comes in the test's time: only the last one at shutdown can write the bytes.
  CloudProcess cloud(Cloud({.database_url = url_, .env = {{"ZOLMER_USAGE_FLUSH_INTERVAL", "1h"}}}));
  const auto messages = cloud.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "cloud: connected to Postgres");
  HttpServer site = Site();
  auto agent = Agent(cloud.port(), key_, "web=127.0.0.1:" + std::to_string(site.port()));
  int answered = 0;
  // This loop ends on its first 200, which is one answer with a full body; the five requests below
  // bring the total to six.
  ASSERT_TRUE(WaitUntil(
      [&] { return StatusOf(Get(cloud.port(), "web-acme.localhost", "/")) == 200; }, 20s));
  for (int i = 0; i < 5; ++i) {
    answered += StatusOf(Get(cloud.port(), "web-acme.localhost", "/")) == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 5);
  cloud.process().Signal(SIGTERM);
  // The exit is awaited before the ledger is read; a query made sooner could miss the record
  // written during shutdown.
  EXPECT_EQ(Exited(cloud.process(), 30s), 0) << cloud.process().out();

  auto server = PgTestServer();
  ASSERT_TRUE(server);
  ProcessOptions psql;
  psql.program = server->bin_dir + "/psql";
  // -X ignores the user's psqlrc, -A and -t leave bare values without padding or headings, so the
  // row looks like "1|24576". The sum over no rows would be NULL and print as nothing; coalesce
  // makes it 0, so an empty ledger reads "0|0" and fails on the count.
  psql.args = {
      "-X",
      "-A",
      "-t",
      "-d",
      url_,
      "-c",
      "SELECT count(*), coalesce(sum(quantity), 0) FROM usage_ledger WHERE account_id = '" +
          account_.id + "' AND product = 'tunnels' AND metric = 'bytes'"};
  auto r = zolmer::testing::Run(psql, 30s);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string row(base::TrimSpace(r.out));
  const auto bar = row.find('|');
  ASSERT_NE(bar, std::string::npos) << row;
  EXPECT_EQ(row.substr(0, bar), "1") << row;  // one record, written at shutdown
  // Six answers of 4096 body bytes each went out through the tunnel.
  EXPECT_GE(std::stoll(row.substr(bar + 1)), 6 * 4096) << row;
}

}  // namespace
}  // namespace zolmer::testing

namespace zolmer::testing {
namespace {

TEST_F(CloudPgTest, SeedRefusesAWorkspaceDemoOfAnotherOwner) {
  // The slug is taken before the process starts, so the seed meets a workspace with another
  // owner's e-mail address.
  auto other = store_->CreateAccount("someone@else.example", "demo", "free");
  ASSERT_TRUE(other);
  ProcessOptions p;
  p.args = {"cloud", "-addr", "127.0.0.1:0", "-database-url", url_};
  p.env = {{"ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys)},
           {"ZOLMER_DEV_SEED", "1"},
           {"ZOLMER_DEV_SEED_PASSWORD", kSeedPassword}};
  // The process has to end by itself: the refused seed stops the start-up.
  auto r = zolmer::testing::Run(p, 60s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.contains(
      "cloud: development seed: workspace demo already belongs to a different account"))
      << r.out;
  auto after = store_->AccountBySlug("demo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->email, "someone@else.example");
  // The account is read again and compared with the one returned at its creation: the seed must
  // not have put its own password on a stranger's account before giving up.
  EXPECT_EQ(after->password_hash, other->password_hash);
}

}  // namespace
}  // namespace zolmer::testing
