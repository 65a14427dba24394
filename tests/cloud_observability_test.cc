// A hosted relay's observability end to end: an in-process relay whose telemetry is the metrics
// runtime and whose handler is the hosted modes' outermost handler, a real agent process and a
// real local service.
#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "cloud/instrumented_handler.h"
#include "cloud/relay_telemetry.h"
#include "edge_support.h"
#include "observability/logger.h"
#include "observability/runtime.h"
#include "relay/command.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

// Keeps the process logger's JSON lines in memory.
class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_shared<observability::JsonLogWriter>(
        "relay", "dev", [this](std::string_view line) -> base::Result<void> {
          auto j = base::JsonParse(line);
          std::lock_guard lock(mu_);
          if (j) lines_.push_back(*j);
          return {};
        });
    base::SetLogWriter([writer](std::string_view m) { (void)writer->Write(m); });
  }
  ~LogCapture() { base::SetLogWriter(nullptr); }
  std::vector<base::Json> Access() {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& l : lines_) {
      if (l["message"].get<std::string>().starts_with("http ")) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<base::Json> lines_;
};

class HostedRelay {
 public:
  HostedRelay()
      : rt_(std::move(*observability::Runtime::New(base::Context::Background(), "relay"))),
        relay_(relay::RelayDeps{.base_domain = "localhost",
                                .telemetry = std::make_shared<cloud::RelayTelemetry>(*rt_)}) {
    server_ = std::make_unique<http::TestServer>(
        cloud::InstrumentedHandler(*rt_, relay::BehindProxyHandler(relay_, "", "")));
  }
  ~HostedRelay() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((relay_.registry().tunnel_count() > 0 || relay_.registry().client_count() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    server_.reset();
  }

  int port() const { return server_->port(); }
  observability::Runtime& rt() { return *rt_; }
  relay::Relay& relay() { return relay_; }

  std::unique_ptr<Process> StartAgent(const std::string& route) {
    ProcessOptions o;
    o.args = {
        "agent",  "-transport", "ws",     "-relay", "ws://127.0.0.1:" + std::to_string(port()),
        "-token", "obs-test",   "-route", route};
    o.env["XDG_CONFIG_HOME"] = "/nonexistent-config-home";
    auto p = std::make_unique<Process>(o);
    EXPECT_TRUE(p->WaitForStderr("agent: connected", 20s)) << p->err();
    const std::string name = route.substr(0, route.find('='));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (relay_.registry().Lookup(name) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  // Value once it reaches `want` (counts after a response land once its handler returns).
  double WaitValue(std::string_view family, const observability::Labels& labels, double want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    double v = Value(family, labels);
    while (v != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      v = Value(family, labels);
    }
    return v;
  }

  // The value of the series of a family whose labels include `want`; -1 when there is none.
  double Value(std::string_view family, const observability::Labels& want = {}) {
    for (const auto& f : rt_->registry().Gather()) {
      if (f.name != family) continue;
      for (const auto& s : f.samples) {
        bool all = true;
        for (const auto& w : want) {
          all = all && std::find(s.labels.begin(), s.labels.end(), w) != s.labels.end();
        }
        if (all) return s.value;
      }
    }
    return -1;
  }

 private:
  std::unique_ptr<observability::Runtime> rt_;
  relay::Relay relay_;
  std::unique_ptr<http::TestServer> server_;
};

std::string Exchange(int port, const std::string& raw) {
  http::RawClient c(port);
  c.Send(raw);
  return c.ReadResponse();
}

TEST(CloudObservabilityTest, TunnelledRequestMovesRelayFamilies) {
  base::Setenv("ZOLMER_METRICS_TOKEN", "scrape-token-1");
  EdgeService service;
  HostedRelay hosted;
  LogCapture logs;
  const auto connected_at = std::chrono::steady_clock::now();
  auto agent = hosted.StartAgent("app=" + service.target());
  const auto up = std::chrono::steady_clock::now();

  EXPECT_EQ(hosted.Value("zolmer_agent_connections"), 1);
  EXPECT_EQ(hosted.Value("zolmer_live_tunnels"), 1);
  EXPECT_EQ(hosted.Value("zolmer_agent_registration_duration_seconds", {{"outcome", "success"}}),
            1);
  // The agent's WebSocket is a request still in flight.
  EXPECT_EQ(hosted.Value("zolmer_http_inflight_requests"), 1);

  const std::string body(5000, 'b');
  const std::string resp =
      Exchange(hosted.port(),
               "POST /orders?x=1 HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 5000\r\n"
               "Connection: close\r\n\r\n" +
                   body);
  ASSERT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
  EXPECT_EQ(service.count(), 1);
  // The relay counts a request when its handler ends, which may be just after the client read
  // the last byte; the outermost layer counts last.
  for (int i = 0; i < 250; ++i) {
    if (hosted.Value("zolmer_http_requests_total", {{"method", "POST"}, {"status", "200"}}) == 1) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(hosted.Value("zolmer_relay_requests_total", {{"result", "200"}}), 1);
  EXPECT_EQ(hosted.Value("zolmer_http_requests_total", {{"method", "POST"}, {"status", "200"}}), 1);
  EXPECT_GE(hosted.Value("zolmer_relay_bytes_total", {{"direction", "to_service"}}), 5000);
  EXPECT_GT(hosted.Value("zolmer_relay_bytes_total", {{"direction", "from_service"}}), 0);
  EXPECT_GE(hosted.Value("zolmer_admission_decisions_total", {{"outcome", "request_admitted"}}), 1);
  EXPECT_EQ(hosted.Value("zolmer_policy_decisions_total", {{"decision", "allow_no_policy"}}), 1);

  // /metrics on the tenant's host name never reaches the tunnel: refused without the token,
  // served with it, and neither is counted or logged.
  const std::size_t lines_before = logs.Access().size();
  const std::string refused =
      Exchange(hosted.port(), "GET /metrics HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404")) << refused;
  EXPECT_EQ(http::BodyOf(refused), "404 page not found\n");
  const std::string scraped =
      Exchange(hosted.port(),
               "GET /metrics HTTP/1.1\r\nHost: app.localhost\r\nAuthorization: Bearer "
               "scrape-token-1\r\n\r\n");
  ASSERT_TRUE(scraped.starts_with("HTTP/1.1 200")) << scraped;
  EXPECT_NE(http::BodyOf(scraped).find("zolmer_relay_requests_total{component=\"relay\","
                                       "region=\"local\",result=\"200\",version=\"dev\"} 1\n"),
            std::string::npos)
      << http::BodyOf(scraped);
  EXPECT_EQ(service.count(), 1);
  EXPECT_EQ(logs.Access().size(), lines_before);
  EXPECT_EQ(hosted.Value("zolmer_http_requests_total", {{"method", "GET"}}), -1);

  // When the agent goes, its connection's access line carries 101 and the whole session.
  std::this_thread::sleep_for(200ms);
  const auto down = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  agent->Wait(10s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (hosted.Value("zolmer_http_inflight_requests") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hosted.Value("zolmer_http_inflight_requests"), 0);
  // The access line is written as the connection's handler returns, which may come just after
  // the gauge drops.
  std::optional<base::Json> ws;
  do {
    for (const auto& l : logs.Access()) {
      if (l.value("status", 0) == 101) ws = l;
    }
    if (!ws) std::this_thread::sleep_for(10ms);
  } while (!ws && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(ws) << "no access line with 101";
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - connected_at);
  EXPECT_EQ((*ws)["method"], "GET");
  EXPECT_GE((*ws)["duration_ms"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(down - up).count());
  EXPECT_LE((*ws)["duration_ms"].get<std::int64_t>(), held.count());
  EXPECT_EQ(hosted.Value("zolmer_http_requests_total", {{"method", "GET"}, {"status", "101"}}), 1);
  // Deltas bring the gauges back once the session ends.
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (hosted.Value("zolmer_agent_connections") != 0 && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hosted.Value("zolmer_agent_connections"), 0);
  EXPECT_EQ(hosted.Value("zolmer_live_tunnels"), 0);
  base::Setenv("ZOLMER_METRICS_TOKEN", "");
}

}  // namespace
}  // namespace zolmer::testing
