/*
 * Decodes, encodes, checks and cuts UTF-8. DecodeRune holds the validity rules, and the checking,
 * repairing and cutting functions build on it. A bad byte gives kRuneError with width 1, while a
 * genuine U+FFFD has width 3, so callers must test the width too. IsPrint stands apart and
 * searches a range table.
 */
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zolmer::base {
namespace {

struct Range {
  char32_t lo, hi;
};

// Must be sorted and free of overlaps, because IsPrint examines a single range; both ends are
// inclusive.
constexpr Range kPrintRanges[] = {
#include "base/print_table.inc"
};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // For E2 82 AC, r goes from 2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 yields 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(w);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      // Two bad bytes in a row give two replacements.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, w));
    }
    s.remove_prefix(w);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting after r, so the one before it is the only candidate.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The character that holds byte max_bytes starts at most three bytes earlier.
  std::size_t start = max_bytes;
  const std::size_t floor = max_bytes >= 3 ? max_bytes - 3 : 0;
  while (start > floor && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune r = DecodeRune(s.substr(start));
  const bool valid = !(r.rune == kRuneError && r.width == 1);
  // Cutting "a\xC3\xA9" to 2 bytes steps back to start 1; 1 + 2 exceeds 2, so "a" remains.
  if (start < max_bytes && valid && start + r.width > max_bytes) return s.substr(0, start);
  return s.substr(0, max_bytes);
}

}  // namespace zolmer::base
