#include "platform/ratelimit/limiter.h"

namespace zolmer::platform::ratelimit {

bool CountCall(Window& w, std::int64_t limit, base::Duration window, base::Time now) {
  // An empty window, or now at or past its end, starts a new one. Sub saturates, so a start far
  // in the past never wraps into the current window.
  if (w.count == 0 || now.Sub(w.start) >= window) {
    w.start = now;
    w.count = 0;
  }
  if (w.count < INT64_MAX) ++w.count;
  return w.count <= limit;
}

}  // namespace zolmer::platform::ratelimit
