/*
 * Supplies the background work and store set-up of the hosted processes. A store is opened with
 * retries, and each optional job asks it for the interface it needs and does nothing when that is
 * absent. Jobs run as threads of a Workers object, which share one context and end when it is
 * cancelled. Usage metering has its own loop, as it must write a last batch at shutdown. The jobs
 * hold the metrics runtime by reference, so workers must stop before it goes.
 */
#include "cloud/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "account/errors.h"
#include "account/memstore.h"
#include "account/pgstore.h"
#include "account/privacy_worker.h"
#include "account/rules.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/wait.h"
#include "platform/inspection/inspection.h"
#include "platform/webhooks/dispatcher.h"
#include "relay/inspector.h"
#include "relay/registry.h"
#include "relay/relay.h"

namespace zolmer::cloud {

using namespace std::chrono_literals;

// One context serves all threads started here, so a single cancel reaches each of them.
Workers::Workers() { std::tie(ctx_, cancel_) = base::Context::Background().WithCancel(); }

// Destroying a std::thread that is still joinable would end the process, so the threads are
// stopped and joined first. After an explicit Stop the list is empty and nothing is left to join.
Workers::~Workers() { Stop(); }

// The body must return once its context is cancelled, or Stop will wait on it forever.
void Workers::Start(std::function<void(const base::Context&)> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([ctx = ctx_, body = std::move(body)] { body(ctx); });
}

void Workers::Stop() {
  cancel_();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, so a body that calls Start while it winds
    // down does not deadlock against this thread.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// An empty URL gives the in-memory store at once. Otherwise each attempt has its own time limit,
// with a pause between attempts, and the last error is returned when all have failed.
base::Result<std::shared_ptr<account::Store>> TryOpenStore(const std::string& database_url,
                                                           const OpenStoreOptions& options) {
  if (database_url.empty()) {
    base::LogLine(
        "cloud: no DATABASE_URL \u2014 using in-memory store (accounts reset on restart)");
    return std::shared_ptr<account::Store>(account::NewMemStore());
  }
  // At least one attempt is made even for 0 or a negative setting, which guarantees that last
  // holds an error when the loop runs out.
  const int attempts = options.attempts < 1 ? 1 : options.attempts;
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto store = account::NewPgStore(base::Context::Background().WithTimeout(options.attempt_limit),
                                     database_url);
    if (store) {
      base::LogLine("cloud: connected to Postgres");
      return std::shared_ptr<account::Store>(std::move(*store));
    }
    last = store.error();
    // Logs attempts 1, 5, 10, 15 and so on, so a slow database start does not flood the log.
    if (attempt == 1 || attempt % 5 == 0) {
      base::Logf("cloud: waiting for Postgres (attempt {}): {}", attempt, last->message());
    }
    std::this_thread::sleep_for(options.pause);
  }
  return base::Fail(*last);
}

// For callers that cannot run without a store: a failure ends the process instead of being
// returned.
std::shared_ptr<account::Store> OpenStore(const std::string& database_url,
                                          const OpenStoreOptions& options) {
  auto store = TryOpenStore(database_url, options);
  if (!store) {
    base::FatalLine("cloud: could not reach Postgres after retries: " + store.error().message());
  }
  return std::move(*store);
}

void RegisterDatabasePoolMetrics(observability::Runtime& runtime,
                                 const std::shared_ptr<account::Store>& store) {
  // Null for the in-memory store, which has no connection pool to report.
  auto pg = std::dynamic_pointer_cast<account::PgStore>(store);
  if (!pg) return;
  // The callback shares ownership of the store, so the pool can still be read whenever the runtime
  // asks for its figures.
  runtime.RegisterDatabasePool([pg] {
    const account::PoolStats s = pg->PoolStats();
    return observability::DatabasePoolStats{
        .Acquired = s.Acquired,
        .Idle = s.Idle,
        .Total = s.Total,
        .Max = s.Max,
        .AcquireCount = s.AcquireCount,
        .EmptyAcquireCount = s.EmptyAcquireCount,
        .Canceled = s.CanceledAcquires,
        .AcquireDuration = s.AcquireDuration,
    };
  });
}

void RefreshProductMetrics(account::ProductAnalyticsProvider& provider,
                           observability::Runtime& runtime) {
  auto snap = provider.ProductAnalytics(base::Context::Background().WithTimeout(5s), base::Now());
  // On failure the function leaves before any figure is set, so the earlier values stay in place
  // rather than dropping to zero.
  if (!snap) {
    base::LogLine("product metrics refresh: " + snap.error().message());
    return;
  }
  runtime.ProductAccounts("total", snap->accounts);
  runtime.ProductAccounts("verified", snap->verified);
  runtime.ProductAccounts("activated", snap->activated);
  runtime.ProductAccounts("active_1d", snap->active_1d);
  runtime.ProductAccounts("active_7d", snap->active_7d);
  runtime.ProductAccounts("active_30d", snap->active_30d);
  runtime.ProductAccounts("paid", snap->paid);
}

// The first refresh runs on the calling thread, so start-up can wait for it up to its 5 second
// limit; later ones run on a worker every 60 seconds.
void StartProductMetrics(const std::shared_ptr<account::Store>& store,
                         observability::Runtime& runtime, Workers& workers) {
  auto provider = account::As<account::ProductAnalyticsProvider>(store);
  if (!provider) return;
  RefreshProductMetrics(*provider, runtime);
  workers.Start([provider, &runtime](const base::Context& ctx) {
    while (base::SleepFor(ctx, 60s)) RefreshProductMetrics(*provider, runtime);
  });
}

// Delivers webhooks on a worker when the store has a webhook repository, and reports each outcome
// the dispatcher observes to the runtime.
void StartWebhookDispatcher(const std::shared_ptr<account::Store>& store,
                            observability::Runtime& runtime, Workers& workers) {
  auto repository = account::As<platform::webhooks::Repository>(store);
  if (!repository) return;
  platform::webhooks::Dispatcher dispatcher{
      .repository = repository,
      .client = nullptr,  // the safe client
      .allow_private = false,
      .now = {},
      .observe = [&runtime](std::string_view outcome) { runtime.WebhookDelivery(outcome); },
  };
  workers.Start(
      [dispatcher = std::move(dispatcher)](const base::Context& ctx) { dispatcher.Run(ctx); });
}

// Errors from the privacy worker go to the log and job outcomes to the runtime; neither ends the
// worker from here.
void StartPrivacyWorker(const std::shared_ptr<account::Store>& store,
                        observability::Runtime& runtime, Workers& workers) {
  auto repo = account::As<account::PrivacyRepository>(store);
  if (!repo) return;
  workers.Start([repo, &runtime](const base::Context& ctx) {
    account::RunPrivacyWorker(
        ctx, *repo, 1s,
        [](const base::Error& err) { base::LogLine("privacy worker: " + err.message()); },
        {[&runtime](std::string_view outcome) { runtime.PrivacyJob(outcome); }});
  });
}

// Blanks and letter case are ignored, so " TRUE " switches it on, while "yes" or an empty value
// does not.
bool DurableInspectorEnabledFrom(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  return v == "1" || base::EqualFoldASCII(v, "true");
}

bool DurableInspectorEnabled() {
  return DurableInspectorEnabledFrom(base::Getenv("ZOLMER_INSPECTOR_DURABLE_METADATA"));
}

// Returns the function that the relay calls for each request record, or an empty one when nothing
// is to be persisted. The sink only submits an event; a worker running the dispatcher does the
// rest. Both share ownership of the dispatcher, so neither depends on the other's lifetime.
std::function<bool(relay::RequestLog)> StartInspectorPersistence(
    const std::shared_ptr<account::Store>& store, observability::Runtime& runtime,
    Workers& workers) {
  if (!DurableInspectorEnabled()) return nullptr;
  auto repo = account::As<platform::inspection::Repository>(store);
  if (!repo) {
    base::LogLine("durable inspector metadata requested but repository is unavailable");
    return nullptr;
  }
  std::shared_ptr<platform::inspection::Dispatcher> writer = platform::inspection::NewDispatcher(
      repo, [&runtime](std::string_view outcome) { runtime.InspectorPersistence(outcome); });
  workers.Start([writer](const base::Context& ctx) { writer->Run(ctx); });
  const base::Duration ttl = relay::ParseInspectorTTL(base::LookupEnv("ZOLMER_INSPECTOR_TTL"));
  return [writer, ttl](relay::RequestLog rec) {
    // A record without an account has no owner to store it under; it is reported as accepted and
    // dropped.
    if (rec.account_id.empty()) return true;
    // The expiry counts from the time of the request, not from when the event is written, so a
    // delay in the dispatcher does not extend retention.
    const base::Time at = base::Time::FromSystem(rec.at);
    return writer->Submit(platform::inspection::Event{
        .id = std::move(rec.id),
        .account_id = std::move(rec.account_id),
        .name = std::move(rec.name),
        .route = std::move(rec.route),
        .host = std::move(rec.host),
        .method = std::move(rec.method),
        .path = std::move(rec.path),
        .remote_ip = std::move(rec.remote_ip),
        .at = at,
        .expires_at = at.Add(ttl),
        .status = rec.status,
        .duration = rec.dur,
        .websocket = rec.ws,
        .replayed = rec.replayed,
    });
  };
}

// Unlike the inspector switch, this one does not trim: "True" counts, but " 1" does not.
bool DevSeedRequestedFrom(std::string_view value) {
  return value == "1" || base::EqualFoldASCII(value, "true");
}

bool DevSeedRequested() { return DevSeedRequestedFrom(base::Getenv("ZOLMER_DEV_SEED")); }

// Makes sure the demo account exists, belongs to the seed owner and has the given password. The
// domain and password are checked before the store is touched, so a refused seed changes nothing.
// It can be repeated: a later run finds the account and sets its password again.
base::Result<void> SeedDevelopmentStore(const std::shared_ptr<account::Store>& store,
                                        std::string_view domain, std::string_view password) {
  const std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  // After trimming and lowering, "App.Localhost" passes as a subdomain, while "mylocalhost" and
  // "localhost.example.com" are refused.
  if (d != "localhost" && !d.ends_with(".localhost")) {
    return base::Fail("ZOLMER_DEV_SEED is refused for non-local domain " + base::Quote(d));
  }
  if (password.empty()) {
    return base::Fail("ZOLMER_DEV_SEED_PASSWORD must be set for the development seed");
  }
  auto account = store->AccountBySlug(kSeedSlug);
  if (!account) {
    account = store->CreateAccount(kSeedOwner, kSeedSlug, "pro");
    if (!account) return base::Fail(account.error());
  }
  // Must come before SetPassword, or the seed could take over a workspace that someone else
  // registered under the same slug.
  if (account->email != kSeedOwner) {
    return base::Fail("workspace demo already belongs to a different account");
  }
  if (auto set = store->SetPassword(account->id, password); !set) return set;
  // A store without this interface has no verified flag to set, and the seed still succeeds.
  if (auto identity = account::As<account::IdentitySecurityStore>(store)) {
    return identity->SetEmailVerified(account->identity_id, base::Now());
  }
  return {};
}

// Expects the seed to have run, since a missing demo account is an error here. Each call issues a
// further key and replaces the file with it.
base::Result<void> IssueDevelopmentKey(const std::shared_ptr<account::Store>& store,
                                       const std::string& path) {
  auto account = store->AccountBySlug(kSeedSlug);
  if (!account) return base::Fail(account.error());
  if (account->email != kSeedOwner) {
    return base::Fail("workspace demo already belongs to a different account");
  }
  auto issued = store->IssueKey(account->id, "development agent", "agent", base::Time());
  if (!issued) return base::Fail(issued.error());
  // Mode 0600 keeps the raw key readable by the file's owner alone.
  return base::WriteFileAtomic(path, issued->raw + "\n", 0600);
}

// Gives 32 hex digits from 16 random bytes. If no random bytes can be had, the clock in
// nanoseconds stands in, so that metering goes on.
std::string UsageSourceID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return "fallback-" + std::to_string(base::Now().UnixNano());
  return base::HexEncode(*bytes);
}

