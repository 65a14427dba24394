#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolmer::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded UTF-8 sequence: the code point and the number of bytes it took. An invalid or
// truncated sequence decodes as kRuneError with width 1, so every byte is consumed exactly once.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (kRuneError for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Whether r is printable: a letter, mark, number, punctuation, symbol or the ASCII space.
bool IsPrint(char32_t r);

// The longest prefix of s of at most max_bytes bytes that does not end inside a valid UTF-8
// sequence, so cutting a text to a byte limit never splits a character. Invalid bytes count as
// one-byte characters.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

}  // namespace zolmer::base
