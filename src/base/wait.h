#pragma once

#include "base/context.h"
#include "base/duration.h"

namespace zolmer::base {

// Blocks the calling thread until d has passed or ctx ends, whichever comes first. True when the
// whole duration passed with ctx still live; false as soon as ctx is cancelled or its deadline
// comes (at once when it has already ended).
bool SleepFor(const Context& ctx, Duration d);

}  // namespace zolmer::base