// Missing, unreadable or too short values all fall back silently: "500ms" gives 5s, while "1s" is
// taken as it is.
base::Duration UsageFlushInterval(std::optional<std::string> value) {
  constexpr base::Duration kDefault = 5s;
  if (!value) return kDefault;
  auto d = base::ParseDuration(*value);
  if (!d || *d < 1s) return kDefault;
  return *d;
}

MeterLoop::MeterLoop(relay::Registry& registry, std::shared_ptr<account::Store> store,
                     MeterOptions options)
    : registry_(registry),
      store_(std::move(store)),
      recorder_(options.recorder ? options.recorder : account::As<account::UsageRecorder>(store_)),
      now_(std::move(options.now)),
      interval_(options.interval > base::Duration::zero()
                    ? options.interval
                    : UsageFlushInterval(base::LookupEnv("ZOLMER_USAGE_FLUSH_INTERVAL"))),
      max_pending_(options.max_pending) {}

// Covers a loop that was never finished. After Finish there is no thread left here, because Finish
// has taken it over.
MeterLoop::~MeterLoop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    t = std::move(thread_);
  }
  // A thread cannot join itself, so if the destructor runs on the ticker the handle is detached
  // instead; leaving it joinable would end the process.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

void MeterLoop::Start() {
  std::lock_guard lock(mu_);
  // cancel_ stays set after Finish, so a loop that has been started once cannot be started again.
  if (thread_.joinable() || cancel_) return;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = cancel;
  // The destructor ends and joins this thread before the loop goes.
  thread_ = std::thread([this, ctx = ctx] {
    while (base::SleepFor(ctx, interval_)) Tick();
  });
}

