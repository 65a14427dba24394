#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "tmpl/template.h"

namespace zolmer::tmpl {

// "1023 B", "1.5 KB", "10 KB", ... up to PB: one decimal below 10, none from 10 on.
std::string HumanBytes(std::int64_t n);
// "1,234,567"; negative numbers are written without separators.
std::string Commas(std::int64_t n);
// How long ago t was: "—" for the zero time, "now" below 2 s (and for the future), then
// "Ns ago", "Nm ago", "Nh ago", "Nd ago".
std::string RelTime(base::Time t, base::Time now);
// "45s", "12m", "3h 5m", "2d 4h".
std::string ShortDur(base::Duration d);

// The page functions: bytes, num, ago, add, sub, mul, div, date, pct, uptime, until, upper,
// rfc3339 and host. now gives the current time for ago, uptime and until. Integer arithmetic
// that overflows, and the one division that does (the minimum by -1), are errors.
FuncMap PageFuncs(std::function<base::Time()> now);

}  // namespace zolmer::tmpl
