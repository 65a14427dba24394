/*
 * Builds the gather write and the exact-length read out of a stream's own Write and ReadSome.
 * WriteV gathers small buffers into one piece and passes large ones through uncopied. ReadFull
 * asks for the remainder until the span is full. Both stop at the first error, when some bytes may
 * already have been transferred.
 */
#include "net/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zolmer::net {

Task<base::Result<void>> Stream::WriteV(std::span<const std::span<const char>> buffers) {
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  if (buffers.size() == 1 || total == 0) {
    if (total > 0) co_return co_await Write(buffers.front());
    co_return base::Result<void>{};
  }
  // Pieces of at most kPiece bytes; a buffer at least that large goes out as it is.
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> piece;
  std::size_t used = 0;
  // Sizes 40000, 30000, 70000: 30000 does not fit behind 40000, so 40000 is written first; 70000
  // then flushes the 30000 and goes out directly. Flushing before each direct write keeps the
  // order.
  for (const auto& b : buffers) {
    if (b.size() >= kPiece) {
      if (used > 0) {
        if (auto r = co_await Write(std::span<const char>(piece.get(), used)); !r) co_return r;
        used = 0;
      }
      if (auto r = co_await Write(b); !r) co_return r;
      continue;
    }
    if (used + b.size() > kPiece) {
      if (auto r = co_await Write(std::span<const char>(piece.get(), used)); !r) co_return r;
      used = 0;
    }
    if (!piece) piece.reset(new char[std::min(total, kPiece)]);
    std::memcpy(piece.get() + used, b.data(), b.size());
    used += b.size();
  }
  if (used > 0) co_return co_await Write(std::span<const char>(piece.get(), used));
  co_return base::Result<void>{};
}

const base::Error kClosed = base::Error::New("use of closed network connection");
const base::Error kTimeout = base::Error::New("i/o timeout");

Task<base::Result<void>> ReadFull(Stream& stream, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.ReadSome(buf.subspan(got));
    if (!n) {
      if (n.error().Is(base::kEOF) && got > 0) co_return base::Fail(base::kUnexpectedEOF);
      co_return base::Fail(n.error());
    }
    got += *n;
  }
  co_return base::Result<void>{};
}

}  // namespace zolmer::net
