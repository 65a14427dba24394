#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "net/stream.h"

namespace zolmer::proto {

// The largest UDP payload a datagram frame carries.
inline constexpr std::size_t kMaxDatagram = 65507;

// "proto: datagram exceeds the maximum UDP payload"
extern const base::Error kDatagramTooLarge;

// Writes one frame, a 2-byte big-endian length and the payload, in a single write. A payload over
// kMaxDatagram is refused before anything is written.
net::Task<base::Result<void>> WriteDatagram(net::Stream& w, std::span<const char> payload);

// Reads one frame. The end of the stream before or inside the frame is an error (base::kEOF or
// base::kUnexpectedEOF); a zero length gives an empty payload.
net::Task<base::Result<std::string>> ReadDatagram(net::Stream& r);

}  // namespace zolmer::proto
