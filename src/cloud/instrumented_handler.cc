/*
 * Builds the metrics endpoint and the wrapped mode handler once, then chooses between them per
 * request by exact path; copies of the returned handler share both through shared pointers.
 */
#include "cloud/instrumented_handler.h"

#include <memory>

#include "base/env.h"

namespace zolmer::cloud {

http::Handler InstrumentedHandler(observability::Runtime& runtime, http::Handler mode) {
  auto metrics =
      std::make_shared<http::Handler>(runtime.MetricsHandler(base::Getenv("ZOLMER_METRICS_TOKEN")));
  auto wrapped = std::make_shared<http::Handler>(runtime.Middleware(std::move(mode)));
  return [metrics, wrapped](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/metrics") return (*metrics)(r, w);
    return (*wrapped)(r, w);
  };
}

}  // namespace zolmer::cloud
