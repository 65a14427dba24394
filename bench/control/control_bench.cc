// control_bench: what the console costs.
//
// Part one: wrk -t2 -c64 on loopback, in one run, against a minimal handler on the same HTTP
// server (the floor) and against the signed-in overview through the whole control-plane pipeline
// over the memory store; requests per second and the 99th-percentile latency of each, and the
// overview's share of the floor (target: at least 0.5); in the same run, GET /api/v1/keys with a
// bearer key of a workspace holding ten keys (target: at least 0.5 of the floor too). Beside
// them, the overview's own bytes answered by a minimal handler: how much of the overview's cost is
// moving its page rather than making it.
// Each HTTP figure comes with what the server's side of it costs in this process (wrk runs apart):
// operator-new calls per request, counted per thread so that the count does not slow what it
// counts; CPU time per request; and minor page faults per 1000 requests.
// Part two (Google Benchmark): one render of each page of the set with a typical page model.
//
// Usage: control_bench [benchmark flags]; CONTROL_BENCH_SECONDS sets each wrk run (default 5; 0
// skips part one).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "account/memstore.h"
#include "account/rules.h"
#include "base/encoding.h"
#include "base/heap.h"
#include "base/random.h"
#include "control/pages.h"
#include "control/response.h"
#include "control/rules.h"
#include "control/server.h"
#include "http/server.h"
#include "support/loopback.h"
#include "tmpl/funcs.h"
#include "tmpl/template.h"

