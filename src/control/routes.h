#pragma once
// The control plane's route table: a path multiplexer whose routes are either synchronous
// handlers (run on the blocking pool into a held-back response) or streaming ones (coroutines
// that write as they go: downloads and assets).

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/server.h"
#include "http/serve_mux.h"

namespace zolmer::control {

// What a synchronous route's handler may wait on. The pipeline answers GET and HEAD of a route
// that waits on nothing, or only on the account store and the temporary-mail service while both
// keep their state in memory, on the connection's own thread; everything else runs on the
// blocking pool. Declare a route kMemoryState only when its reads call nothing else that waits
// (no password hashing, no outbound connection, no file, no other database).
enum class Waits { kAnything, kMemoryState, kNothing };

struct SyncRoute {
  PlainHandler handler;
  Waits waits = Waits::kAnything;
};

class Routes {
 public:
  // Registers a synchronous route; a pattern registered twice ends start-up.
  void Handle(std::string pattern, PlainHandler handler, Waits waits = Waits::kAnything);
  // Registers a streaming route.
  void HandleStream(std::string pattern, http::Handler handler);

  // The synchronous handler that answers the request, or null when the answer comes from a
  // streaming route or from the multiplexer itself (its redirects).
  const SyncRoute* FindSync(const http::Request& r) const;
  // Serves the request through the multiplexer (streaming routes and the redirects).
  net::Task<void> Serve(http::Request& r, http::ResponseWriter& w) const;

 private:
  http::ServeMux mux_;
  std::unordered_map<std::string, SyncRoute> sync_;  // by pattern
};

// Admits only the listed methods (compared case-sensitively after upper-casing the list);
// anything else gets 405 "method not allowed" with Allow listing them sorted.
PlainHandler AllowMethods(PlainHandler next, std::initializer_list<std::string_view> methods);
// The same for a streaming route.
http::Handler AllowMethodsStream(http::Handler next,
                                 std::initializer_list<std::string_view> methods);

}  // namespace zolmer::control
