// `zolmer relay-cloud`: one relay replica of a cluster whose route leases live in the database.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/memstore.h"
#include "base/context.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "cloud/config_cache.h"
#include "cloud/instrumented_handler.h"
#include "cloud/probes.h"
#include "cloud/relay_serve.h"
#include "cloud/relay_telemetry.h"
#include "cloud/runtime.h"
#include "cloud/separated.h"
#include "http/server.h"
#include "net/io_pool.h"
#include "observability/runtime.h"
#include "platform/ratelimit/limiter.h"
#include "platform/routing/directory.h"
#include "relay/admission.h"
#include "relay/cluster.h"
#include "relay/command.h"
#include "relay/hosted/authorizer.h"
#include "relay/relay.h"

namespace zolmer::cloud {

namespace {

// An empty variable counts as unset. The result is the default of the domain flag, so a value on
// the command line wins.
std::string DefaultDomain() {
  std::string d = base::Getenv("ZOLMER_DOMAIN");
  return d.empty() ? "localhost" : d;
}

// Everything a replica builds lives until the process ends: agent sessions taken over from the
// HTTP server are never waited for, so nothing they reach may be torn down under them.
struct Replica {
  std::unique_ptr<observability::Runtime> runtime;
  std::shared_ptr<account::Store> store;
  // Worker threads report to the runtime above by reference, so it has to outlive them.
  Workers workers;
  std::unique_ptr<relay::Relay> relay;
  net::IoPool pool;
  std::shared_ptr<AccountGate> gate;
  std::shared_ptr<MeterLoop> meter;
  // Left empty when the replica is not clustered; test it before calling.
  std::function<void()> stop_ingress;
};

}  // namespace

// Builds the replica from the store outwards, serves until a signal has drained it, then writes
// out usage and telemetry and exits. A failed set-up step ends the process through FatalLine, so
// later steps can rely on what earlier ones made. The function does not return to its caller.
int RelayMain(const std::vector<std::string>& args) {
  std::string addr, domain, database_url;
  base::FlagSet fs("relay-cloud", base::FlagSet::OnError::kExit);
  fs.StringVar(&addr, "addr", ":8080", "relay listen address behind the TLS proxy");
  fs.StringVar(&domain, "domain", DefaultDomain(), "public base domain");
  fs.SecretStringVar(&database_url, "database-url", base::Getenv("DATABASE_URL"), "PostgreSQL DSN");
  (void)fs.Parse(args);

  auto* r = new Replica();
  auto runtime = observability::Runtime::New(base::Context::Background(), "relay");
  if (!runtime) {
    base::FatalLine("relay-cloud: initialize observability: " + runtime.error().message());
  }
  r->runtime = std::move(*runtime);
  observability::Runtime& rt = *r->runtime;
  SetSnapshotObserver([&rt](std::string_view outcome) { rt.Snapshot(outcome); });
  // Comes before OpenStore, which takes an empty URL as a request for the in-memory store.
  RequireDurableStore(database_url, "relay-cloud");

  r->store = OpenStore(database_url);
  const auto& store = r->store;
  RegisterDatabasePoolMetrics(rt, store);
  // An empty function when durable inspector metadata is off or the store has no repository for
  // it.
  auto inspector_sink = StartInspectorPersistence(store, rt, r->workers);

  // One store object plays several roles, each found by a cast that gives null when the store
  // lacks it. This role is required, as the gate, domains and policies below all read from it.
  auto config = std::dynamic_pointer_cast<account::RelayConfigurationRepository>(store);
  if (!config) {
    base::FatalLine("cloud: store does not implement the relay configuration snapshot contract");
  }
  // May be null, which makes the cluster identity below incomplete.
  auto directory = std::dynamic_pointer_cast<platform::routing::Directory>(store);
  const ClusterIdentity cluster = ClusterIdentityFromEnvironment(addr);
  const bool clustered = cluster.Complete(directory != nullptr);
  // An incomplete identity is accepted only when ephemeral running is allowed; the relay then
  // starts with an empty cluster configuration.
  if (!clustered && !AllowEphemeral()) {
    base::FatalLine(
        "relay-cloud: PostgreSQL route directory, relay identity, internal URL, and a 32+ "
        "character ZOLMER_CLUSTER_TOKEN are required");
  }
  relay::ClusterConfig cluster_config;
  if (clustered) {
    cluster_config = {
        .directory = directory,
        .relay_id = cluster.relay_id,
        .internal_url = cluster.internal_url,
        .token = cluster.token,
        .directory_never_blocks = std::dynamic_pointer_cast<account::MemStore>(store) != nullptr,
    };
  }
  // Built ahead of the relay because its guard is one of the relay's dependencies.
  r->gate = std::make_shared<AccountGate>(config);
  // The limiter is null when the store does not implement one. The replica count is raised to at
  // least 1, so a configured 0 or negative number reaches the relay as 1. The executors come from
  // the pool that also serves HTTP.
  r->relay = std::make_unique<relay::Relay>(relay::RelayDeps{
      .base_domain = domain,
      .inspector_sink = std::move(inspector_sink),
      .telemetry = std::make_shared<RelayTelemetry>(rt),
      .authorizer = relay::hosted::NewAccountAuthorizer(store),
      .account_guard = r->gate->Guard(),
      .domain_resolver = std::make_shared<StoreDomains>(config),
      .policies = std::make_shared<StorePolicies>(config),
      .limiter = std::dynamic_pointer_cast<platform::ratelimit::Limiter>(store),
      .limiter_replicas = std::max(1, ConfiguredRelayReplicas()),
      .admission = relay::AdmissionFromEnvironment(),
      .cluster = std::move(cluster_config),
      .executors = [r] { return r->pool.Next(); },
  });
  relay::Relay& relay = *r->relay;
  // The ingress starts before the HTTP server, so a failure here ends the process before it has
  // accepted any HTTP request.
  if (clustered) {
    auto stop = relay::StartClusterTCPIngress(relay, r->pool.Main());
    if (!stop) base::FatalLine("relay-cloud: clustered TCP ingress: " + stop.error().message());
    r->stop_ingress = std::move(*stop);
  }
  const std::string dash_user = base::Getenv("ZOLMER_DASH_USER");
  const std::string dash_pass = base::Getenv("ZOLMER_DASH_PASS");

  // Needs the relay's registry, from which each tick collects the bytes counted per account.
  r->meter = StartMeterLoop(relay.registry(), store);

  // Turns false once draining begins, which makes "/readyz" answer 503 while other requests are
  // still served.
  std::vector<Readiness> readiness{
      [&relay]() -> net::Task<bool> { co_return !relay.IsDraining(); }};
  // The probes sit outside the instrumentation and the proxy handler, so the probe paths are
  // neither measured there nor subject to the dashboard credentials.
  http::Handler handler = OperationalHealth(
      std::move(readiness), "relay", HealthStoreOf(store),
      InstrumentedHandler(rt, relay::BehindProxyHandler(relay, dash_user, dash_pass)));
  base::Logf("relay-cloud: listening on {} for *.{}", addr, domain);
  auto server =
      http::Server::New(std::move(handler), {.read_header_timeout = std::chrono::seconds(15),
                                             .idle_timeout = std::chrono::seconds(120),
                                             .max_header_bytes = 65536,
                                             .executors = relay.executors()});
  // Blocks until the drain has run its course and the pool has stopped; everything after it is the
  // shutdown sequence.
  ServeRelayGraceful(r->pool, server, addr, relay);

  if (r->stop_ingress) r->stop_ingress();
  // The bytes metered since the last tick, and records still pending, go to the store now.
  if (r->meter && !r->meter->Finish(std::chrono::seconds(5))) {
    base::LogLine("relay-cloud: usage meter did not finish its last tick in time");
  }
  // Has to be called explicitly, because the exit below runs no destructors.
  ShutdownTelemetry(r->runtime.get());
  // _exit does not flush stdio, so log lines still buffered would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Sessions that agents still hold end with the process, without unwinding the relay they use.
  ::_exit(0);
}

}  // namespace zolmer::cloud
