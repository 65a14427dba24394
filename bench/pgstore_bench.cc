// Rate and latency of the PostgreSQL store's hot operations against a throw-away local server:
// AccountByKey (every API request and agent registration), ClaimName of a name already held (an
// agent reconnecting) and of a new name with its release, and AddAudit, each on 1 and 16 threads
// beside the same pool running SELECT 1, the floor any statement pays. Every row runs for a
// bounded time; the table shows operations per second, the median and 99th percentile latency and
// the rate as a share of the SELECT 1 rate on as many threads.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/migrations.h"
#include "account/pgstore.h"
#include "account/pgstore_accounts.h"
#include "account/pgstore_sql.h"
#include "account/rules.h"
#include "base/env.h"
#include "secretbox/keyring.h"
#include "support/pg_server.h"

namespace zolmer::account {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkspaces = 64;
constexpr std::string_view kEnvelopeKeys = "k1:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

[[noreturn]] void Die(std::string_view what, const base::Error& err) {
  std::fprintf(stderr, "pgstore_bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.message().c_str());
  std::exit(1);
}

struct Result {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::int64_t ops = 0;
  std::int64_t failures = 0;
};

// Runs op(thread) on `threads` threads for `duration` after a short warm-up; op returns false on
// a failure, which is counted.
Result Run(int threads, std::chrono::milliseconds duration, const std::function<bool(int)>& op) {
  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::atomic<std::int64_t> failures{0};
  std::barrier start(threads + 1);
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      latencies[t].reserve(1 << 16);
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const bool ok = op(t);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
        if (!measuring.load(std::memory_order_relaxed)) continue;
        if (!ok) failures.fetch_add(1);
        latencies[t].push_back(ns.count());
      }
    });
  }
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measuring = true;
  const auto began = Clock::now();
  std::this_thread::sleep_for(duration);
  measuring = false;
  const auto elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  for (auto& th : pool) th.join();

  std::vector<std::int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.ops = static_cast<std::int64_t>(all.size());
  r.failures = failures.load();
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return static_cast<double>(all[std::min(
               all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]) /
           1000.0;
  };
  r.per_second = static_cast<double>(all.size()) / elapsed;
  r.p50_us = at(0.50);
  r.p99_us = at(0.99);
  return r;
}

