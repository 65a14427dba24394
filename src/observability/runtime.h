#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/handler.h"
#include "observability/metrics.h"

namespace zolmer::observability {

class TracerProvider;
class Tracer;

// The figures of a database connection pool at one moment.
struct DatabasePoolStats {
  std::int32_t Acquired = 0;
  std::int32_t Idle = 0;
  std::int32_t Total = 0;
  std::int32_t Max = 0;
  std::int64_t AcquireCount = 0;
  std::int64_t EmptyAcquireCount = 0;
  std::int64_t Canceled = 0;
  base::Duration AcquireDuration{};
};

// Runtime is the one metrics and tracing object of a hosted process: its private registry, the
// metrics endpoint, the request middleware and one hook per kind of event. Hooks may be called
// from any thread; each is one series lookup and one atomic update.
class Runtime {
 public:
  // Builds the runtime for a component ("zolmer" when blank): configures the JSON process logger,
  // registers every family and the collectors, and builds the tracer provider, whose error is
  // the only one returned.
  static base::Result<std::unique_ptr<Runtime>> New(const base::Context& ctx,
                                                    std::string_view component);
  ~Runtime();

  const std::string& Component() const { return component_; }
  Registry& registry() { return registry_; }

  // Flushes queued spans and closes the exporter within ctx's deadline.
  base::Result<void> Shutdown(const base::Context& ctx);

  // The /metrics endpoint behind `Authorization: Bearer <token>`; an empty token refuses all.
  http::Handler MetricsHandler(std::string token);

  // The request instrumentation around next: request id, span, HTTP metrics, access line.
  http::Handler Middleware(http::Handler next);

  // Adds the eight pool gauges, each calling stats at every scrape. Without a callback nothing
  // happens; a second registration ends the process.
  void RegisterDatabasePool(std::function<DatabasePoolStats()> stats);

  // Hooks.
  void AdmissionDecision(std::string_view outcome);
  void AgentDelta(double delta);
  void AgentRegistration(std::string_view outcome, base::Duration took);
  void BillingEvent(std::string_view outcome);
  void InspectorPersistence(std::string_view outcome);
  void InternalHop(std::string_view protocol, std::string_view outcome);
  void NotificationDelivery(std::string_view operation, std::string_view outcome);
  void PolicyDecision(std::string_view decision);
  void PrivacyJob(std::string_view outcome);
  void ProductAccounts(std::string_view state, std::int64_t value);
  void RelayBytes(std::string_view direction, std::int64_t count);
  void RelayRequest(std::string_view result);
  void Snapshot(std::string_view outcome);
  void TemporaryMail(std::string_view operation, std::string_view outcome);
  void TunnelDelta(double delta);
  void WebhookDelivery(std::string_view outcome);

  // The HTTP families, for the middleware.
  CounterFamily& requests() { return *requests_; }
  HistogramFamily& duration() { return *duration_; }
  Gauge& inflight() { return *inflight_; }
  Tracer& tracer() { return *tracer_; }
  TracerProvider& provider() { return *provider_; }

 private:
  Runtime() = default;

  std::string component_;
  Registry registry_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<TracerProvider> provider_;

  std::shared_ptr<CounterFamily> requests_;
  std::shared_ptr<HistogramFamily> duration_;
  std::shared_ptr<GaugeFamily> inflight_family_;
  std::shared_ptr<GaugeFamily> agents_family_;
  std::shared_ptr<GaugeFamily> tunnels_family_;
  std::shared_ptr<CounterFamily> relay_req_;
  std::shared_ptr<CounterFamily> bytes_;
  std::shared_ptr<CounterFamily> policy_;
  std::shared_ptr<CounterFamily> snapshot_;
  std::shared_ptr<CounterFamily> billing_;
  std::shared_ptr<HistogramFamily> register_;
  std::shared_ptr<CounterFamily> webhooks_;
  std::shared_ptr<CounterFamily> admission_;
  std::shared_ptr<CounterFamily> internal_hop_;
  std::shared_ptr<CounterFamily> privacy_;
  std::shared_ptr<CounterFamily> inspector_;
  std::shared_ptr<CounterFamily> notification_;
  std::shared_ptr<GaugeFamily> product_;
  std::shared_ptr<CounterFamily> temporary_mail_;
  Gauge* inflight_ = nullptr;
  Gauge* agents_ = nullptr;
  Gauge* tunnels_ = nullptr;
};

// Constant-time comparison of a presented credential with the configured one.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The region of this process: ZOLMER_REGION, or "local" when unset or empty.
std::string Region();

}  // namespace zolmer::observability