// Stops the ticker, then runs one last tick on a separate thread and waits for it up to the limit.
// True means that the tick has ended, not that each record was written. The loop must be owned by
// a shared_ptr, since the last thread takes a share of it.
bool MeterLoop::Finish(base::Duration limit) {
  std::thread ticker;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    ticker = std::move(thread_);
  }
  // Shared because the thread may set the promise after this function has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The last tick may outlive the wait; it keeps this loop alive until it ends.
  std::thread last([self = shared_from_this(), ticker = std::move(ticker), done]() mutable {
    // The ticker has to end first: Tick changes pending_ and failing_ without a lock, so two ticks
    // must not overlap.
    if (ticker.joinable()) ticker.join();
    self->Tick();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    last.detach();
    return false;
  }
  // Joined, so that the thread has released what it held before the caller goes on to exit.
  last.join();
  return true;
}

// Moves the bytes counted since the last tick from the registry to the store. Without a usage
// recorder they are added to the current month's total. With one they become records that stay in
// pending_ until written, so a failed write is tried again on the next tick.
void MeterLoop::Tick() {
  if (!recorder_) {
    const std::string month = account::CurrentMonth();
    for (const auto& [account_id, bytes] : registry_.FlushUsage()) {
      (void)store_->AddUsage(account_id, month, static_cast<std::int64_t>(bytes));
    }
    return;
  }
  const base::Time at = base::NowFrom(now_);
  // When the backlog is full the registry is not flushed, so new usage stays counted there until
  // there is room. The size is checked before the flush, so a single flush may take the backlog
  // past the limit.
  if (pending_.size() < max_pending_) {
    for (const auto& [account_id, bytes] : registry_.FlushUsage()) {
      if (bytes == 0) continue;
      // The source ID is made once, when the record is created, so each retry presents the same ID
      // and the recorder can recognise a repeat.
      pending_.push_back(account::UsageRecord{
          .source_id = UsageSourceID(),
          .account_id = account_id,
          .product = "tunnels",
          .metric = "bytes",
          .quantity = static_cast<std::int64_t>(bytes),
          .occurred_at = at,
      });
    }
  }
  std::vector<account::UsageRecord> kept;
  for (auto& rec : pending_) {
    auto written = recorder_->RecordUsage(rec);
    if (written) continue;
    // Only the first failure of an outage is logged; failing_ keeps later ones quiet until the
    // backlog has been written out completely.
    if (!failing_) {
      base::LogLine("usage ledger persistence failed; retaining batches for retry: " +
                    written.error().message());
      failing_ = true;
    }
    // Kept records retain their order, so the oldest usage is tried first on the next tick.
    kept.push_back(std::move(rec));
  }
  pending_ = std::move(kept);
  if (pending_.empty()) failing_ = false;
}

