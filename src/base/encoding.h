#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// Byte strings are std::string throughout; these encode and decode them as text.

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view text);

// Base32 with the standard alphabet (A-Z, 2-7), with or without "=" padding.
std::string Base32Encode(std::string_view bytes, bool pad = true);
Result<std::string> Base32Decode(std::string_view text, bool pad = true);

enum class Base64Alphabet { kStd, kURL };

// Base64 in the standard or URL-safe alphabet, with or without "=" padding.
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStd,
                         bool pad = true);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);

// Shorthands for the URL-safe alphabet without padding, the form of tokens.
inline std::string Base64URLRaw(std::string_view bytes) {
  return Base64Encode(bytes, Base64Alphabet::kURL, false);
}
// The same written into out, replacing what it held; its room is kept.
void Base64URLRawTo(std::string_view bytes, std::string& out);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zolmer::base
