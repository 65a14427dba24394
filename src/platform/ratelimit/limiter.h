#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::ratelimit {

// Limiter counts requests per key in fixed windows shared by every replica. The first call for a
// key opens a window starting at its time with count 1; each call less than one window after the
// start adds one; a call at or after start + window opens a new window. A call is allowed while
// the count, including itself, is at most limit; a refused call still counts. An empty key, a
// limit of 0 or less or a window of 0 or less is refused without an error. Atomic per key.
class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual base::Result<bool> Allow(const base::Context& ctx, std::string_view key,
                                   std::int64_t limit, base::Duration window, base::Time now) = 0;
};

// The window arithmetic every implementation shares: the state of one key.
struct Window {
  base::Time start;
  std::int64_t count = 0;
};

// Whether Allow may count at all (key, limit and window usable).
inline bool ValidLimit(std::string_view key, std::int64_t limit, base::Duration window) {
  return !key.empty() && limit > 0 && window.count() > 0;
}

// Counts one call at now into w (opening a new window when w is empty or over) and says whether
// it is allowed. Call only with arguments ValidLimit accepts.
bool CountCall(Window& w, std::int64_t limit, base::Duration window, base::Time now);

}  // namespace zolmer::platform::ratelimit
