#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace zolmer::http {

class ConnReader;

// A backend connection between requests, with the reader that buffers its input (empty while
// the connection is idle), so that a reused connection keeps its buffer.
struct BackendConn {
  BackendConn();
  BackendConn(BackendConn&&) noexcept;
  BackendConn& operator=(BackendConn&&) noexcept;
  ~BackendConn();
  std::unique_ptr<net::Stream> stream;
  std::unique_ptr<ConnReader> reader;
};

// Where a proxy keeps idle backend connections for the next request.
class IdlePool {
 public:
  virtual ~IdlePool() = default;
  // An idle connection that can carry the request, if one is kept.
  virtual std::optional<BackendConn> Take(const Request& r) = 0;
  // Keeps a connection whose response ended cleanly, or closes it.
  virtual void Put(const Request& r, BackendConn conn) = 0;
};

// The head of a response from the backend, as the response hook sees it.
struct ResponseHead {
  int status = 0;
  std::string reason;
  // The client's response header when it had no field of its own before the response (the
  // backend's fields are parsed straight into it), else a header set of the proxy's.
  Header& header;
};

// ReverseProxy forwards requests over HTTP/1.1 to a backend reached through a dial function: it
// removes hop-by-hop headers, appends the client to X-Forwarded-For, streams both bodies, keeps
// idle backend connections for reuse, and splices protocol upgrades (101) both ways.
class ReverseProxy {
 public:
  using Dial = std::function<net::Task<base::Result<std::unique_ptr<net::Stream>>>(Request&)>;

  struct Options {
    Dial dial;
    // Where idle backend connections are kept; none: per key (`pool_key`), at most
    // `max_idle_per_key` each, requests with the same key sharing them.
    std::shared_ptr<IdlePool> idle_pool;
    std::function<std::string(const Request&)> pool_key;
    // Adjusts the outgoing request (its host, target and headers) before it is sent.
    std::function<void(Request& out)> director;
    // Adjusts the backend's response head before it is passed on.
    std::function<void(const Request& in, ResponseHead& head)> modify_response;
    // Answers the client when no response head came from the backend.
    std::function<net::Task<void>(ResponseWriter&, Request&, const base::Error&)> error_handler;
    // Drops a backend connection given up part-way (the client went away, or its body failed);
    // without it the connection is closed.
    std::function<void(net::Stream&)> abandon;
    std::size_t max_idle_per_key = 64;
  };

  enum class Outcome {
    kDone,     // the backend's response went to the client
    kFailed,   // no response head: the error handler answered
    kAborted,  // the client went away, its body failed, or the response broke off part-way
  };

  explicit ReverseProxy(Options options);

  // Proxies one request. `r` is changed in place into the outgoing request.
  net::Task<Outcome> Serve(Request& r, ResponseWriter& w);

 private:
  void Abandon(net::Stream& conn);
  // The rest of a request the backend answered 101: the client and the backend joined, when the
  // protocol is the one asked for. Apart from Serve so that its frame stays small.
  net::Task<Outcome> SwitchProtocols(Request& r, ResponseWriter& w, const std::string& upgrade,
                                     std::unique_ptr<net::Stream> conn, ConnReader& reader,
                                     ResponseHead& res);

  Options options_;
  std::shared_ptr<IdlePool> idle_;
};

// Removes the hop-by-hop headers, those named by Connection included.
void RemoveHopHeaders(Header& h);

}  // namespace zolmer::http
