// observability_bench: what the metrics runtime costs the hot paths.
//
// Part one (Google Benchmark): the relay's per-read and per-request hooks on eight threads beside
// a bare add to one shared atomic, the floor any shared counter pays.
// Part two: requests per second of the HTTP server with a tiny handler, bare and behind the
// request middleware (its access lines going to a file), measured with wrk -c64 in the same run.
//
// Usage: observability_bench [benchmark flags]; OBS_BENCH_SECONDS sets each wrk run (default 5; 0
// skips it).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "http/server.h"
#include "observability/logger.h"
#include "observability/runtime.h"
#include "observability/trace.h"
#include "support/loopback.h"

namespace {

using namespace zolmer;
namespace asio = boost::asio;

observability::Runtime& Rt() {
  static std::unique_ptr<observability::Runtime> rt = [] {
    auto r = observability::Runtime::New(base::Context::Background(), "relay");
    if (!r) {
      std::fprintf(stderr, "runtime: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    base::SetLogWriter(nullptr);  // the benchmark's own output stays plain
    return std::move(*r);
  }();
  return *rt;
}

std::atomic<std::uint64_t> shared_counter{0};

void BM_SharedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) shared_counter.fetch_add(4096, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomicAdd)->Threads(8)->UseRealTime();

void BM_RelayBytes(benchmark::State& state) {
  observability::Runtime& rt = Rt();
  const char* dir = state.thread_index() % 2 ? "to_service" : "from_service";
  for (auto _ : state) rt.RelayBytes(dir, 4096);
}
BENCHMARK(BM_RelayBytes)->Threads(8)->UseRealTime();

void BM_RelayRequest(benchmark::State& state) {
  observability::Runtime& rt = Rt();
  for (auto _ : state) rt.RelayRequest("200");
}
BENCHMARK(BM_RelayRequest)->Threads(8)->UseRealTime();

// One access line through the JSON writer, its output dropped: the per-request logging cost.
void BM_AccessLine(benchmark::State& state) {
  observability::JsonLogWriter w("relay", "bench",
                                 [](std::string_view) { return base::Result<void>{}; });
  const std::string line =
      "http request_id=0123456789abcdef0123456789abcdef method=GET path=/ status=200 "
      "duration_ms=0";
  for (auto _ : state) benchmark::DoNotOptimize(w.Write(line));
}
BENCHMARK(BM_AccessLine);

void BM_SpanStartEnd(benchmark::State& state) {
  observability::Tracer& t = Rt().tracer();
  for (auto _ : state) {
    auto span = t.Start("relay GET", nullptr,
                        {{"http.request.method", std::string("GET")},
                         {"url.path", std::string("/")},
                         {"zolmer.request_id", std::string("0123456789abcdef0123456789abcdef")}});
    span->SetAttribute("http.response.status_code", std::int64_t(200));
    span->End();
  }
}
BENCHMARK(BM_SpanStartEnd);

using bench::Serve;
using bench::Tiny;

double Wrk(int port, int seconds) { return bench::Wrk(port, seconds).rps; }

void HttpComparison() {
  const char* env = std::getenv("OBS_BENCH_SECONDS");
  if (env != nullptr && std::string_view(env) == "0") return;  // hooks only
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 5;
  observability::Runtime& rt = Rt();
  char path[] = "/tmp/observability-bench-XXXXXX";
  const int log_fd = mkstemp(path);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);

  auto bare = Serve(Tiny, 2);
  auto instrumented = Serve(rt.Middleware(Tiny), 2);
  // Access lines go to the file through the process logger, as in a hosted process.
  observability::ConfigureLogger("relay", "bench");
  dup2(log_fd, STDOUT_FILENO);
  double r_bare = 0, r_mw = 0;
  for (int round = 0; round < 2; ++round) {  // interleaved, so drift hits both alike
    r_bare += Wrk(bare->port, seconds);
    r_mw += Wrk(instrumented->port, seconds);
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  base::SetLogWriter(nullptr);
  bare.reset();
  instrumented.reset();
  // The servers' coroutines die with the process; tearing them down here buys nothing.
  (void)bare.release();
  (void)instrumented.release();
  const off_t log_bytes = lseek(log_fd, 0, SEEK_END);
  close(log_fd);
  unlink(path);
  std::printf("\nHTTP server, tiny handler, wrk -t2 -c64, 2 x %d s each, 2 server threads:\n",
              seconds);
  std::printf("  bare:            %10.0f req/s\n", r_bare / 2);
  std::printf("  with middleware: %10.0f req/s  (%.2fx; %lld bytes of access lines)\n", r_mw / 2,
              r_bare > 0 ? r_mw / r_bare : 0.0, static_cast<long long>(log_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HttpComparison();
  return 0;
}
