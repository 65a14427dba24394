#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/duration.h"
#include "http/handler.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace zolmer::net {
class Placement;
}

namespace zolmer::http {

// Time limits of zero are no limits.
struct ServerOptions {
  // From the connection (or the first byte of a kept-alive connection's next request) to the end
  // of a request's head.
  base::Duration read_header_timeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // The most request-head bytes accepted; a longer head is answered 431 as soon as it is seen.
  std::size_t max_header_bytes = 65536;
  // A request body that moves no byte for this long ends the request: 408 when no response has
  // started, else the connection is closed.
  base::Duration body_read_timeout = std::chrono::seconds(60);
  // The whole request, head and body, from where the head time-out starts: a request not read
  // by then ends as a stalled body does (and a head not read by then closes the connection).
  base::Duration read_timeout{};
  // From the end of a request's head to the end of its response: past it the connection is
  // closed, so a client that stops reading cannot hold a handler's writes for ever.
  base::Duration write_timeout{};
  // Where accepted connections are served: one executor of an IoPool after another. Without it
  // each connection gets a strand of the accepting executor.
  std::function<boost::asio::any_io_executor()> executors;
  // Where accepted connections are served, in place of `executors`: packed onto few of the
  // pool's contexts while there are few connections. Each connection holds its seat until it
  // ends.
  std::shared_ptr<net::Placement> placement;
};

// Server serves HTTP/1.1 (and 1.0) on any byte stream: keep-alive, pipelined requests, streamed
// bodies in both directions, Expect: 100-continue, and connection take-over for upgrades.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handler, ServerOptions options = {});

  // Serves one connection until it closes or the server shuts down. `tls` and `server_name`
  // describe how the connection arrived.
  net::Task<void> ServeConn(std::unique_ptr<net::Stream> conn, bool tls = false,
                            std::string server_name = {});

  // Accepts connections until the listener fails or the server shuts down; each connection runs
  // on its own strand of `executor`.
  net::Task<base::Result<void>> Serve(net::Listener& listener);

  // Stops accepting, closes idle connections at once and every other one when its current
  // response is done; after `grace`, closes whatever is left. Returns when no connection remains.
  net::Task<void> Shutdown(base::Duration grace);

  std::size_t active_connections() const;

 private:
  struct Conn;
  Server(Handler handler, ServerOptions options);
  // The request loop of one connection, cancelled through the connection when a read runs out of
  // time or the client goes away while a handler runs.
  net::Task<void> ServeRequests(std::shared_ptr<Conn> conn, std::unique_ptr<net::Stream> stream,
                                bool tls, std::string server_name);
  void Track(const std::shared_ptr<Conn>& c);
  void Untrack(const std::shared_ptr<Conn>& c);

  Handler handler_;
  ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::vector<net::Listener*> listeners_;
};

}  // namespace zolmer::http
