#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"
#include "net/stream.h"

namespace zolmer::net {

// A stream that can fill several buffers in one read: a scatter read. TCP streams are; a user
// that gains from it (the multiplexer, which reads a frame's payload into the reader's buffer and
// what follows into its own) asks with a dynamic_cast and reads one buffer at a time otherwise.
class ScatterReader {
 public:
  // Reads at least one byte into the buffers, filling them in order, and returns how many; the
  // end of the stream is base::kEOF.
  virtual Task<base::Result<std::size_t>> ReadSomeV(std::span<const std::span<char>> buffers) = 0;

 protected:
  ~ScatterReader() = default;
};

}  // namespace zolmer::net
