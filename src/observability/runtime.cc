/*
 * Builds the metrics and tracing of one process and serves the metrics to authorized scrapers. New
 * creates each metric family once, keeps a shared pointer to it and gives the same pointer to the
 * registry, so the event hooks update the very objects that a scrape gathers. Component, region
 * and version are attached to these families as constant labels. The hooks rely on New having
 * filled the members, and the metrics handler points into the runtime, which therefore has to
 * outlive it.
 */
#include "observability/runtime.h"

#include <chrono>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "observability/build_version.h"
#include "observability/logger.h"
#include "observability/trace.h"

namespace zolmer::observability {

std::string Region() {
  std::string r = base::Getenv("ZOLMER_REGION");
  return r.empty() ? "local" : r;
}

// Equal lengths are compared to the end, with the differences of all byte pairs gathered in diff,
// so the time does not show where the first mismatch lies; volatile keeps the compiler from adding
// an early exit. Different lengths return at once, and two empty strings are equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

namespace {

Labels ConstantLabels(const std::string& component) {
  return {{"component", component}, {"region", Region()}, {"version", BuildVersion()}};
}

// A refused registration, such as a second family of the same name, is treated as a programming
// error and ends the process instead of being returned.
void MustRegister(Registry& r, std::shared_ptr<Collector> c) {
  if (auto ok = r.Register(std::move(c)); !ok) base::Fatalf("{}", ok.error().message());
}

}  // namespace

// Members are destroyed in reverse order of declaration: the raw gauge pointers and the families
// first, then the provider and tracer, and the registry after them with its own references to the
// families.
Runtime::~Runtime() = default;

base::Result<std::unique_ptr<Runtime>> Runtime::New(const base::Context& ctx,
                                                    std::string_view component) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Runtime> rt(new Runtime());
  // The name is settled first because the logger, the constant labels and the tracer below all
  // take it.
  rt->component_ = std::string(base::TrimSpace(component));
  if (rt->component_.empty()) rt->component_ = "zolmer";
  ConfigureLogger(rt->component_, BuildVersion());

  const Labels constant = ConstantLabels(rt->component_);
  // These three helpers fill the member through slot and register the same object, so a family
  // cannot be stored without being exported.
  auto counter = [&](std::shared_ptr<CounterFamily>& slot, const char* name, const char* help,
                     std::vector<std::string> labels) {
    slot = std::make_shared<CounterFamily>(name, help, constant, std::move(labels));
    MustRegister(rt->registry_, slot);
  };
  auto gauge = [&](std::shared_ptr<GaugeFamily>& slot, const char* name, const char* help,
                   std::vector<std::string> labels) {
    slot = std::make_shared<GaugeFamily>(name, help, constant, std::move(labels));
    MustRegister(rt->registry_, slot);
  };
  auto histogram = [&](std::shared_ptr<HistogramFamily>& slot, const char* name, const char* help,
                       std::vector<std::string> labels) {
    slot =
        std::make_shared<HistogramFamily>(name, help, constant, std::move(labels), kLatencyBuckets);
    MustRegister(rt->registry_, slot);
  };
  // The order of label names is binding: the hooks pass bare values to With by position. For
  // example, zolmer_internal_hops_total lists protocol before outcome, and InternalHop passes its
  // arguments in that order.
  counter(rt->requests_, "zolmer_http_requests_total", "HTTP requests received.",
          {"method", "status"});
  histogram(rt->duration_, "zolmer_http_request_duration_seconds", "HTTP request latency.",
            {"method"});
  gauge(rt->inflight_family_, "zolmer_http_inflight_requests", "Currently active HTTP requests.",
        {});
  gauge(rt->agents_family_, "zolmer_agent_connections", "Active outbound agent connections.", {});
  gauge(rt->tunnels_family_, "zolmer_live_tunnels", "Active public tunnels on this relay.", {});
  counter(rt->relay_req_, "zolmer_relay_requests_total", "Tenant requests forwarded by result.",
          {"result"});
  counter(rt->bytes_, "zolmer_relay_bytes_total", "Bytes forwarded through tunnels.",
          {"direction"});
  counter(rt->policy_, "zolmer_policy_decisions_total", "Edge policy decisions.", {"decision"});
  counter(rt->snapshot_, "zolmer_config_snapshot_total", "Relay configuration snapshot outcomes.",
          {"outcome"});
  counter(rt->billing_, "zolmer_billing_events_total", "Authenticated billing webhook outcomes.",
          {"outcome"});
  histogram(rt->register_, "zolmer_agent_registration_duration_seconds",
            "Agent registration handshake latency by outcome.", {"outcome"});
  counter(rt->webhooks_, "zolmer_outbound_webhook_deliveries_total",
          "Outbound webhook dispatch outcomes.", {"outcome"});
  counter(rt->admission_, "zolmer_admission_decisions_total",
          "Relay admission and load-shedding decisions.", {"outcome"});
  counter(rt->internal_hop_, "zolmer_internal_hops_total", "Relay-to-relay forwarding outcomes.",
          {"protocol", "outcome"});
  counter(rt->privacy_, "zolmer_privacy_jobs_total", "Privacy export/deletion worker outcomes.",
          {"outcome"});
  counter(rt->inspector_, "zolmer_inspector_persistence_total",
          "Optional durable inspector metadata persistence outcomes.", {"outcome"});
  counter(rt->notification_, "zolmer_notification_deliveries_total",
          "Identity notification delivery attempts by operation and outcome.",
          {"operation", "outcome"});
  gauge(rt->product_, "zolmer_product_accounts",
        "Privacy-safe aggregate workspace funnel and activity windows.", {"state"});
  counter(rt->temporary_mail_, "zolmer_temporary_mail_operations_total",
          "Temporary-mail lifecycle and admission outcomes.", {"operation", "outcome"});
  // Gauges without labels have a single series, looked up once here so that the delta hooks skip
  // the lookup. The pointers belong to the families, which the runtime keeps alive.
  rt->inflight_ = &rt->inflight_family_->With({});
  rt->agents_ = &rt->agents_family_->With({});
  rt->tunnels_ = &rt->tunnels_family_->With({});

