/*
 * Exercises the metrics runtime end to end: hooks are called on a fresh runtime, its registry is
 * gathered, and the samples are compared with expected values. Two lookup helpers serve the value
 * checks, while other tests render the gathered families as text to inspect histogram buckets or
 * to run promtool over them. One test goes through a real HTTP server to check the bearer token
 * and the content type. Tests that depend on process-wide state, such as the region variable or
 * the build version, set it before they build the runtime.
 */
#include "observability/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/env.h"
#include "http/testing.h"
#include "observability/build_version.h"

using namespace std::chrono_literals;

namespace zolmer::observability {
namespace {

std::unique_ptr<Runtime> NewRuntime(std::string_view component = "cloud") {
  auto rt = Runtime::New(base::Context::Background(), component);
  EXPECT_TRUE(rt) << rt.error().message();
  return std::move(*rt);
}

// The sample of a family whose labels include every pair of `want`, or nullptr.
const Sample* Find(const std::vector<FamilySnapshot>& fams, std::string_view name,
                   const Labels& want = {}) {
  // The result points into `fams`, so a caller that reads the sample must keep the gathered vector
  // in a local; a temporary will do just for a comparison with nullptr.
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& s : f.samples) {
      // Starts true, so an empty `want` matches the first sample of the family.
      bool all = true;
      for (const auto& w : want) {
        all = all && std::find(s.labels.begin(), s.labels.end(), w) != s.labels.end();
      }
      if (all) return &s;
    }
  }
  return nullptr;
}

// Gathers afresh on every call. A missing series gives -1, which keeps it apart from a series that
// exists with value 0.
double Value(Runtime& rt, std::string_view name, const Labels& want = {}) {
  const auto fams = rt.registry().Gather();
  const Sample* s = Find(fams, name, want);
  return s == nullptr ? -1 : s->value;
}

TEST(RuntimeTest, ComponentAndConstantLabels) {
  base::Setenv("ZOLMER_REGION", "");
  // A blank component is expected to fall back to "zolmer", and " relay " further down to lose its
  // spaces.
  auto rt = NewRuntime("   ");
  EXPECT_EQ(rt->Component(), "zolmer");
  // Gives a labelled counter its first series, so the loop below covers one besides the families
  // that exist from the start.
  rt->PolicyDecision("allow");
  for (const auto& f : rt->registry().Gather()) {
    // The loop reads samples[0] unchecked, so any family that passes this filter must have at
    // least one sample when gathered.
    if (!f.name.starts_with("zolmer_") || f.name.starts_with("zolmer_runtime_")) continue;
    const Labels& l = f.samples[0].labels;
    EXPECT_NE(
        std::find(l.begin(), l.end(), std::pair<std::string, std::string>("component", "zolmer")),
        l.end())
        << f.name;
    EXPECT_NE(std::find(l.begin(), l.end(), std::pair<std::string, std::string>("region", "local")),
              l.end())
        << f.name;
  }
  base::Setenv("ZOLMER_REGION", "eu-1");
  auto rt2 = NewRuntime(" relay ");
  EXPECT_EQ(rt2->Component(), "relay");
  EXPECT_EQ(Value(*rt2, "zolmer_build_info", {{"region", "eu-1"}, {"component", "relay"}}), 1);
  // The environment is shared by the whole process; without this reset later tests would run with
  // region eu-1.
  base::Setenv("ZOLMER_REGION", "");
}

TEST(RuntimeTest, BuildInfoCarriesVersion) {
  SetBuildVersion("9.8.7");
  auto rt = NewRuntime();
  EXPECT_EQ(Value(*rt, "zolmer_build_info", {{"version", "9.8.7"}}), 1);
  // Gathering a second time must still give 1: a scrape reads the gauge and does not add to it.
  EXPECT_EQ(Value(*rt, "zolmer_build_info", {{"version", "9.8.7"}}), 1);
  // The version is a constant label on other families too. Expecting 0 rather than -1 shows that
  // the series exists before any request.
  EXPECT_EQ(Value(*rt, "zolmer_http_inflight_requests", {{"version", "9.8.7"}}), 0);
}

