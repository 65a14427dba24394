// `zolmer cloud`: the whole hosted product in one process.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/env.h"
#include "base/flags.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/cloud.h"
#include "cloud/config_cache.h"
#include "cloud/instrumented_handler.h"
#include "cloud/operational_metrics.h"
#include "cloud/relay_telemetry.h"
#include "cloud/runtime.h"
#include "cloud/serve.h"
#include "cloud/temporary_mail.h"
#include "cloud/temporary_mail_observer.h"
#include "cloud/views.h"
#include "control/server.h"
#include "http/server.h"
#include "net/io_pool.h"
#include "net/tcp.h"
#include "observability/runtime.h"
#include "platform/ratelimit/limiter.h"
#include "relay/admission.h"
#include "relay/command.h"
#include "relay/hosted/authorizer.h"
#include "relay/relay.h"

namespace zolmer::cloud {

namespace {

struct Flags {
  std::string addr;
  std::string domain;
  std::string database_url;
};

// An explicit flag wins over the environment, and an empty `ZOLMER_DOMAIN` counts as unset. Parse
// errors exit inside `Parse`, so the caller gets usable flags or none.
Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  std::string domain = base::Getenv("ZOLMER_DOMAIN");
  if (domain.empty()) domain = "localhost";
  base::FlagSet fs("cloud", base::FlagSet::OnError::kExit);
  fs.StringVar(&f.addr, "addr", ":8080", "listen address (behind your TLS-terminating proxy)");
  fs.StringVar(&f.domain, "domain", domain,
               "base domain; control plane at the apex, tenants at *.<domain>");
  fs.SecretStringVar(&f.database_url, "database-url", base::Getenv("DATABASE_URL"),
                     "Postgres DSN; empty uses an in-memory store");
  (void)fs.Parse(args);
  return f;
}

// The address for the start-up line: as typed, or as bound when the system chose the port.
std::string ListenAddress(const std::string& typed, const net::Listener& listener) {
  // ":0" becomes the address actually bound, while ":8080" is returned as typed. It needs a
  // listener that is already open.
  if (auto hp = base::SplitHostPort(typed); hp && hp->port == "0") return listener.Address();
  return typed;
}

}  // namespace

