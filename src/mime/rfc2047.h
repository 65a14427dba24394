#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::mime {

// One RFC 2047 encoded word ("=?charset?B|Q?text?="), decoded to UTF-8. Only the character
// sets utf-8, iso-8859-1 and us-ascii are understood (names in any case); us-ascii bytes above
// 0x7f become U+FFFD.
struct DecodedWord {
  std::string text;  // the decoded text; the input itself when it is no encoded word
  bool encoded = false;
  std::optional<base::Error> error;  // "charset not supported: ...", the only failure
};

// Decodes `word` when the whole of it is one well-formed encoded word; anything else (wrong
// shape, corrupt base64 or Q content) comes back unchanged with `encoded` false.
DecodedWord DecodeWord(std::string_view word);

// Decodes every encoded word inside a header value, dropping the white space between two
// adjacent encoded words and keeping all other text as it is. An encoded word whose content is
// corrupt stays as written; an encoded word in a character set that is not understood fails the
// whole value ("mime: unhandled charset ...").
base::Result<std::string> DecodeHeader(std::string_view value);

}  // namespace zolmer::mime
