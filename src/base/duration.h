#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

using Duration = std::chrono::nanoseconds;

// ParseDuration reads a signed sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m". "0" alone
// needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// FormatDuration writes d the way ParseDuration reads it, with the largest units first and
// without trailing zeros: "0s", "250ms", "1.5s", "1h30m0s".
std::string FormatDuration(Duration d);

}  // namespace zolmer::base
