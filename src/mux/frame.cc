/*
 * Turns a FrameHeader into its 12 wire bytes and back with byte shifts, so the result doesn't
 * depend on the host's byte order; EncodeHeader and DecodeHeader share one set of offsets (0, 1,
 * 2, 4, 8) and must change together.
 */
#include "mux/frame.h"

namespace zolmer::mux {
namespace {

void Put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void Put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint16_t Get16(const char* p) {
  // Plain char may be signed: a byte of 0xFF would widen to -1 and overwrite the higher byte in
  // the OR.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] << 8 | u[1]);
}

std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

}  // namespace

void EncodeHeader(const FrameHeader& h, char* out) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

FrameHeader DecodeHeader(const char* in) {
  FrameHeader h;
  h.version = static_cast<std::uint8_t>(in[0]);
  h.type = static_cast<std::uint8_t>(in[1]);
  h.flags = Get16(in + 2);
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

}  // namespace zolmer::mux
