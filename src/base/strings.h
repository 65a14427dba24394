#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolmer::base {

// Whether r is white space: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the Unicode
// space separators.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// s with ASCII letters in lower case; other bytes are left as they are.
std::string ToLowerASCII(std::string_view s);

// Whether a and b are equal ignoring the case of ASCII letters. Inline: header lookups compare
// each field's name this way, and most comparisons end at the lengths.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pieces of s between separators (an empty s gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

}  // namespace zolmer::base
