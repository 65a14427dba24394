// Throughput of the memory store's hot operations: AccountByKey (every hosted agent registration)
// and ClaimName, on one thread and on eight threads sharing the store.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "account/memstore.h"

namespace zolmer::account {
namespace {

constexpr int kWorkspaces = 64;

struct Shared {
  std::shared_ptr<MemStore> store = NewMemStore();
  std::vector<std::string> account_ids;
  std::vector<std::string> raw_keys;

  Shared() {
    for (int i = 0; i < kWorkspaces; ++i) {
      auto a = store->CreateAccount("", "bench-" + std::to_string(i), "pro");
      auto k = store->IssueKey(a->id, "agent", "agent", {});
      account_ids.push_back(a->id);
      raw_keys.push_back(k->raw);
    }
  }
};

Shared& Store() {
  static Shared shared;
  return shared;
}

void BM_AccountByKey(benchmark::State& state) {
  Shared& s = Store();
  const std::string& raw = s.raw_keys[state.thread_index() % kWorkspaces];
  for (auto _ : state) {
    auto got = s.store->AccountByKey(raw);
    if (!got) state.SkipWithError("key refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountByKey)->Threads(1)->Threads(8)->UseRealTime();

// A name the workspace does not hold yet: the quota count and the insert, then its release.
void BM_ClaimNewNameAndRelease(benchmark::State& state) {
  Shared& s = Store();
  const std::string& id = s.account_ids[state.thread_index() % kWorkspaces];
  const std::string name = "fresh-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (!s.store->ClaimName(id, name)) state.SkipWithError("claim refused");
    benchmark::DoNotOptimize(s.store->ReleaseName(id, name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimNewNameAndRelease)->Threads(1)->Threads(8)->UseRealTime();

// A name the workspace holds already: what every reconnecting agent asks.
void BM_ClaimHeldName(benchmark::State& state) {
  Shared& s = Store();
  const std::string& id = s.account_ids[state.thread_index() % kWorkspaces];
  const std::string name = "held-" + std::to_string(state.thread_index());
  if (!s.store->ClaimName(id, name)) state.SkipWithError("claim refused");
  for (auto _ : state) benchmark::DoNotOptimize(s.store->ClaimName(id, name));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimHeldName)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zolmer::account

BENCHMARK_MAIN();