int Main() {
  const auto duration =
      std::chrono::milliseconds(EnvInt("ZOLMER_BENCH_MILLIS", 3000, 200, 60000));  // per row
  auto server = zolmer::testing::PgServer::Start();
  if (!server) Die("start server", server.error());
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  if (auto r = zolmer::testing::PgCreateDatabase((*server)->Url("postgres"), "bench"); !r) {
    Die("create database", r.error());
  }
  const std::string url = (*server)->Url("bench");
  if (auto r = MigratePg(ctx, url); !r) Die("migrate", r.error());
  auto keys = secretbox::Keyring::Parse(kEnvelopeKeys);
  if (!keys) Die("keys", keys.error());
  auto pool = ApplicationPool(url);
  if (!pool) Die("pool", pool.error());
  const int max_conns = (*pool)->config().max_conns;
  auto store = std::make_unique<PgStore>(std::move(*pool), std::move(*keys), PgStoreOptions{});

  std::vector<std::string> accounts, raw_keys;
  for (int i = 0; i < kWorkspaces; ++i) {
    auto a = store->CreateAccount("", "bench-" + std::to_string(i), "pro");
    if (!a) Die("create account", a.error());
    auto k = store->IssueKey(a->id, "agent", "agent", {});
    if (!k) Die("issue key", k.error());
    if (auto r = store->ClaimName(a->id, "held-" + std::to_string(i)); !r) Die("claim", r.error());
    accounts.push_back(a->id);
    raw_keys.push_back(k->raw);
  }

  std::printf("server: PostgreSQL on loopback TCP,");
  for (const char* setting :
       {"server_version", "fsync", "synchronous_commit", "shared_buffers", "max_connections"}) {
    auto rows = store->pool().Exec(ctx, std::string("SHOW ") + setting);
    std::printf(" %s=%s", setting, rows ? rows->Str(0, 0).c_str() : "?");
  }
  std::printf("\npool: %d connections at most; %lld ms per row, %d workspaces\n\n", max_conns,
              static_cast<long long>(duration.count()), kWorkspaces);

  // AddAudit reports nothing; it counts as written once an event lands in the table.
  store->AddAudit(accounts[0], "bench", "bench.probe", "", "", "");
  auto probe = store->pool().Exec(ctx, "SELECT count(*) FROM audit_events");
  const bool audit_written = probe && probe->Str(0, 0) != "0";

  struct Op {
    std::string name;
    std::function<bool(int)> run;
  };
  auto op_ctx = [] { return base::Context::Background().WithTimeout(std::chrono::seconds(30)); };
  const std::vector<Op> ops = {
      {"SELECT 1 (floor)",
       [&](int) { return store->pool().Exec(op_ctx(), "SELECT 1").has_value(); }},
      {"AccountByKey",
       [&](int t) { return store->AccountByKey(raw_keys[t % kWorkspaces]).has_value(); }},
      // Where AccountByKey's time goes: its stamp alone, and its read alone.
      {"  its UPDATE alone",
       [&](int t) {
         return store->pool()
             .Exec(op_ctx(),
                   "UPDATE api_keys SET last_used_at = now() WHERE hash = $1 RETURNING id",
                   {HashKey(raw_keys[t % kWorkspaces])})
             .has_value();
       }},
      {"  its SELECT alone",
       [&](int t) {
         static const std::string kRead = fmt::format(
             "SELECT {}, {} FROM api_keys k JOIN accounts a ON a.id = k.account_id "
             "WHERE k.hash = $1",
             pgsql::KeyColumnsSQL("k"), pgsql::AccountColumnsSQL("a", 2));
         return store->pool()
             .Exec(op_ctx(), kRead, {HashKey(raw_keys[t % kWorkspaces]), pgsql::Time(base::Now())})
             .has_value();
       }},
      {"ClaimName, held name",
       [&](int t) {
         return store
             ->ClaimName(accounts[t % kWorkspaces], "held-" + std::to_string(t % kWorkspaces))
             .has_value();
       }},
      {"ClaimName new + release",
       [&](int t) {
         const std::string name = "fresh-" + std::to_string(t);
         const std::string& id = accounts[t % kWorkspaces];
         return store->ClaimName(id, name).has_value() && store->ReleaseName(id, name).has_value();
       }},
      {"AddAudit",
       [&](int t) {
         store->AddAudit(accounts[t % kWorkspaces], "bench", "bench.event", "target", "127.0.0.1",
                         "detail");
         return true;
       }},
  };

  std::printf("%-26s %7s %12s %10s %10s %8s %9s\n", "operation", "threads", "ops/s", "p50 us",
              "p99 us", "x floor", "failures");
  for (int threads : {1, 16}) {
    double floor = 0;
    for (const auto& op : ops) {
      if (op.name == "AddAudit" && !audit_written) {
        std::printf("%-26s %7d   not measured: AddAudit of this build stores no event\n",
                    op.name.c_str(), threads);
        continue;
      }
      const Result r = Run(threads, duration, op.run);
      if (floor == 0) floor = r.per_second;
      std::printf("%-26s %7d %12.0f %10.1f %10.1f %8.2f %9lld\n", op.name.c_str(), threads,
                  r.per_second, r.p50_us, r.p99_us, floor > 0 ? r.per_second / floor : 0.0,
                  static_cast<long long>(r.failures));
      std::fflush(stdout);
    }
  }
  store->Close();
  return 0;
}

}  // namespace
}  // namespace zolmer::account

int main() { return zolmer::account::Main(); }
