/*
 * Serves reads from a fixed string through an advancing offset and appends writes to a second
 * string; closing only sets flags that later calls check.
 */
#include "net/buffer_stream.h"

#include <algorithm>
#include <cstring>

namespace zolmer::net {

// A chunk of 0 becomes 1: otherwise reads would return 0 bytes without advancing, and a loop
// waiting for the end would never finish.
BufferStream::BufferStream(std::string input, std::size_t chunk)
    : input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk) {}

Task<base::Result<std::size_t>> BufferStream::ReadSome(std::span<char> buf) {
  if (closed_) co_return base::Fail(kClosed);
  if (offset_ >= input_.size()) co_return base::Fail(base::kEOF);
  const std::size_t n = std::min({buf.size(), chunk_, input_.size() - offset_});
  std::memcpy(buf.data(), input_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

Task<base::Result<void>> BufferStream::Write(std::span<const char> data) {
  if (closed_ || write_closed_) co_return base::Fail(kClosed);
  ++write_calls_;
  written_.append(data.data(), data.size());
  co_return base::Result<void>{};
}

Task<base::Result<void>> BufferStream::CloseWrite() {
  write_closed_ = true;
  co_return base::Result<void>{};
}

void BufferStream::Close() { closed_ = true; }

}  // namespace zolmer::net
