#pragma once
// The QR code of a tunnel's public address, drawn as inline SVG for the tunnel page.

#include <string>
#include <string_view>

namespace zolmer::control {

// The QR code of text at error-correction level M as one self-contained svg element: a white
// background and one black rectangle per horizontal run of dark modules, with a quiet zone of 4
// modules on every side, filling its box. "" when the text cannot be encoded (empty, holding a
// NUL byte, or too long for any symbol).
std::string QRSVG(std::string_view text);

}  // namespace zolmer::control