// Wires store, workers, relay and control plane together behind one listener, serves until
// shutdown, then drains in a fixed order. It ends through `_exit`, so locals captured by
// reference, such as the pool, are not destroyed while other threads still use them.
int Main(const std::vector<std::string>& args) {
  const Flags f = ParseFlags(args);

  auto created = observability::Runtime::New(base::Context::Background(), "cloud");
  if (!created) base::FatalLine("cloud: initialize observability: " + created.error().message());
  // The runtime lives until the process exits.
  observability::Runtime* rt = created->release();
  // Installed before the configuration caches exist, so their first outcomes are reported as well.
  SetSnapshotObserver([rt](std::string_view outcome) { rt->Snapshot(outcome); });

  std::shared_ptr<account::Store> store = OpenStore(f.database_url);
  auto mail = OpenTemporaryMail(store, f.database_url, f.domain,
                                std::make_shared<TemporaryMailObserver>(*rt));
  if (!mail) base::FatalLine("cloud: initialize temporary mail: " + mail.error().message());

  // The relay and the workers are made once and live until the process exits.
  auto* workers = new Workers();
  RegisterDatabasePoolMetrics(*rt, store);
  StartProductMetrics(store, *rt, *workers);
  StartWebhookDispatcher(store, *rt, *workers);
  StartPrivacyWorker(store, *rt, *workers);
  // Kept here until the relay is built below, which takes it over by move.
  auto inspector_sink = StartInspectorPersistence(store, *rt, *workers);

  if (DevSeedRequested()) {
    auto seeded = SeedDevelopmentStore(store, f.domain, base::Getenv("ZOLMER_DEV_SEED_PASSWORD"));
    if (!seeded) base::FatalLine("cloud: development seed: " + seeded.error().message());
    base::LogLine("cloud: local seed ready \u2014 " + std::string(kSeedOwner) +
                  " / workspace demo");
    // A local development agent publishes with a key of the seeded workspace.
    if (const std::string path = base::Getenv("ZOLMER_DEV_SEED_KEY_FILE"); !path.empty()) {
      if (auto issued = IssueDevelopmentKey(store, path); !issued) {
        base::FatalLine("cloud: development seed: " + issued.error().message());
      }
    }
  }

  auto config = account::As<account::RelayConfigurationRepository>(store);
  // The gate, the domain resolver and the policies all read through this interface, so the process
  // refuses to start without it.
  if (!config) {
    base::FatalLine("cloud: store does not implement the relay configuration snapshot contract");
  }
  // Left undeleted on purpose: the relay holds the guard made from it for as long as the process
  // runs.
  auto* gate = new AccountGate(config);
  net::IoPool pool;
  // The relay, its limiter and its authorizer use the same store as the control plane. The replica
  // count is held at 1 or more by `std::max`, whatever is configured.
  auto* relay = new relay::Relay({
      .base_domain = f.domain,
      .inspector_sink = std::move(inspector_sink),
      .telemetry = std::make_shared<RelayTelemetry>(*rt),
      .authorizer = relay::hosted::NewAccountAuthorizer(store),
      .account_guard = gate->Guard(),
      .domain_resolver = std::make_shared<StoreDomains>(config),
      .policies = std::make_shared<StorePolicies>(config),
      .limiter = account::As<platform::ratelimit::Limiter>(store),
      .limiter_replicas = std::max(1, ConfiguredRelayReplicas()),
      .admission = relay::AdmissionFromEnvironment(),
      .executors = [&pool] { return pool.Next(); },
  });

  // Needs the relay's registry, so it can start only now; the pointer is kept for the final tick
  // at shutdown.
  std::shared_ptr<MeterLoop> meter = StartMeterLoop(relay->registry(), store);
  StartMaintenanceLoop(store, *workers);

  const std::string dash_user = base::Getenv("ZOLMER_DASH_USER");
  const std::string dash_pass = base::Getenv("ZOLMER_DASH_PASS");
  http::Handler relay_handler = relay::BehindProxyHandler(*relay, dash_user, dash_pass);

  // Agents are pointed at the apex over `wss`, the same host that serves the control plane.
  auto control = control::Server::New(store, f.domain, "wss://" + f.domain);
  control->WithTemporaryMail((*mail)->service(), base::Getenv("ZOLMER_MAIL_INGEST_TOKEN"))
      .WithOperationalMetrics(std::make_shared<OperationalMetrics>(*rt))
      .WithMetrics(std::make_shared<RelayMetrics>(relay->registry(), f.domain))
      .WithInspector(std::make_shared<RelayInspector>(*relay))
      .WithClients(std::make_shared<RelayClients>(relay->registry()));
  http::Handler control_handler = control->Handler();

  // `HostSwitch` compares against lowered hosts, so a domain typed as "Example.com" would match
  // nothing without this. It is passed as a copy because the start-up line uses it again.
  const std::string base_lower = base::ToLowerASCII(f.domain);
  // Instrumentation wraps the host switch, so "/metrics" is answered before any host is looked at,
  // on tenant hosts too.
  http::Handler handler = InstrumentedHandler(
      *rt, HostSwitch(std::move(control_handler), std::move(relay_handler), base_lower));

  // Bound before the start-up line is written, so that line can show a port the system chose.
  auto listener = net::ListenTCP(pool.Main(), f.addr);
  if (!listener) base::FatalLine("cloud: serve: " + listener.error().message());
  auto server =
      http::Server::New(std::move(handler), http::ServerOptions{
                                                .read_header_timeout = std::chrono::seconds(15),
                                                .idle_timeout = std::chrono::seconds(120),
                                                .max_header_bytes = 65536,
                                                .executors = relay->executors(),
                                            });
  base::Logf("cloud: listening on {} \u2014 control plane at {}, tenants at *.{}",
             ListenAddress(f.addr, **listener), base_lower, base_lower);

  ServeGraceful(pool, **listener, server);

  // What the relay metered since the last tick, and records still waiting, reach the store.
  if (!meter->Finish(std::chrono::seconds(5))) {
    base::LogLine("cloud: usage meter did not finish its last tick in time");
  }
  (*mail)->Close();
  // Follows the meter and the mail service, so that telemetry is still up while they finish.
  ShutdownTelemetry(rt);
  // A null argument flushes all open output streams, which `_exit` would not do.
  std::fflush(nullptr);
  // Agent sessions and the workers are not waited for: they end with the process, which ends
  // here without tearing the relay down under them.
  ::_exit(0);
}

}  // namespace zolmer::cloud
