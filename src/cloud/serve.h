#pragma once

#include <functional>
#include <memory>

#include "base/duration.h"
#include "http/server.h"
#include "net/io_pool.h"
#include "net/stream.h"

namespace zolmer::cloud {

struct GracefulOptions {
  // Runs on the first signal before the server shuts down (a replica drains here).
  std::function<net::Task<void>()> before_shutdown;
  // How long requests in progress may take to finish once shutdown began.
  base::Duration grace = std::chrono::seconds(15);
};

// Serves on the listener with the pool's threads until SIGINT or SIGTERM, then logs
// "cloud: draining…", shuts the server down (no new connections, idle ones closed, requests in
// progress may finish within the grace) and returns once that is complete, with the pool
// stopped. Serving that fails for any other reason ends the process with "cloud: serve: %v".
void ServeGraceful(net::IoPool& pool, net::Listener& listener,
                   const std::shared_ptr<http::Server>& server, GracefulOptions options = {});

}  // namespace zolmer::cloud
