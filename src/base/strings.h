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

// Whether a and b are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The pieces of s between separators (an empty s gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

}  // namespace zolmer::base
