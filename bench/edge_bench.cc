// What a route's edge policy costs. End to end: small keep-alive requests through a whole tunnel
// in this process (the relay's public handler, a yamux session to the agent's loop, a local
// service), for a route without a policy (route:0), one with IP lists and header rules (route:1),
// one that adds a local rate window (route:2) and one with the IP lists alone (route:4). And the
// policy path alone: the checks and the header rules of one request, also for basic
// authentication (route:3), which costs a bcrypt; and the inspector's store.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "agent/tunnel.h"
#include "base/bcrypt.h"
#include "http/recorder.h"
#include "http/server.h"
#include "mux/session.h"
#include "net/run.h"
#include "net/tcp.h"
#include "relay/header_ops.h"
#include "relay/inspector.h"
#include "relay/policy.h"
#include "relay/public.h"
#include "relay/relay.h"
#include "relay/session.h"

namespace zolmer::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

base::IPPrefix Net(std::string_view s) { return base::IPPrefix::Parse(s).value(); }

// The policy of a guarded route: an allow list the clients are in, a deny list they are not in,
// and header rules both ways.
std::shared_ptr<const Policy> Guarded() {
  auto p = std::make_shared<Policy>();
  p->ip_allow = {Net("10.0.0.0/8"), Net("127.0.0.0/8"), Net("2001:db8::/32")};
  p->ip_deny = {Net("192.0.2.0/24"), Net("198.51.100.0/24")};
  p->req_headers = "X-Tenant: acme\n-X-Debug\n# comment\nX-Env: production\n";
  p->resp_headers = "-Server\nX-Frame-Options: DENY\nStrict-Transport-Security: max-age=300\n";
  return p;
}

// The guarded route with a local rate window as well (a limit no client reaches).
std::shared_ptr<const Policy> Limited() {
  auto p = std::make_shared<Policy>(*Guarded());
  p->rate_limit = 1'000'000'000;
  return p;
}

// The address lists of the guarded route without its header rules.
std::shared_ptr<const Policy> Listed() {
  auto p = std::make_shared<Policy>(*Guarded());
  p->req_headers.clear();
  p->resp_headers.clear();
  return p;
}

// Basic authentication alone, with a hash of the cost the product uses.
std::shared_ptr<const Policy> Basic() {
  auto p = std::make_shared<Policy>();
  p->basic_hash = base::BcryptHash("open sesame", 10).value();
  return p;
}

class Policies : public PolicyProvider {
 public:
  net::Task<std::shared_ptr<const Policy>> PolicyFor(std::string name) override {
    if (name == "guarded") co_return guarded_;
    if (name == "limited") co_return limited_;
    if (name == "listed") co_return listed_;
    if (name == "basic") co_return basic_;
    co_return nullptr;
  }

 private:
  std::shared_ptr<const Policy> guarded_ = Guarded();
  std::shared_ptr<const Policy> limited_ = Limited();
  std::shared_ptr<const Policy> listed_ = Listed();
  std::shared_ptr<const Policy> basic_ = Basic();
};

// The routes of the benchmarks by their argument.
constexpr const char* kRoutes[] = {"plain", "guarded", "limited", "basic", "listed"};

// The whole tunnel, built once: everything on one io_context served by four threads.
class Tunnel {
 public:
  Tunnel()
      : work_(io_.get_executor()),
        relay_({.base_domain = "localhost", .policies = std::make_shared<Policies>()}) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    auto ex = io_.get_executor();
    service_listener_ = std::move(net::ListenTCP(ex, "127.0.0.1:0").value());
    public_listener_ = std::move(net::ListenTCP(ex, "127.0.0.1:0").value());
    control_listener_ = std::move(net::ListenTCP(ex, "127.0.0.1:0").value());
    service_ = http::Server::New([](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
      w.header().Set("Content-Type", "text/plain");
      w.header().Set("Server", "bench");
      (void)co_await w.Write("ok");
    });
    public_ = http::Server::New(PublicHandler(relay_));
    asio::co_spawn(ex, service_->Serve(*service_listener_), asio::detached);
    asio::co_spawn(ex, public_->Serve(*public_listener_), asio::detached);
    asio::co_spawn(ex, AcceptAgents(), asio::detached);

