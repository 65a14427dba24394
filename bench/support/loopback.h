#pragma once

// The HTTP benchmarks' shared rig: a handler served on a loopback port by a pool of I/O threads,
// and wrk run against it.

#include <memory>
#include <string>
#include <thread>

#include "http/server.h"
#include "net/io_pool.h"
#include "net/tcp.h"

namespace zolmer::bench {

struct Served {
  std::unique_ptr<net::IoPool> pool;
  std::unique_ptr<net::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::thread runner;
  int port = 0;

  ~Served();  // stops the pool and joins its thread
};

// Serves handler on 127.0.0.1 at a free port with threads I/O threads; exits the process when no
// port can be had.
std::unique_ptr<Served> Serve(http::Handler handler, unsigned threads);

// A handler that answers "ok\n": the floor a real handler is measured against.
net::Task<void> Tiny(http::Request&, http::ResponseWriter& w);

struct WrkResult {
  double rps = -1;        // -1 when wrk printed no figure
  std::string p99 = "?";  // as wrk prints it ("1.23ms")
  std::string non2xx;     // wrk's "Non-2xx ..." line, if any
};

// wrk -t2 -c64 for seconds against path on port; header is one request header line ("Cookie:
// ..."), or empty.
WrkResult Wrk(int port, int seconds, const std::string& header = "", const std::string& path = "/");

}  // namespace zolmer::bench
