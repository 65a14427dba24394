#pragma once

#include <cstddef>
#include <cstdint>

namespace zolmer::mux {

// The fixed header in front of every frame: version, type, flags, stream id and length, the
// multi-byte fields in network byte order.
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

enum FrameType : std::uint8_t {
  kTypeData = 0,          // followed by `length` payload bytes
  kTypeWindowUpdate = 1,  // `length` is the credit added to the stream's send window
  kTypePing = 2,          // `length` is an opaque value echoed in the answer
  kTypeGoAway = 3,        // `length` is one of the go-away codes below
};

enum FrameFlag : std::uint16_t {
  kFlagSYN = 1,  // opens a stream
  kFlagACK = 2,  // accepts a stream; answers a ping
  kFlagFIN = 4,  // half-closes a stream
  kFlagRST = 8,  // aborts a stream
};

enum GoAwayCode : std::uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

// Every stream starts with this much credit in each direction.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

struct FrameHeader {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = kTypeData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

// Writes the kHeaderSize bytes of h to out.
void EncodeHeader(const FrameHeader& h, char* out);
// Reads a header from the kHeaderSize bytes at in. Any bytes decode; validation is the reader's.
FrameHeader DecodeHeader(const char* in);

}  // namespace zolmer::mux
