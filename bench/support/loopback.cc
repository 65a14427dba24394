/*
 * Runs a handler behind a real HTTP server on loopback and measures it with the external wrk
 * program. Serve binds a port, queues the accept coroutine and starts a thread that drives the
 * pool; the Served it returns must stay alive while Wrk runs, since its destructor ends that
 * service. Wrk runs a shell command, collects its whole output and picks figures out by their text
 * labels.
 */
#include "support/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>

namespace zolmer::bench {

Served::~Served() {
  // Stop comes before join because the runner sits inside pool->Run(). Destroying a std::thread
  // that is still joinable would terminate the process.
  if (runner.joinable()) {
    pool->Stop();
    runner.join();
  }
}

std::unique_ptr<Served> Serve(http::Handler handler, unsigned threads) {
  auto s = std::make_unique<Served>();
  s->pool = std::make_unique<net::IoPool>(threads);
  auto l = net::ListenTCP(s->pool->Main(), "127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    std::exit(1);
  }
  s->listener = std::move(*l);
  s->port = std::stoi(s->listener->Address().substr(s->listener->Address().rfind(':') + 1));
  net::IoPool* pool = s->pool.get();
  s->server = http::Server::New(std::move(handler),
                                http::ServerOptions{.executors = [pool] { return pool->Next(); }});
  boost::asio::co_spawn(s->pool->Main(), s->server->Serve(*s->listener), boost::asio::detached);
  s->runner = std::thread([pool] { pool->Run(); });
  return s;
}

net::Task<void> Tiny(http::Request&, http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain");
  co_await w.Write("ok\n");
}

WrkResult Wrk(int port, int seconds, const std::string& header, const std::string& path) {
  std::string cmd = "wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  WrkResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  const std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return r;
  }
  // The label "Requests/sec:" is 13 characters long, and atof skips the blanks after it.
  r.rps = std::atof(out.c_str() + at + 13);
  if (const std::size_t q = out.find(" 99%"); q != std::string::npos) {
    const std::size_t start = out.find_first_not_of(' ', q + 4);
    r.p99 = out.substr(start, out.find('\n', start) - start);
  }
  if (const std::size_t e = out.find("Non-2xx"); e != std::string::npos) {
    r.non2xx = out.substr(e, out.find('\n', e) - e);
  }
  return r;
}

}  // namespace zolmer::bench
