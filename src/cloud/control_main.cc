// `zolmer control`: the control plane alone, over the database that relay replicas share.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/log.h"
#include "cloud/config_cache.h"
#include "cloud/instrumented_handler.h"
#include "cloud/operational_metrics.h"
#include "cloud/probes.h"
#include "cloud/runtime.h"
#include "cloud/separated.h"
#include "cloud/serve.h"
#include "cloud/views.h"
#include "control/server.h"
#include "http/server.h"
#include "net/io_pool.h"
#include "net/tcp.h"
#include "observability/runtime.h"
#include "platform/inspection/inspection.h"

namespace zolmer::cloud {

// Starts observability, the store, the background workers and the HTTP server in that order, then
// blocks serving until shutdown. It leaves through `_exit`, so it does not return to its caller.
int ControlMain(const std::vector<std::string>& args) {
  std::string addr, domain, relay_url, database_url;
  std::string domain_default = base::Getenv("ZOLMER_DOMAIN");
  if (domain_default.empty()) domain_default = "localhost";
  // With `kExit` a bad command line ends the process inside `Parse`, which is why its result can
  // be dropped below.
  base::FlagSet fs("control", base::FlagSet::OnError::kExit);
  fs.StringVar(&addr, "addr", ":9000", "control-plane listen address");
  fs.StringVar(&domain, "domain", domain_default, "public base domain");
  fs.StringVar(&relay_url, "relay", "", "relay URL shown to agents");
  fs.SecretStringVar(&database_url, "database-url", base::Getenv("DATABASE_URL"), "PostgreSQL DSN");
  (void)fs.Parse(args);

  auto created = observability::Runtime::New(base::Context::Background(), "control");
  if (!created) base::FatalLine("control: initialize observability: " + created.error().message());
  // The runtime, the store and the workers stay until the process ends.
  observability::Runtime& rt = *created->release();
  // Keeps a reference to `rt`, which stays valid because the runtime is never deleted.
  SetSnapshotObserver([&rt](std::string_view outcome) { rt.Snapshot(outcome); });
  RequireDurableStore(database_url, "control");
  if (relay_url.empty()) relay_url = "wss://" + domain;

  std::shared_ptr<account::Store> store = OpenStore(database_url);
  auto& workers = *new Workers();
  RegisterDatabasePoolMetrics(rt, store);
  StartProductMetrics(store, rt, workers);
  StartWebhookDispatcher(store, rt, workers);
  StartPrivacyWorker(store, rt, workers);
  // Seeding finishes before the server accepts requests, and a failure stops the start.
  if (DevSeedRequested()) {
    auto seeded = SeedDevelopmentStore(store, domain, base::Getenv("ZOLMER_DEV_SEED_PASSWORD"));
    if (!seeded) base::FatalLine("control: development seed: " + seeded.error().message());
  }
  StartMaintenanceLoop(store, workers);

  auto plane = control::Server::New(store, domain, relay_url);
  plane->WithOperationalMetrics(std::make_shared<OperationalMetrics>(rt));
  // This process has no relay: the inspector, when durable metadata is on, is what the replicas
  // persist; there is no live tunnel or agent view.
  if (DurableInspectorEnabled()) {
    // A store without the inspection interface is no error here: the plane just runs without an
    // inspector.
    if (auto repo = std::dynamic_pointer_cast<platform::inspection::Repository>(store)) {
      plane->WithInspector(std::make_shared<DurableInspector>(repo));
    }
  }
  // The health handler is outermost, so requests it answers itself do not pass through the
  // instrumented one.
  http::Handler handler = OperationalHealth({}, "control", HealthStoreOf(store),
                                            InstrumentedHandler(rt, plane->Handler()));

  base::Logf("control: listening on {} for {}", addr, domain);
  // The server's executor callback refers to this pool, so the pool must outlive the server.
  net::IoPool pool;
  auto server =
      http::Server::New(std::move(handler), {.read_header_timeout = std::chrono::seconds(15),
                                             .idle_timeout = std::chrono::seconds(120),
                                             .max_header_bytes = 65536,
                                             .read_timeout = std::chrono::seconds(30),
                                             .executors = [&pool] { return pool.Next(); }});
  auto listener = net::ListenTCP(pool.Main(), addr);
  if (!listener) base::FatalLine("cloud: serve: " + listener.error().message());
  ServeGraceful(pool, **listener, server);
  // Comes after serving has ended, since requests report to the runtime until then.
  ShutdownTelemetry(&rt);
  // `_exit` does not flush stdio buffers, so the last log lines would be lost without these two
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // The workers run until the process ends; none has to be waited for.
  ::_exit(0);
}

}  // namespace zolmer::cloud
