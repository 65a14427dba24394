/*
 * Frames datagrams on a byte stream by putting a two-byte length before each payload, so the
 * reader knows how many bytes to collect.
 */
#include "proto/datagram.h"

#include <cstring>

namespace zolmer::proto {

const base::Error kDatagramTooLarge =
    base::Error::New("proto: datagram exceeds the maximum UDP payload");

net::Task<base::Result<void>> WriteDatagram(net::Stream& w, std::span<const char> payload) {
  if (payload.size() > kMaxDatagram) co_return base::Fail(kDatagramTooLarge);
  std::string frame(2 + payload.size(), '\0');
  // High byte first: 300 bytes give 0x01 0x2C.
  frame[0] = static_cast<char>(payload.size() >> 8);
  frame[1] = static_cast<char>(payload.size() & 0xFF);
  // An empty span may have a null data pointer, which memcpy must not receive.
  if (!payload.empty()) std::memcpy(frame.data() + 2, payload.data(), payload.size());
  co_return co_await w.Write(frame);
}

net::Task<base::Result<std::string>> ReadDatagram(net::Stream& r) {
  char header[2];
  if (auto h = co_await net::ReadFull(r, header); !h) co_return base::Fail(h.error());
  // The unsigned casts keep length bytes above 0x7F from being sign-extended.
  const std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(header[0])) << 8 |
                        static_cast<unsigned char>(header[1]);
  std::string payload(n, '\0');
  if (n == 0) co_return payload;
  if (auto p = co_await net::ReadFull(r, payload); !p) {
    // The frame had begun: an end of stream here is always unexpected.
    if (p.error().Is(base::kEOF)) co_return base::Fail(base::kUnexpectedEOF);
    co_return base::Fail(p.error());
  }
  co_return payload;
}

}  // namespace zolmer::proto
