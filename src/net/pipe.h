#pragma once

#include <cstdint>
#include <optional>

#include "net/stream.h"

namespace zolmer::net {

struct PipeOptions {
  // false: when either side ends (end of stream or error), both sides are closed at once.
  // true: the end of one side's data is passed on as a half close of the other side (CloseWrite),
  // and the pipe runs until both directions have ended; an error still ends both at once.
  bool half_close = false;
};

struct PipeResult {
  std::uint64_t a_to_b = 0;  // bytes read from a and written to b
  std::uint64_t b_to_a = 0;
  // The first failure other than a normal end of stream, if any: a read or write error, or a
  // half close the other side could not pass on.
  std::optional<base::Error> error;
};

// Pipe copies bytes in both directions between a and b until they are done (see PipeOptions),
// then closes both and reports what was copied. Both streams must outlive the call. Cancelling
// the pipe ends it like an error (both sides are closed). Every proxy path copies through here.
Task<PipeResult> Pipe(Stream& a, Stream& b, PipeOptions options = {});

}  // namespace zolmer::net
