/*
 * Hands out a fixed text in pieces no larger than the caller's buffer.
 */
#include "http/recorder.h"

#include <algorithm>
#include <cstring>

namespace zolmer::http {

net::Task<base::Result<std::size_t>> StringBody::Read(std::span<char> buf) {
  if (offset_ >= data_.size()) co_return base::Fail(base::kEOF);
  // Ten bytes through a four-byte buffer come as 4, 4, 2.
  const std::size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

}  // namespace zolmer::http
