#pragma once
// What the hosted modes run between reading their flags and building their handler: the one
// store of the process, the development seed, and the background workers the store supports.
// Each worker asks the store for the narrower interface it needs and stays off without it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/records.h"
#include "account/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "observability/runtime.h"

namespace zolmer::relay {
class Registry;
class Relay;
struct RequestLog;
}  // namespace zolmer::relay

namespace zolmer::cloud {

// The background tasks of a hosted process, each on a thread of its own. A serving process
// leaves them running until it exits; Stop is for teardown and in-process tests.
class Workers {
 public:
  Workers();
  ~Workers();  // Stop
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs body with the workers' context, which ends at Stop.
  void Start(std::function<void(const base::Context&)> body);
  // Ends the context and waits for every task.
  void Stop();
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// How openStore tries the database.
struct OpenStoreOptions {
  int attempts = 30;
  base::Duration pause = std::chrono::seconds(2);          // after every failed attempt
  base::Duration attempt_limit = std::chrono::seconds(5);  // per connection attempt
};

// The PostgreSQL store when database_url is not empty (tried `attempts` times, logging progress
// on the first attempt and every fifth), else a new memory store; the last error after the last
// attempt.
base::Result<std::shared_ptr<account::Store>> TryOpenStore(const std::string& database_url,
                                                           const OpenStoreOptions& options = {});
// TryOpenStore, ending the process with status 1 when the database never answered.
std::shared_ptr<account::Store> OpenStore(const std::string& database_url,
                                          const OpenStoreOptions& options = {});

// The pool gauges, read at every scrape, when the store is the PostgreSQL store.
void RegisterDatabasePoolMetrics(observability::Runtime& runtime,
                                 const std::shared_ptr<account::Store>& store);

// The product-accounts gauge: refreshed once before returning, then every 60 s.
void StartProductMetrics(const std::shared_ptr<account::Store>& store,
                         observability::Runtime& runtime, Workers& workers);
// One refresh of the product-accounts gauge (5 s at most).
void RefreshProductMetrics(account::ProductAnalyticsProvider& provider,
                           observability::Runtime& runtime);

// The outbound webhook dispatcher over the store's delivery queue (private destinations refused).
void StartWebhookDispatcher(const std::shared_ptr<account::Store>& store,
                            observability::Runtime& runtime, Workers& workers);

// The privacy worker: one due job at once and one every second.
void StartPrivacyWorker(const std::shared_ptr<account::Store>& store,
                        observability::Runtime& runtime, Workers& workers);

// ZOLMER_INSPECTOR_DURABLE_METADATA, trimmed, is "1" or "true" in any case.
bool DurableInspectorEnabled();
bool DurableInspectorEnabledFrom(std::string_view value);

// Starts the writer of the relay's inspector metadata when durable metadata is asked for and the
// store keeps it, and returns the sink that feeds it; otherwise returns no sink.
std::function<bool(relay::RequestLog)> StartInspectorPersistence(
    const std::shared_ptr<account::Store>& store, observability::Runtime& runtime,
    Workers& workers);

// The demonstration workspace of local development.
inline constexpr std::string_view kSeedOwner = "owner@demo.localhost";
inline constexpr std::string_view kSeedSlug = "demo";

// Whether ZOLMER_DEV_SEED asks for the seed: "true" in any case, or exactly "1".
bool DevSeedRequested();
bool DevSeedRequestedFrom(std::string_view value);

// Creates or refreshes the workspace "demo" of kSeedOwner on plan "pro" with the password, and
// marks the owner's address verified. Refused for any domain but localhost and names under it,
// and without a password.
base::Result<void> SeedDevelopmentStore(const std::shared_ptr<account::Store>& store,
                                        std::string_view domain, std::string_view password);

// A fresh agent key of the seeded workspace, written to path (mode 0600) for a local agent to
// publish with; only after a successful seed.
base::Result<void> IssueDevelopmentKey(const std::shared_ptr<account::Store>& store,
                                       const std::string& path);

// The idempotency key of one usage record: 32 lower-case hex characters of fresh random bytes.
std::string UsageSourceID();

// ZOLMER_USAGE_FLUSH_INTERVAL: a duration of at least 1 s, else 5 s.
base::Duration UsageFlushInterval(std::optional<std::string> value);

struct MeterOptions {
  base::Clock now;                 // empty: the system clock
  base::Duration interval{};       // 0: from ZOLMER_USAGE_FLUSH_INTERVAL
  std::size_t max_pending = 1000;  // no new readings while this many records wait
  // Where records go; empty: the store's own ledger, when it keeps one.
  std::shared_ptr<account::UsageRecorder> recorder;
};

// Moves the relay's per-workspace byte meters into the store: into the idempotent usage ledger
// when the store keeps one, else onto the monthly counters.
class MeterLoop : public std::enable_shared_from_this<MeterLoop> {
 public:
  MeterLoop(relay::Registry& registry, std::shared_ptr<account::Store> store,
            MeterOptions options = {});
  ~MeterLoop();
  MeterLoop(const MeterLoop&) = delete;
  MeterLoop& operator=(const MeterLoop&) = delete;

  // Starts the ticker on a thread of its own (once).
  void Start();
  // Stops the ticker, then runs one last tick: reads the meters and writes the pending records
  // once. Waits at most limit; false when that tick was still running then (it goes on).
  bool Finish(base::Duration limit);

  // One tick, on the caller's thread; not while the ticker runs.
  void Tick();
  // The records waiting for the ledger, oldest first; not while the ticker runs.
  const std::vector<account::UsageRecord>& pending() const { return pending_; }
  base::Duration interval() const { return interval_; }

 private:
  relay::Registry& registry_;
  std::shared_ptr<account::Store> store_;
  std::shared_ptr<account::UsageRecorder> recorder_;
  base::Clock now_;
  base::Duration interval_;
  std::size_t max_pending_;
  std::vector<account::UsageRecord> pending_;
  bool failing_ = false;  // a failure was logged since the list was last empty

  std::mutex mu_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

// Builds and starts the meter loop of a relay.
std::shared_ptr<MeterLoop> StartMeterLoop(relay::Registry& registry,
                                          const std::shared_ptr<account::Store>& store);

// ZOLMER_MAINTENANCE_INTERVAL: at least one minute, else 24 h (with a warning when it was set).
base::Duration MaintenanceInterval(std::optional<std::string> value);
// One retention sweep with the default policy, logging what it removed.
void MaintenanceSweep(account::Maintainer& maintainer, const base::Context& ctx, base::Time now);
// When the store is a Maintainer: a sweep at once, then one every interval.
void StartMaintenanceLoop(const std::shared_ptr<account::Store>& store, Workers& workers);

// Flushes and stops the trace pipeline within 5 s; nothing without a runtime.
void ShutdownTelemetry(observability::Runtime* runtime);

}  // namespace zolmer::cloud
