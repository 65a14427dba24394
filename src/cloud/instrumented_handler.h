#pragma once

#include "http/handler.h"
#include "observability/runtime.h"

namespace zolmer::cloud {

// The outermost handler of a hosted mode: the decoded path "/metrics", whatever the method and
// host, goes to the metrics endpoint behind ZOLMER_METRICS_TOKEN (read now) without id, span,
// metric or access line; everything else goes through the runtime's middleware to `mode`.
http::Handler InstrumentedHandler(observability::Runtime& runtime, http::Handler mode);

}  // namespace zolmer::cloud