  // The information is in the constant labels; the value 1 merely gives the series something to
  // report.
  MustRegister(rt->registry_,
               std::make_shared<GaugeFunc>("zolmer_build_info", "Build metadata (always 1).",
                                           constant, [] { return 1.0; }));
  MustRegister(rt->registry_, NewProcessCollector());
  MustRegister(rt->registry_, NewRuntimeCollector());

  auto provider = NewTracingProvider(ctx, rt->component_);
  // Returning here destroys the half-built runtime with its registry, but the logger configuration
  // made above stays in force.
  if (!provider) return base::Fail(provider.error());
  rt->provider_ = std::move(*provider);
  rt->tracer_ = rt->provider_->GetTracer("zolmer/" + rt->component_);
  return rt;
}

base::Result<void> Runtime::Shutdown(const base::Context& ctx) {
  // provider_ is null until New sets it; there is then nothing to flush, and that counts as
  // success.
  if (!provider_) return {};
  return provider_->Shutdown(ctx);
}

http::Handler Runtime::MetricsHandler(std::string token) {
  Registry* registry = &registry_;
  // The lambda is a coroutine, so token and registry live in the handler object and not in the
  // coroutine frame. The handler must stay alive until the task it returned has finished.
  return [registry, token = std::move(token)](http::Request& r,
                                              http::ResponseWriter& w) -> net::Task<void> {
    // The scheme word and its one blank are compared as bytes, like the token itself.
    const std::string_view auth = r.header.Get("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The test for an empty token comes first because ConstantTimeEqual accepts two empty strings:
    // without it, a bare "Bearer " would pass when no token is configured.
    const bool ok = !token.empty() && auth.starts_with(kScheme) &&
                    ConstantTimeEqual(auth.substr(kScheme.size()), token);
    if (!ok) {
      co_await http::NotFound(r, w);
      co_return;
    }
    const Format format = NegotiateFormat(r.header.Get("Accept"));
    const std::vector<FamilySnapshot> families = registry->Gather();
    std::string body =
        format == Format::kOpenMetrics ? WriteOpenMetrics(families) : WriteText(families);
    w.header().Set("Content-Type",
                   format == Format::kOpenMetrics ? kOpenMetricsContentType : kTextContentType);
    // Headers have to be set before WriteHeader sends them. A HEAD request gets the same length as
    // a GET, but no body.
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    // The status is already out at this point, so the result of the write is deliberately dropped.
    if (r.method != "HEAD") (void)co_await w.Write(body);
  };
}

void Runtime::RegisterDatabasePool(std::function<DatabasePoolStats()> stats) {
  if (!stats) return;
  const Labels constant = ConstantLabels(component_);
  // One callback object is shared by all the gauges and lives as long as any of them. Each gauge
  // calls it separately, so the figures of one scrape can come from slightly different moments,
  // and acquired plus idle need not equal total.
  auto shared = std::make_shared<std::function<DatabasePoolStats()>>(std::move(stats));
  struct Row {
    const char* name;
    const char* help;
    // Lambdas without captures convert to plain function pointers, which lets the table be static
    // and constant.
    double (*value)(const DatabasePoolStats&);
  };
  static const Row kRows[] = {
      {"zolmer_db_pool_acquired_connections", "Currently acquired PostgreSQL connections.",
       [](const DatabasePoolStats& s) { return double(s.Acquired); }},
      {"zolmer_db_pool_idle_connections", "Currently idle PostgreSQL connections.",
       [](const DatabasePoolStats& s) { return double(s.Idle); }},
      {"zolmer_db_pool_total_connections", "Total PostgreSQL pool connections.",
       [](const DatabasePoolStats& s) { return double(s.Total); }},
      {"zolmer_db_pool_max_connections", "Configured PostgreSQL connection limit.",
       [](const DatabasePoolStats& s) { return double(s.Max); }},
      {"zolmer_db_pool_acquire_total", "Successful PostgreSQL pool acquisitions.",
       [](const DatabasePoolStats& s) { return double(s.AcquireCount); }},
      {"zolmer_db_pool_empty_acquire_total",
       "Acquisitions which waited for an available connection.",
       [](const DatabasePoolStats& s) { return double(s.EmptyAcquireCount); }},
      {"zolmer_db_pool_canceled_acquire_total", "Canceled PostgreSQL pool acquisitions.",
       [](const DatabasePoolStats& s) { return double(s.Canceled); }},
      {"zolmer_db_pool_acquire_duration_seconds_total",
       "Cumulative time waiting for PostgreSQL connections.",
       [](const DatabasePoolStats& s) {
         // Converts to fractional seconds, the unit in the metric's name: 1500 ms is reported as
         // 1.5.
         return std::chrono::duration<double>(s.AcquireDuration).count();
       }},
  };
  for (const Row& row : kRows) {
    auto value = row.value;
    MustRegister(registry_,
                 std::make_shared<GaugeFunc>(row.name, row.help, constant,
                                             [shared, value] { return value((*shared)()); }));
  }
}

void Runtime::AdmissionDecision(std::string_view outcome) { admission_->With({outcome}).Inc(); }
// A negative delta lowers the gauge, so each connection needs matching calls when it opens and
// closes.
void Runtime::AgentDelta(double delta) { agents_->Add(delta); }
void Runtime::AgentRegistration(std::string_view outcome, base::Duration took) {
  register_->With({outcome}).Observe(std::chrono::duration<double>(took).count());
}
void Runtime::BillingEvent(std::string_view outcome) { billing_->With({outcome}).Inc(); }
void Runtime::InspectorPersistence(std::string_view outcome) { inspector_->With({outcome}).Inc(); }
void Runtime::InternalHop(std::string_view protocol, std::string_view outcome) {
  internal_hop_->With({protocol, outcome}).Inc();
}
void Runtime::NotificationDelivery(std::string_view operation, std::string_view outcome) {
  notification_->With({operation, outcome}).Inc();
}
void Runtime::PolicyDecision(std::string_view decision) { policy_->With({decision}).Inc(); }
void Runtime::PrivacyJob(std::string_view outcome) { privacy_->With({outcome}).Inc(); }
void Runtime::ProductAccounts(std::string_view state, std::int64_t value) {
  // Set replaces the previous value, so callers pass the current total for the state and not a
  // change.
  product_->With({state}).Set(double(value));
}
void Runtime::RelayBytes(std::string_view direction, std::int64_t count) {
  // The guard must come before the cast, which would turn -1 into 18446744073709551615 and ruin
  // the counter. A count of zero is skipped as well.
  if (count > 0) bytes_->With({direction}).Add(static_cast<std::uint64_t>(count));
}
void Runtime::RelayRequest(std::string_view result) { relay_req_->With({result}).Inc(); }
void Runtime::Snapshot(std::string_view outcome) { snapshot_->With({outcome}).Inc(); }
void Runtime::TemporaryMail(std::string_view operation, std::string_view outcome) {
  temporary_mail_->With({operation, outcome}).Inc();
}
void Runtime::TunnelDelta(double delta) { tunnels_->Add(delta); }
void Runtime::WebhookDelivery(std::string_view outcome) { webhooks_->With({outcome}).Inc(); }

}  // namespace zolmer::observability
