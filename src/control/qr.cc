/*
 * Encodes text with libqrencode and writes the symbol as SVG markup, scanning row by row so that
 * adjacent dark modules share one rectangle. Coordinates are in modules and count the quiet zone,
 * and the viewBox scales them to the box. The encoder's result sits in a unique_ptr, so early
 * returns free it too.
 */
#include "control/qr.h"

#include <qrencode.h>

#include <memory>

namespace zolmer::control {
namespace {

constexpr int kQuietZone = 4;

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void AppendNumber(std::string& out, int n) { out += std::to_string(n); }

}  // namespace

std::string QRSVG(std::string_view text) {
  // The encoder takes a C string: a NUL inside the text would silently cut it short.
  if (text.empty() || text.find('\0') != std::string_view::npos) return "";
  const std::string input(text);
  // Version 0 lets the library choose the smallest symbol that fits, and the final 1 keeps letter
  // case.
  std::unique_ptr<QRcode, QRFree> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0 || code->data == nullptr) return "";

  const int side = code->width;
  const int n = side + 2 * kQuietZone;
  // Whether the module at (x, y) of the matrix with its quiet zone is dark.
  auto dark = [&](int x, int y) {
    const int sx = x - kQuietZone;
    const int sy = y - kQuietZone;
    if (sx < 0 || sy < 0 || sx >= side || sy >= side) return false;
    // Only the lowest bit is the colour; the higher bits carry other facts about the module and
    // must be masked off.
    return (code->data[static_cast<std::size_t>(sy) * side + sx] & 1) != 0;
  };

  std::string out;
  out.reserve(256 + static_cast<std::size_t>(side) * side * 4);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  AppendNumber(out, n);
  out += ' ';
  AppendNumber(out, n);
  out += "\" shape-rendering=\"crispEdges\" width=\"100%\" height=\"100%\">";
  out += "<rect width=\"";
  AppendNumber(out, n);
  out += "\" height=\"";
  AppendNumber(out, n);
  out += "\" fill=\"#fff\"/>";
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      if (!dark(x, y)) {
        ++x;
        continue;
      }
      // With dark modules at x 4 to 10, end stops at 11 and one rectangle of width 7 covers them.
      int end = x + 1;
      while (end < n && dark(end, y)) ++end;
      out += "<rect x=\"";
      AppendNumber(out, x);
      out += "\" y=\"";
      AppendNumber(out, y);
      out += "\" width=\"";
      AppendNumber(out, end - x);
      out += "\" height=\"1\" fill=\"#000\"/>";
      x = end;
    }
  }
  out += "</svg>";
  return out;
}

}  // namespace zolmer::control
