// The per-request work on HTTP heads that does not touch a socket: the request's fields stored
// with canonical names, and a response head written. A fixed number of iterations, so that
// instruction counts (valgrind --tool=callgrind) compare between builds.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>

#include "http/header.h"
#include "http/wire.h"

namespace {

using zolmer::http::Header;

constexpr int kIterations = 200000;

// The fields of a small proxied request, as clients send them.
constexpr std::pair<std::string_view, std::string_view> kRequestFields[] = {
    {"Host", "demo.tunnel.example.com"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    {"Accept", "*/*"},
    {"Accept-Encoding", "gzip, deflate"},
    {"Connection", "keep-alive"},
    {"x-request-id", "0f8c1a2e"},
    {"content-type", "application/json"},
    {"Content-Length", "100"},
};

void BM_RequestFields(benchmark::State& state) {
  Header h;
  for (auto _ : state) {
    h.clear();
    for (const auto& [name, value] : kRequestFields) h.Add(name, value);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_RequestFields)->Iterations(kIterations);

void BM_ResponseHead(benchmark::State& state) {
  Header h;
  h.Add("Content-Type", "text/plain; charset=utf-8");
  h.Add("Content-Length", "100");
  h.Add("Date", "Wed, 16 Dec 2026 22:00:00 GMT");
  h.Add("Server", "origin/1.0");
  h.Add("Cache-Control", "no-store, max-age=0");
  h.Add("X-Request-Id", "0f8c1a2e-5b7d-4e1f-9a3c-2d6e8f0b1c4a");
  std::string out;
  for (auto _ : state) {
    out.clear();
    zolmer::http::AppendHeader(out, h);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResponseHead)->Iterations(kIterations);

void BM_Target(benchmark::State& state) {
  for (auto _ : state) {
    auto t = zolmer::http::ParseTarget("/api/v1/items/42?fields=name,size&page=2");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Target)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