    agent::SessionSettings s;
    s.relay = control_listener_->Address();
    s.transport = "tcp";
    s.token = "bench";
    for (const char* name : {"plain", "guarded", "limited", "listed"}) {
      s.routes.push_back({.name = name, .target = service_listener_->Address()});
    }
    agent::LoopHooks hooks;
    hooks.uniform = [] { return 0.5; };
    hooks.sleep = [](base::Duration d) -> net::Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
    };
    hooks.out = [](std::string_view) {};
    asio::co_spawn(asio::make_strand(io_), agent::RunLoop(s, hooks), asio::detached);
    while (relay_.registry().tunnel_count() < 4) std::this_thread::sleep_for(5ms);
  }

  int public_port() const {
    const std::string a = public_listener_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  asio::io_context& io() { return io_; }

 private:
  net::Task<void> AcceptAgents() {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      auto conn = co_await control_listener_->Accept();
      if (!conn) co_return;
      asio::co_spawn(
          asio::make_strand(ex),
          [this, c = std::move(*conn)]() mutable -> net::Task<void> {
            const std::string remote = c->RemoteAddress();
            auto session = mux::Session::Server(co_await asio::this_coro::executor, std::move(c));
            if (session) co_await Register(relay_, *session, remote);
          },
          asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Relay relay_;
  std::vector<std::thread> threads_;
  std::unique_ptr<net::Listener> service_listener_, public_listener_, control_listener_;
  std::shared_ptr<http::Server> service_, public_;
};

// User and system CPU time of this process so far, in microseconds.
double ProcessCPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

Tunnel& TheTunnel() {
  static Tunnel* t = new Tunnel;  // lives until the process ends
  return *t;
}

// One keep-alive client: n small GETs, each read to its end. Returns the answers that were 200.
net::Task<int> Client(int port, std::string host, int n) {
  auto conn = co_await net::DialTCP("127.0.0.1:" + std::to_string(port));
  if (!conn) co_return 0;
  const std::string req = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nX-Debug: 1\r\n\r\n";
  std::string buf;
  char chunk[4096];
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if (!co_await (*conn)->Write(req)) co_return ok;
    // The answers carry a Content-Length; read the head, then the body.
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto got = co_await (*conn)->ReadSome(chunk);
      if (!got) co_return ok;
      buf.append(chunk, *got);
    }
    const auto cl = buf.find("Content-Length: ");
    const std::size_t len = cl < head_end ? std::stoul(buf.substr(cl + 16)) : 0;
    while (buf.size() < head_end + 4 + len) {
      auto got = co_await (*conn)->ReadSome(chunk);
      if (!got) co_return ok;
      buf.append(chunk, *got);
    }
    if (buf.starts_with("HTTP/1.1 200")) ++ok;
    buf.erase(0, head_end + 4 + len);
  }
  (*conn)->Close();
  co_return ok;
}

constexpr int kClients = 16, kPerClient = 64;

// One batch: kClients keep-alive clients at once, kPerClient small requests each, to the route.
// Returns the requests answered 200.
int Batch(Tunnel& t, const std::string& host) {
  std::vector<std::future<int>> futures;
  for (int i = 0; i < kClients; ++i) {
    futures.push_back(asio::co_spawn(asio::make_strand(t.io()),
                                     Client(t.public_port(), host, kPerClient), asio::use_future));
  }
  int ok = 0;
  for (auto& f : futures) ok += f.get();
  return ok;
}

std::string HostOf(std::int64_t route) { return std::string(kRoutes[route]) + ".localhost"; }