namespace {

// Allocation counts: a slot per thread (shared only past 64 threads), summed on demand.
struct alignas(64) AllocSlot {
  std::atomic<std::uint64_t> n{0};
};
AllocSlot g_alloc_slots[64];
std::atomic<unsigned> g_alloc_threads{0};

void CountAllocation() {
  thread_local AllocSlot* slot = &g_alloc_slots[g_alloc_threads.fetch_add(1) % 64];
  slot->n.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Allocations() {
  std::uint64_t sum = 0;
  for (const AllocSlot& s : g_alloc_slots) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

void* operator new(std::size_t n) {
  CountAllocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zolmer;
namespace asio = boost::asio;

using bench::Serve;
using bench::Tiny;
using bench::Wrk;
using bench::WrkResult;

// A workspace with two named tunnels and a live browser session; returns the Cookie header.
std::string SignedInWorkspace(account::MemStore& store) {
  const account::Account a = store.CreateAccount("bench@example.test", "bench", "free").value();
  (void)store.ClaimName(a.id, "web-bench");
  (void)store.ClaimName(a.id, "api-bench");
  const std::string cookie = base::HexEncode(base::RandomBytes(32).value());
  const base::Time now = base::Now();
  account::Session s;
  s.token = control::SessionStorageToken(cookie);
  s.id = base::HexEncode(base::RandomBytes(16).value());
  s.identity_id = a.identity_id;
  s.account_id = a.id;
  s.email = a.email;
  s.role = "owner";
  s.created_at = s.last_seen_at = s.authenticated_at = now;
  s.expires_at = s.absolute_expires_at = now + std::chrono::hours(24 * 30);
  s.ip_address = "127.0.0.1";
  (void)store.PutSession(s).value();
  return "Cookie: zolmer_sess_dev=" + cookie +
         "; zolmer_csrf_dev=" + control::NewCSRFToken().value();
}

// Ten keys of a new workspace; returns the Authorization header of the last.
std::string KeyedWorkspace(account::MemStore& store) {
  const account::Account a = store.CreateAccount("keys@example.test", "keys", "free").value();
  std::string raw;
  for (int i = 0; i < 10; ++i) {
    raw = store.IssueKey(a.id, "bench " + std::to_string(i), i == 9 ? "agent" : "publish", {})
              .value()
              .raw;
  }
  return "Authorization: Bearer " + raw;
}

// GET / as the browser of cookie (a "Cookie: ..." line) sends it.
http::Request OverviewRequest(const std::string& cookie) {
  http::Request r;
  r.method = "GET";
  r.path = r.raw_path = r.target = "/";
  r.host = "zolmer.test";
  r.header.Add("Cookie", cookie.substr(std::string_view("Cookie: ").size()));
  return r;
}

// The overview as the console renders it for the signed-in workspace of cookie; the console's
// Handler() has loaded its pages.
std::string OverviewPage(control::Server& console, const std::string& cookie) {
  http::Request r = OverviewRequest(cookie);
  control::Response w;
  console.HandleRoot(w, r);
  if (w.status() != 200) {
    std::fprintf(stderr, "control_bench: the overview answered %d\n", w.status());
    std::exit(1);
  }
  return std::string(w.body());
}

// The whole machine's CPU ticks from /proc/stat: those the host of a virtual machine gave to
// others (steal), and all of them.
std::pair<double, double> MachineTicks() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return {0, 0};
  unsigned long long v[8] = {};
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n != 8) return {0, 0};
  double total = 0;
  for (const auto x : v) total += static_cast<double>(x);
  return {static_cast<double>(v[7]), total};
}

void HttpComparison() {
  const char* env = std::getenv("CONTROL_BENCH_SECONDS");
  if (env != nullptr && std::string_view(env) == "0") return;
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 5;

  auto store = std::make_shared<account::MemStore>();
  control::ServerOptions o;
  o.require_email_verification = false;
  o.dl_dir = "";
  auto console = control::Server::New(store, "zolmer.test", "wss://zolmer.test", o);
  const std::string cookie = SignedInWorkspace(*store);
  const std::string bearer = KeyedWorkspace(*store);
  auto floor = Serve(Tiny, 2);
  auto overview = Serve(console->Handler(), 2);
  // The overview's own bytes answered by a minimal handler: what moving the page costs, apart
  // from making it.
  auto page = std::make_shared<const std::string>(OverviewPage(*console, cookie));
  auto same_bytes = Serve(
      [page](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.header().Set("Content-Length", std::to_string(page->size()));
        co_await w.Write(*page);
      },
      2);
  // What one row's two runs add up to.
  struct Tally {
    WrkResult last;
    double rps_sum = 0;
    double allocs = 0;  // operator new calls
    double cpu = 0;     // this process's CPU seconds, user and system
    double faults = 0;  // minor page faults of this process
    double steal = 0;   // the machine's ticks taken by the host, and all its ticks
    double ticks = 0;
  };
  const auto usage = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return std::pair{cpu, static_cast<double>(u.ru_minflt)};
  };
  const auto run = [&](Tally& t, int port, const std::string& header, const std::string& path) {
    const std::uint64_t allocs = Allocations();
    const auto [cpu, faults] = usage();
    const auto [steal, ticks] = MachineTicks();
    t.last = Wrk(port, seconds, header, path);
    const auto [cpu_after, faults_after] = usage();
    const auto [steal_after, ticks_after] = MachineTicks();
    t.steal += steal_after - steal;
    t.ticks += ticks_after - ticks;
    t.rps_sum += t.last.rps;
    t.allocs += static_cast<double>(Allocations() - allocs);
    t.cpu += cpu_after - cpu;
    t.faults += faults_after - faults;
  };
  Tally f, s, h, v, k;
  for (int round = 0; round < 2; ++round) {  // interleaved, so drift hits all alike
    run(f, floor->port, "", "/");
    run(s, same_bytes->port, "", "/");
    run(h, overview->port, cookie, "/healthz");
    run(v, overview->port, cookie, "/");
    run(k, overview->port, bearer, "/api/v1/keys");
  }
  // Requests counted as rate times duration: wrk's own count differs by the run's slack.
  const auto per_request = [seconds](double total, const Tally& t) {
    return t.rps_sum > 0 ? total / (t.rps_sum * seconds) : 0.0;
  };
  const auto share = [&f](const Tally& t) { return f.rps_sum > 0 ? t.rps_sum / f.rps_sum : 0.0; };
  floor.reset();
  overview.reset();
  same_bytes.reset();
  (void)floor.release();  // their coroutines end with the process
  (void)overview.release();
  (void)same_bytes.release();
  std::printf("\nControl plane over HTTP, wrk -t2 -c64, 2 x %d s each, 2 server threads:\n",
              seconds);
  std::printf("  floor (minimal handler):     %10.0f req/s  p99 %s\n", f.rps_sum / 2,
              f.last.p99.c_str());
  std::printf("  the overview's %zu bytes, minimal handler:%6.0f req/s  p99 %s  (%.2fx)\n",
              page->size(), s.rps_sum / 2, s.last.p99.c_str(), share(s));
  // The same pipeline with its cheapest route: what the filters cost before any page work.
  std::printf("  /healthz through the pipeline:%9.0f req/s  p99 %s  (%.2fx)\n", h.rps_sum / 2,
              h.last.p99.c_str(), share(h));
  std::printf(
      "  signed-in overview, MemStore:%10.0f req/s  p99 %s  (%.2fx the floor; target 0.5x)%s%s\n",
      v.rps_sum / 2, v.last.p99.c_str(), share(v), v.last.non2xx.empty() ? "" : "  ",
      v.last.non2xx.c_str());
  std::printf(
      "  GET /api/v1/keys, bearer key: %9.0f req/s  p99 %s  (%.2fx the floor; target 0.5x)%s%s\n",
      k.rps_sum / 2, k.last.p99.c_str(), share(k), k.last.non2xx.empty() ? "" : "  ",
      k.last.non2xx.c_str());
  std::printf(
      "  operator new per request: floor %.0f, same bytes %.0f, /healthz %.0f, overview %.0f, "
      "keys %.0f\n",
      per_request(f.allocs, f), per_request(s.allocs, s), per_request(h.allocs, h),
      per_request(v.allocs, v), per_request(k.allocs, k));
  // What a loaded machine distorts least: the server's CPU time (user and system) per request.
  std::printf(
      "  server CPU per request: floor %.1f us, same bytes %.1f us, /healthz %.1f us, "
      "overview %.1f us, keys %.1f us\n",
      per_request(f.cpu, f) * 1e6, per_request(s.cpu, s) * 1e6, per_request(h.cpu, h) * 1e6,
      per_request(v.cpu, v) * 1e6, per_request(k.cpu, k) * 1e6);
  // Memory the allocator handed back to the system and took again shows up here, each fault
  // costing a trap and, before it, a TLB shoot-down on every CPU the process ran on.
  std::printf(
      "  minor page faults per 1000 requests: floor %.1f, same bytes %.1f, /healthz %.1f, "
      "overview %.1f, keys %.1f\n",
      per_request(f.faults, f) * 1e3, per_request(s.faults, s) * 1e3,
      per_request(h.faults, h) * 1e3, per_request(v.faults, v) * 1e3,
      per_request(k.faults, k) * 1e3);
  // On a virtual machine whose host takes much of the CPU time, every figure above is slower than
  // the code, and the slower rows lose more.
  const auto steal = [](const Tally& t) { return t.ticks > 0 ? 100 * t.steal / t.ticks : 0.0; };
  std::printf(
      "  CPU time the host took (steal): floor %.1f %%, same bytes %.1f %%, /healthz %.1f %%, "
      "overview %.1f %%, keys %.1f %%\n",
      steal(f), steal(s), steal(h), steal(v), steal(k));
  std::fflush(stdout);
}

// A typical page model: a workspace with eight tunnels and two agents.
zolmer::tmpl::Value TypicalView() {
  control::View v;
  v.Active = "overview";
  v.CSRF = "qWx1c2VydmVyLXNpZGUtY3NyZi10b2tlbi0wMTIzNDU2";
  v.Base = "zolmer.example";
  v.Relay = "wss://zolmer.example";
  v.Email = v.OwnerEmail = "owner@example.com";
  v.Slug = "acme";
  v.Plan = "pro";
  v.MaxTunnels = 25;
  v.PlanBytes = std::int64_t{100} << 30;
  v.Role = "owner";
  v.CanManage = true;
  v.ActionToken = "/keys";
  v.PrefillEmail = "owner@example.com";
  v.LoggedIn = true;
  v.MachineName = "2 machines";
  v.MonthlyUsed = std::int64_t{37} << 30;
  const base::Time now = base::Now();
  for (int i = 0; i < 8; ++i) {
    control::Tunnel t;
    t.Name = "svc" + std::to_string(i) + "-acme";
    t.URL = "https://" + t.Name + ".zolmer.example";
    t.Target = "localhost:" + std::to_string(3000 + i);
    t.Status = i == 7 ? "down" : "live";
    t.Requests = 12345 * (i + 1);
    t.Traffic = std::int64_t{987654} * (i + 1);
    t.Errors = i;
    t.LastActive = now - std::chrono::seconds(40 * i);
    t.Since = now - std::chrono::hours(3 * i);
    v.Tunnels.push_back(t);
  }
  v.Stats = control::StatsOf(v.Tunnels);
  v.TrafficPct = control::CappedPercent(v.MonthlyUsed, v.PlanBytes);
  v.TunnelPct = control::CappedPercent(v.Stats.Online, v.MaxTunnels);
  return control::ToValue(v);
}

const tmpl::Set& Pages() {
  static const std::unique_ptr<tmpl::Set> set = [] {
    auto s = control::ParsePageTemplates(tmpl::PageFuncs([] { return base::Now(); }));
    if (!s) {
      std::fprintf(stderr, "templates: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return *set;
}

void BM_Render(benchmark::State& state, const char* page) {
  const tmpl::Set& set = Pages();
  const tmpl::Value view = TypicalView();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (auto r = set.Execute(page, view, out); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The view as Build makes it, converted for the templates, without rendering.
void BM_ViewToValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TypicalView());
}
BENCHMARK(BM_ViewToValue);

// The signed-in overview's handler alone, in this thread: session and workspace lookups, Build
// and the render, without HTTP and without the pipeline.
void BM_OverviewHandler(benchmark::State& state) {
  auto store = std::make_shared<account::MemStore>();
  control::ServerOptions o;
  o.require_email_verification = false;
  o.dl_dir = "";
  auto console = control::Server::New(store, "zolmer.test", "wss://zolmer.test", o);
  console->LoadPages();
  const std::string cookie = SignedInWorkspace(*store);
  http::Request r = OverviewRequest(cookie);
  const std::uint64_t allocs = Allocations();
  for (auto _ : state) {
    control::Response w;
    console->HandleRoot(w, r);
    if (w.status() != 200) {
      state.SkipWithError("overview did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(w.body().data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(Allocations() - allocs),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OverviewHandler);

}  // namespace

int main(int argc, char** argv) {
  zolmer::base::RetainFreedMemory();  // as the zolmer executable does
  for (const char* page : {"landing", "download", "notfound", "terms", "privacy", "network",
                           "overview", "register", "login", "reauth"}) {
    benchmark::RegisterBenchmark((std::string("BM_Render/") + page).c_str(), BM_Render, page);
  }
  HttpComparison();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
