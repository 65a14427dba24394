#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "http/server.h"
#include "net/io_pool.h"

namespace zolmer::relay {
class Relay;
}

namespace zolmer::cloud {

struct DrainOptions {
  // How long a replica reports itself not ready before it stops serving.
  base::Duration drain = std::chrono::seconds(15);
  // How long the server's shutdown waits for requests in progress.
  base::Duration shutdown = std::chrono::seconds(15);
};

// Serves on addr with the pool's threads until SIGINT or SIGTERM. The first signal starts
// draining: the relay refuses new registrations (pointing agents elsewhere) and its readiness
// check says no, while requests and agent sessions go on being served; after the drain period the
// server shuts down within its limit and the pool stops. A listener that cannot open, or serving
// that fails, ends the process with "relay-cloud: serve: <error>".
void ServeRelayGraceful(net::IoPool& pool, std::shared_ptr<http::Server> server,
                        const std::string& addr, relay::Relay& relay, DrainOptions options = {});

}  // namespace zolmer::cloud