// Batches to one route; req/s over all of them.
void BM_TunnelSmallRequests(benchmark::State& state) {
  Tunnel& t = TheTunnel();
  const std::string host = HostOf(state.range(0));
  std::int64_t done = 0;
  const double cpu_before = ProcessCPUMicros();
  for (auto _ : state) {
    const int ok = Batch(t, host);
    if (ok != kClients * kPerClient) state.SkipWithError("a request failed");
    done += ok;
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  // CPU of the whole process (clients, relay, agent and service) per request.
  if (done > 0) state.counters["cpu_us/req"] = (ProcessCPUMicros() - cpu_before) / done;
}
BENCHMARK(BM_TunnelSmallRequests)
    ->ArgNames({"route"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->MinTime(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The cost of a route's policy as a paired measurement: each iteration runs one batch to the
// plain route and one to the guarded one, in alternating order, so a change of the machine's
// load falls on both. cost_% is how much lower the guarded route's req/s is.
void BM_TunnelPolicyCost(benchmark::State& state) {
  Tunnel& t = TheTunnel();
  const std::string plain = HostOf(0), guarded = HostOf(state.range(0));
  double plain_s = 0, guarded_s = 0;
  std::int64_t plain_n = 0, guarded_n = 0;
  bool plain_first = true;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      const bool is_plain = (leg == 0) == plain_first;
      const auto t0 = std::chrono::steady_clock::now();
      const int ok = Batch(t, is_plain ? plain : guarded);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (ok != kClients * kPerClient) state.SkipWithError("a request failed");
      (is_plain ? plain_s : guarded_s) += secs;
      (is_plain ? plain_n : guarded_n) += ok;
    }
    plain_first = !plain_first;
  }
  if (plain_s <= 0 || guarded_s <= 0) return;
  const double plain_rate = plain_n / plain_s, guarded_rate = guarded_n / guarded_s;
  state.counters["plain_req/s"] = plain_rate;
  state.counters["guarded_req/s"] = guarded_rate;
  state.counters["cost_%"] = (1 - guarded_rate / plain_rate) * 100;
}
// route:0 pairs the plain route with itself: the noise floor of the measurement. route:4 has the
// address lists alone, without header rules.
BENCHMARK(BM_TunnelPolicyCost)
    ->ArgNames({"route"})
    ->Arg(0)
    ->Arg(4)
    ->Arg(1)
    ->Arg(2)
    ->MinTime(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The policy path of one request alone: EnforcePolicy, then the header rules it looked up
// applied both ways.
void BM_PolicyPath(benchmark::State& state) {
  Relay relay({.base_domain = "localhost", .policies = std::make_shared<Policies>()});
  const std::string name = kRoutes[state.range(0)];
  net::RunSync([&]() -> net::Task<void> {
    http::Request r;
    r.method = "GET";
    r.target = r.path = r.raw_path = "/hello";
    r.host = name + ".localhost";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Add("User-Agent", "bench");
    r.header.Add("Accept", "*/*");
    r.header.Add("X-Debug", "1");
    r.header.Add("Authorization", "Basic b3BlbjpvcGVuIHNlc2FtZQ==");  // open:open sesame
    http::StringBody body("");
    r.body = &body;
    for (auto _ : state) {
      http::ResponseRecorder w;
      std::unique_ptr<http::Body> kept;
      const PolicyCheck check = co_await EnforcePolicy(relay, w, r, name, kept);
      if (!check.allowed) state.SkipWithError("refused");
      http::Header out = r.header;
      http::Header res;
      res.Add("Server", "bench");
      res.Add("Content-Type", "text/plain");
      if (check.policy) {
        ApplyHeaderOps(out, check.policy->req_ops);
        ApplyHeaderOps(res, check.policy->resp_ops);
      }
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(res);
    }
  }());
}
BENCHMARK(BM_PolicyPath)->ArgNames({"route"})->Arg(0)->Arg(1)->Arg(2);
// bcrypt by design: tens of milliseconds, on the blocking pool.
BENCHMARK(BM_PolicyPath)->ArgNames({"route"})->Arg(3)->Unit(benchmark::kMillisecond);

// What the inspector's store costs a request: one record added to a full store (three routes at
// their limit of 100), as in a busy relay.
void BM_InspectorAdd(benchmark::State& state) {
  InspectorSettings settings;
  Recorder recorder([] { return Clock::now(); }, [settings] { return settings; });
  RequestLog proto;
  proto.route = "app";
  proto.method = "GET";
  proto.path = "/hello?x=1";
  proto.status = 200;
  proto.remote_ip = "203.0.113.9";
  for (const char* h : {"User-Agent", "Accept", "Accept-Encoding", "X-Forwarded-For"}) {
    proto.req_headers.Add(h, "a typical value of a few dozen bytes, as browsers send");
  }
  proto.resp_headers.Add("Content-Type", "text/html; charset=utf-8");
  proto.resp_headers.Add("Content-Length", "1234");
  const char* names[] = {"alpha", "beta", "gamma"};
  std::size_t i = 0;
  auto add = [&] {
    RequestLog rec = proto;
    rec.name = rec.host = names[i++ % 3];
    rec.at = Clock::now();
    benchmark::DoNotOptimize(recorder.Add(std::move(rec)));
  };
  for (int k = 0; k < 400; ++k) add();
  for (auto _ : state) add();
}
BENCHMARK(BM_InspectorAdd);

}  // namespace
}  // namespace zolmer::relay

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tunnel's threads still run: leave without unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}