// Creates the loop through make_shared, which Finish relies on, and starts it. The registry is
// held by reference and must outlive the loop.
std::shared_ptr<MeterLoop> StartMeterLoop(relay::Registry& registry,
                                          const std::shared_ptr<account::Store>& store) {
  auto loop = std::make_shared<MeterLoop>(registry, store);
  loop->Start();
  return loop;
}

// Values under a minute are refused: "30s" is logged and gives 24 hours, while "1m" is accepted.
base::Duration MaintenanceInterval(std::optional<std::string> value) {
  constexpr base::Duration kDefault = 24h;
  if (!value) return kDefault;
  auto d = base::ParseDuration(*value);
  if (!d || *d < 1min) {
    base::Logf("cloud: invalid ZOLMER_MAINTENANCE_INTERVAL {}; using {}", base::Quote(*value),
               base::FormatDuration(kDefault));
    return kDefault;
  }
  return *d;
}

// Runs one purge with a 5 minute limit under the worker's context, so stopping the workers also
// cancels a sweep in progress. A failure is logged and left to the next sweep.
void MaintenanceSweep(account::Maintainer& maintainer, const base::Context& ctx, base::Time now) {
  auto r = maintainer.Maintain(ctx.WithTimeout(5min), now, account::DefaultRetentionPolicy());
  if (!r) {
    base::LogLine("cloud: database maintenance failed: " + r.error().message());
    return;
  }
  // The order must match the labels in the log format below, which takes these counts by position.
  const std::int64_t counts[] = {
      r->sessions,
      r->audit_events,
      r->billing_events,
      r->completed_requests,
      r->unfinished_requests,
      r->usage_rows,
      r->webauthn_ceremonies,
      r->webhook_deliveries,
      r->privacy_jobs,
      r->usage_ledger,
      r->deletion_ledger,
      r->inspector_metadata,
      r->route_leases,
      r->tcp_leases,
  };
  bool any = false;
  for (auto c : counts) any = any || c != 0;
  // A sweep that purged nothing leaves no log line.
  if (!any) return;
  base::Logf(
      "cloud: database maintenance purged sessions={} audit={} billing={} "
      "completed_idempotency={} unfinished_idempotency={} usage={} webauthn={} webhooks={} "
      "privacy_jobs={} usage_ledger={} deletion_ledger={} inspector_metadata={} route_leases={} "
      "tcp_leases={}",
      counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7],
      counts[8], counts[9], counts[10], counts[11], counts[12], counts[13]);
}

void StartMaintenanceLoop(const std::shared_ptr<account::Store>& store, Workers& workers) {
  auto maintainer = account::As<account::Maintainer>(store);
  if (!maintainer) return;
  const base::Duration every = MaintenanceInterval(base::LookupEnv("ZOLMER_MAINTENANCE_INTERVAL"));
  workers.Start([maintainer, every](const base::Context& ctx) {
    // The first sweep runs as soon as the worker starts, so a process that restarts more often
    // than the interval still gets its maintenance done.
    do {
      MaintenanceSweep(*maintainer, ctx, base::Now());
    } while (base::SleepFor(ctx, every));
  });
}

// Accepts null for a process without telemetry. Shutdown gets 5 seconds, and a failure is logged
// but does not hold up the exit.
void ShutdownTelemetry(observability::Runtime* runtime) {
  if (runtime == nullptr) return;
  auto done = runtime->Shutdown(base::Context::Background().WithTimeout(5s));
  if (!done) base::LogLine("telemetry shutdown: " + done.error().message());
}

}  // namespace zolmer::cloud