TEST(RuntimeTest, Hooks) {
  auto rt = NewRuntime();
  rt->RelayBytes("to_service", 0);
  rt->RelayBytes("to_service", -5);
  // Zero and negative amounts must not even create a series, so the whole family is absent here
  // instead of present with value 0.
  EXPECT_EQ(Find(rt->registry().Gather(), "zolmer_relay_bytes_total"), nullptr);
  rt->RelayBytes("to_service", 7);
  rt->RelayBytes("from_service", 3);
  EXPECT_EQ(Value(*rt, "zolmer_relay_bytes_total", {{"direction", "to_service"}}), 7);
  EXPECT_EQ(Value(*rt, "zolmer_relay_bytes_total", {{"direction", "from_service"}}), 3);

  rt->AgentDelta(1);
  rt->AgentDelta(1);
  rt->AgentDelta(-1);
  EXPECT_EQ(Value(*rt, "zolmer_agent_connections"), 1);
  rt->TunnelDelta(-1);
  EXPECT_EQ(Value(*rt, "zolmer_live_tunnels"), -1);

  // This hook sets a gauge: the second call replaces 12 with 9, where a counter would have reached
  // 21.
  rt->ProductAccounts("total", 12);
  rt->ProductAccounts("total", 9);
  EXPECT_EQ(Value(*rt, "zolmer_product_accounts", {{"state", "total"}}), 9);

  rt->InternalHop("tcp", "failed");
  rt->InternalHop("tcp", "failed");
  // Same outcome under another protocol. It must go to a series of its own, leaving the tcp count
  // at 2 instead of 3.
  rt->InternalHop("http", "failed");
  EXPECT_EQ(Value(*rt, "zolmer_internal_hops_total", {{"protocol", "tcp"}, {"outcome", "failed"}}),
            2);
  rt->NotificationDelivery("password_reset", "sent");
  EXPECT_EQ(Value(*rt, "zolmer_notification_deliveries_total",
                  {{"operation", "password_reset"}, {"outcome", "sent"}}),
            1);

  // Each one-label counter hook lands in its own family.
  const std::pair<void (Runtime::*)(std::string_view), const char*> singles[] = {
      {&Runtime::AdmissionDecision, "zolmer_admission_decisions_total"},
      {&Runtime::BillingEvent, "zolmer_billing_events_total"},
      {&Runtime::InspectorPersistence, "zolmer_inspector_persistence_total"},
      {&Runtime::PolicyDecision, "zolmer_policy_decisions_total"},
      {&Runtime::PrivacyJob, "zolmer_privacy_jobs_total"},
      {&Runtime::RelayRequest, "zolmer_relay_requests_total"},
      {&Runtime::Snapshot, "zolmer_config_snapshot_total"},
      {&Runtime::WebhookDelivery, "zolmer_outbound_webhook_deliveries_total"},
  };
  // Two calls on a family with no earlier samples must give exactly 2. A hook wired to another
  // row's family would leave its own missing or push the other one past 2.
  for (const auto& [hook, family] : singles) {
    (rt.get()->*hook)("x1");
    (rt.get()->*hook)("x1");
    const auto fams = rt->registry().Gather();
    const Sample* s = Find(fams, family);
    // Stops the test on a missing family, since the next line dereferences the pointer.
    ASSERT_NE(s, nullptr) << family;
    EXPECT_EQ(s->value, 2) << family;
  }
  rt->TemporaryMail("create", "ok");
  EXPECT_EQ(Value(*rt, "zolmer_temporary_mail_operations_total",
                  {{"operation", "create"}, {"outcome", "ok"}}),
            1);
}

