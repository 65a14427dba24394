// One yamux session over loopback TCP beside the raw TCP connection it runs on: bulk transfer
// on one and on 16 streams, streams opened and closed per second, and the memory an idle stream
// costs. Both ends run in this process on one io_context, served by one thread (no hand-offs
// between threads) or by four (the runtime's model: coroutines spread over the cores).
//
// Wall-clock rates move with the load of the machine; the bulk benchmarks also report the process
// CPU time and the heap allocations per 256 MiB moved, which load distorts much less.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "net/serial_executor.h"
#include "net/tcp.h"

// Every allocation through operator new is counted (Asio's handlers, coroutine frames, ours).
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zolmer::mux {
namespace {

namespace asio = boost::asio;

// The process's CPU time and allocations over a benchmark's iterations, reported per iteration.
class CostMeter {
 public:
  CostMeter() : cpu_(CpuSeconds()), allocations_(g_allocations.load()) {}
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = (CpuSeconds() - cpu_) * 1e3 / n;
    state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocations_) / n;
  }

 private:
  static double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double cpu_;
  std::uint64_t allocations_;
};

constexpr std::size_t kChunk = 64 * 1024;

// The io_context and its threads, shared by every benchmark.
class Loop {
 public:
  explicit Loop(int threads) : work_(io_.get_executor()) {
    // One thread is the runtime's model (net::IoPool): sessions then need no strand.
    if (threads == 1) net::MarkOneThread(io_);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs task on a strand of the loop and waits for it.
  template <typename T>
  T Run(net::Task<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The loop for state.range(0) threads, made on first use and kept for the whole run.
Loop& TheLoop(const benchmark::State& state) {
  static std::map<int, std::unique_ptr<Loop>>* loops = new std::map<int, std::unique_ptr<Loop>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& loop = (*loops)[static_cast<int>(state.range(0))];
  if (!loop) loop = std::make_unique<Loop>(static_cast<int>(state.range(0)));
  return *loop;
}

// Runs the tasks at once, each on the executor given beside it, or on its own strand.
net::Task<void> All(std::vector<net::Task<void>> tasks,
                    std::vector<asio::any_io_executor> executors = {}) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                     std::declval<net::Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::any_io_executor on =
        i < executors.size() ? executors[i] : asio::any_io_executor(asio::make_strand(ex));
    ops.push_back(asio::co_spawn(on, std::move(tasks[i]), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

struct TcpPair {
  std::unique_ptr<net::Stream> a, b;
};

net::Task<TcpPair> Connect() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto listener = net::ListenTCP(ex, "127.0.0.1:0");
  auto [accepted, dialled] =
      co_await ((*listener)->Accept() && net::DialTCP((*listener)->Address()));
  co_return TcpPair{std::move(*dialled), std::move(*accepted)};
}

net::Task<void> Send(net::Stream& s, std::size_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (!co_await s.Write(buf)) co_return;
  }
}

net::Task<void> Receive(net::Stream& s, std::size_t bytes) {
  std::vector<char> buf(kChunk);
  for (std::size_t got = 0; got < bytes;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return;
    got += *n;
  }
}

net::Task<void> Transfer(net::Stream& from, net::Stream& to, std::size_t bytes) {
  std::vector<net::Task<void>> t;
  t.push_back(Send(from, bytes));
  t.push_back(Receive(to, bytes));
  co_await All(std::move(t));
}

constexpr std::size_t kBulk = 256 << 20;

void BM_RawTcpBulk(benchmark::State& state) {
  auto& loop = TheLoop(state);
  auto pair = loop.Run(Connect());
  CostMeter cost;
  for (auto _ : state) loop.Run(Transfer(*pair.a, *pair.b, kBulk));
  cost.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_RawTcpBulk)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct SessionPair {
  std::shared_ptr<Session> client, server;
};

SessionPair MakeSessions(Loop& loop) {
  auto tcp = loop.Run(Connect());
  return {*Session::Client(loop.executor(), std::move(tcp.a)),
          *Session::Server(loop.executor(), std::move(tcp.b))};
}

void CloseSessions(Loop& loop, SessionPair& p) {
  p.client->Close();
  p.server->Close();
  loop.Run([](SessionPair& p) -> net::Task<void> {
    co_await p.client->Wait();
    co_await p.server->Wait();
  }(p));
}

void BM_MuxBulk(benchmark::State& state) {
  auto& loop = TheLoop(state);
  auto sessions = MakeSessions(loop);
  const int n = static_cast<int>(state.range(1));
  struct StreamPair {
    std::unique_ptr<Stream> c, s;
  };
  std::vector<StreamPair> streams;
  for (int i = 0; i < n; ++i) {
    streams.push_back(loop.Run([](SessionPair& p) -> net::Task<StreamPair> {
      auto c = co_await p.client->Open();
      (void)co_await (*c)->Write(std::string_view("x"));
      auto s = co_await p.server->Accept();
      char b;
      (void)co_await (*s)->ReadSome(std::span(&b, 1));
      co_return StreamPair{std::move(*c), std::move(*s)};
    }(sessions)));
  }
  // The sending and the receiving ends run on their sessions' executors, where the sessions
  // complete their operations inline.
  CostMeter cost;
  for (auto _ : state) {
    std::vector<net::Task<void>> t;
    std::vector<asio::any_io_executor> on;
    for (auto& sp : streams) {
      t.push_back(Send(*sp.c, kBulk / n));
      on.push_back(sessions.client->Executor());
      t.push_back(Receive(*sp.s, kBulk / n));
      on.push_back(sessions.server->Executor());
    }
    loop.Run(All(std::move(t), std::move(on)));
  }
  cost.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  streams.clear();
  CloseSessions(loop, sessions);
}
BENCHMARK(BM_MuxBulk)
    ->ArgNames({"threads", "streams"})
    ->ArgsProduct({{1, 4}, {1, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Streams opened, used for one byte each way and closed by both sides, 64 at a time.
void BM_MuxOpenClose(benchmark::State& state) {
  auto& loop = TheLoop(state);
  auto sessions = MakeSessions(loop);
  constexpr int kWorkers = 64;
  constexpr int kPerWorker = 100;
  auto server = [](std::shared_ptr<Session> s) -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto st = co_await s->Accept();
      if (!st) co_return;
      asio::co_spawn(
          asio::make_strand(ex),
          [](std::unique_ptr<Stream> st) -> net::Task<void> {
            char b;
            while (co_await st->ReadSome(std::span(&b, 1))) {
              (void)co_await st->Write(std::string_view("y"));
            }
            st->Close();
          }(std::move(*st)),
          asio::detached);
    }
  };
  asio::co_spawn(asio::make_strand(loop.executor()), server(sessions.server), asio::detached);
  CostMeter cost;
  for (auto _ : state) {
    std::vector<net::Task<void>> t;
    for (int w = 0; w < kWorkers; ++w) {
      t.push_back([](std::shared_ptr<Session> c) -> net::Task<void> {
        for (int i = 0; i < kPerWorker; ++i) {
          auto st = co_await c->Open();
          if (!st) co_return;
          (void)co_await (*st)->Write(std::string_view("x"));
          (void)co_await (*st)->CloseWrite();
          char b;
          while (co_await (*st)->ReadSome(std::span(&b, 1))) {
          }
        }
      }(sessions.client));
    }
    loop.Run(All(std::move(t)));
  }
  cost.Report(state);
  state.SetItemsProcessed(state.iterations() * kWorkers * kPerWorker);
  CloseSessions(loop, sessions);
}
BENCHMARK(BM_MuxOpenClose)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Heap growth per idle stream, open on one end and accepted on the other: both ends together,
// so one end's share is half of it.
void BM_MuxIdleStreamMemory(benchmark::State& state) {
  auto& loop = TheLoop(state);
  constexpr int kStreams = 10000;
  for (auto _ : state) {
    auto sessions = MakeSessions(loop);
    std::vector<std::unique_ptr<Stream>> held;
    held.reserve(2 * kStreams);
    // Warm up both sessions so that their own buffers are not counted.
    for (int i = 0; i < 2; ++i) {
      loop.Run([](SessionPair& p, std::vector<std::unique_ptr<Stream>>& held) -> net::Task<void> {
        auto c = co_await p.client->Open();
        auto s = co_await p.server->Accept();
        held.push_back(std::move(*c));
        held.push_back(std::move(*s));
      }(sessions, held));
    }
    held.clear();
    std::size_t before = mallinfo2().uordblks;
    loop.Run([](SessionPair& p, std::vector<std::unique_ptr<Stream>>& held) -> net::Task<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto c = co_await p.client->Open();
        auto s = co_await p.server->Accept();
        held.push_back(std::move(*c));
        held.push_back(std::move(*s));
      }
      // Every acknowledgement has arrived once a ping comes back.
      (void)co_await p.client->Ping();
    }(sessions, held));
    std::size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / static_cast<double>(kStreams);
    held.clear();
    CloseSessions(loop, sessions);
  }
}
BENCHMARK(BM_MuxIdleStreamMemory)
    ->ArgNames({"threads"})
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolmer::mux

BENCHMARK_MAIN();
