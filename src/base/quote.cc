/*
 * Turns outside text into something fit to show: Quote gives a double-quoted form with escapes,
 * TerminalSafe gives plain text with one replacement character for each thing that cannot be
 * printed. Both walk the text rune by rune and treat a byte that is not valid UTF-8 as a unit of
 * its own.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace zolmer::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells a bad byte from a replacement character really present in the text, which
    // takes three bytes. A bad byte 0xff is written as a backslash and xff, so its value stays
    // readable.
    if (width == 1 && r == kRuneError && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(raw);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // The shortest form that fits is chosen: two digits for ASCII controls, so 0x1b ends in
          // 1b, then four, then eight.
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    const bool invalid = width == 1 && r == kRuneError && static_cast<unsigned char>(s[0]) >= 0x80;
    if (!invalid && (IsPrint(r) || r == ' ')) {
      out.append(s.substr(0, width));
    } else {
      // Newlines and tabs end up here too, so the result stays on one line.
      AppendRune(out, kRuneError);
    }
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace zolmer::base