TEST(RuntimeTest, RegistrationHistogram) {
  auto rt = NewRuntime();
  // 1500ms is observed as 1.5 seconds. Buckets are cumulative, so it is absent from le="1" and
  // counted in le="2.5" and in every larger bucket up to +Inf.
  rt->AgentRegistration("success", 1500ms);
  const std::string text = WriteText(rt->registry().Gather());
  // Returns the first bucket line with the given bound, or an empty string, which then fails the
  // ends_with checks. The search resumes at the end of the rejected line.
  auto line = [&](std::string_view le) {
    const std::string key = "zolmer_agent_registration_duration_seconds_bucket{";
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      std::string l = text.substr(at, end - at);
      if (l.find("le=\"" + std::string(le) + "\"") != std::string::npos) return l;
      at = end;
    }
    return std::string();
  };
  // The closing brace is part of the expected suffix so that the whole count is compared; a bare
  // "0" would also match 10.
  EXPECT_TRUE(line("1").ends_with("} 0")) << line("1");
  EXPECT_TRUE(line("2.5").ends_with("} 1")) << line("2.5");
  EXPECT_TRUE(line("+Inf").ends_with("} 1")) << line("+Inf");
  EXPECT_NE(text.find("zolmer_agent_registration_duration_seconds_sum{component=\"cloud\","
                      "outcome=\"success\""),
            std::string::npos);
  // For a histogram the sample's value is the number of observations, and the total of the
  // observed seconds is kept apart in `sum`.
  EXPECT_EQ(Value(*rt, "zolmer_agent_registration_duration_seconds", {{"outcome", "success"}}), 1);
  const auto fams = rt->registry().Gather();
  EXPECT_DOUBLE_EQ(Find(fams, "zolmer_agent_registration_duration_seconds")->sum, 1.5);
}

TEST(RuntimeTest, DatabasePool) {
  auto rt = NewRuntime();
  // A null source registers nothing. It does not use up the single registration either, as the
  // real one below must still succeed.
  rt->RegisterDatabasePool(nullptr);
  EXPECT_EQ(Find(rt->registry().Gather(), "zolmer_db_pool_idle_connections"), nullptr);
  // The callback holds a reference to this counter and runs inside Gather, so the counter must
  // outlive the last gather.
  int calls = 0;
  rt->RegisterDatabasePool([&] {
    ++calls;
    return DatabasePoolStats{3, 2, 5, 10, 100, 7, 1, 1500ms};
  });
  const auto fams = rt->registry().Gather();
  EXPECT_EQ(calls, 8);  // afresh for every gauge at every scrape
  const std::pair<const char*, double> want[] = {
      {"zolmer_db_pool_acquired_connections", 3},
      {"zolmer_db_pool_idle_connections", 2},
      {"zolmer_db_pool_total_connections", 5},
      {"zolmer_db_pool_max_connections", 10},
      {"zolmer_db_pool_acquire_total", 100},
      {"zolmer_db_pool_empty_acquire_total", 7},
      {"zolmer_db_pool_canceled_acquire_total", 1},
      {"zolmer_db_pool_acquire_duration_seconds_total", 1.5},
  };
  for (const auto& [name, v] : want) {
    const Sample* s = Find(fams, name, {{"component", "cloud"}});
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->value, v) << name;
  }
  // Even the families named "_total" are gauges, because their values are read from the pool's own
  // statistics. The promtool test below expects complaints about exactly this.
  for (const auto& f : fams) {
    if (f.name.starts_with("zolmer_db_pool_")) {
      EXPECT_EQ(f.type, MetricType::kGauge) << f.name;
    }
  }
  // The process logger writes the reason as a JSON line on standard output, sent to standard
  // error here for the death test to see.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        rt->RegisterDatabasePool([] { return DatabasePoolStats{}; });
      },
      testing::ExitedWithCode(1),
      // The family name itself looks like an API key to the log redaction.
      "duplicate metrics collector registration attempted: \\[redacted\\]");
}

