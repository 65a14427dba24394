#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zolmer::base {

// n bytes from the cryptographically secure random source, or its error.
Result<std::string> RandomBytes(std::size_t n);

// A uniform random number in [0, 1) from the secure source; used for jitter, where a failure of
// the source may fall back to the midpoint.
double RandomUnit();

}  // namespace zolmer::base