// The token check, through a real server.
TEST(RuntimeTest, MetricsToken) {
  auto rt = NewRuntime();
  struct Case {
    // The token the handler is built with; an empty one closes the endpoint to everybody.
    std::string token;
    std::string authorization;  // empty: no header
    int want;
  };
  // The scheme is case-sensitive and followed by one space, and the rest must equal the token
  // exactly. With token " s3cret" the first of two spaces is the separator and the second belongs
  // to the token.
  const Case cases[] = {
      {"", "", 404},
      {"", "Bearer ", 404},
      {"s3cret", "", 404},
      {"s3cret", "bearer s3cret", 404},
      {"s3cret", "Bearer  s3cret", 404},
      {"s3cret", "Bearer s3cre", 404},
      {"s3cret", "Basic s3cret", 404},
      {"s3cret", "Bearer s3cret", 200},
      {" s3cret", "Bearer  s3cret", 200},  // the token is used untrimmed
  };
  // The token is fixed when the handler is made, so each case gets its own server, while the
  // runtime behind them is shared.
  for (const Case& c : cases) {
    http::TestServer s(rt->MetricsHandler(c.token));
    http::RawClient client(s.port());
    std::string req = "GET /metrics HTTP/1.1\r\nHost: tenant.example\r\n";
    if (!c.authorization.empty()) req += "Authorization: " + c.authorization + "\r\n";
    client.Send(req + "\r\n");
    const std::string resp = client.ReadResponse();
    const std::string status = "HTTP/1.1 " + std::to_string(c.want);
    EXPECT_TRUE(resp.starts_with(status)) << c.token << " / " << c.authorization << "\n" << resp;
    // A refused caller gets the plain not-found page, not a 401 that would reveal the endpoint.
    if (c.want == 404) {
      EXPECT_EQ(http::BodyOf(resp), "404 page not found\n");
    } else {
      EXPECT_NE(resp.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
                std::string::npos);
      EXPECT_NE(http::BodyOf(resp).find("# TYPE zolmer_build_info gauge"), std::string::npos);
    }
  }
  // The format follows Accept, whatever the method.
  http::TestServer s(rt->MetricsHandler("t0ken"));
  http::RawClient client(s.port());
  client.Send(
      "POST /metrics HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t0ken\r\nContent-Length: 0\r\n"
      "Accept: application/openmetrics-text;version=1.0.0\r\n\r\n");
  const std::string resp = client.ReadResponse();
  EXPECT_NE(resp.find("application/openmetrics-text; version=1.0.0; charset=utf-8"),
            std::string::npos);
  // The EOF line closes an OpenMetrics exposition and has no counterpart in the plain text format,
  // so it shows that the body changed along with the header.
  EXPECT_TRUE(http::BodyOf(resp).ends_with("# EOF\n"));
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a literal pointer.
  char path[] = "/tmp/zolmer-expo-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, exposition.data(), exposition.size()), ssize_t(exposition.size()));
  close(fd);
  // popen captures standard output alone, so standard error is merged in to catch promtool's
  // complaints.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the shell to finish. The file may be removed only after that, as the shell might not
  // have opened it when popen returns.
  const int status = pclose(p);
  unlink(path);
  // -1 marks a run that did not exit normally, such as one killed by a signal. A missing promtool
  // shows up as the shell's exit status 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Labelled families stay out of the exposition until a first series exists, so promtool can check
// just what is touched here. A new hook needs a call in this list; the database pool is registered
// separately by the test.
void EveryFamilyHasSeries(Runtime& rt) {
  rt.requests().With({"GET", "200"}).Inc();
  rt.duration().With({"GET"}).Observe(0.02);
  rt.AdmissionDecision("request_admitted");
  rt.AgentDelta(1);
  rt.AgentRegistration("success", 20ms);
  rt.BillingEvent("applied");
  rt.InspectorPersistence("stored");
  rt.InternalHop("http", "connected");
  rt.NotificationDelivery("email_verification", "sent");
  rt.PolicyDecision("allow");
  rt.PrivacyJob("processed");
  rt.ProductAccounts("total", 4);
  rt.RelayBytes("to_service", 10);
  rt.RelayRequest("200");
  rt.Snapshot("fresh");
  rt.TemporaryMail("create", "ok");
  rt.TunnelDelta(1);
  rt.WebhookDelivery("delivered");
}

TEST(RuntimeTest, PromtoolAcceptsExposition) {
  auto rt = NewRuntime();
  EveryFamilyHasSeries(*rt);
  auto [code, out] = Promtool(WriteText(rt->registry().Gather()));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");

  // From here on the output alone is checked. Four of the eight pool gauges have names ending in
  // "_total", hence the four lines expected below.
  rt->RegisterDatabasePool([] { return DatabasePoolStats{1, 1, 2, 4, 9, 0, 0, 2ms}; });
  std::tie(code, out) = Promtool(WriteText(rt->registry().Gather()));
  std::vector<std::string> lines;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    // Ends the loop both after a final newline and when the last line has none.
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("non-counter metrics should not have \"_total\" suffix"), std::string::npos)
        << l;
    EXPECT_NE(l.find("zolmer_db_pool_"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace zolmer::observability
