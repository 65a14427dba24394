#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::mime {

// A media type ("text/plain", or a disposition such as "attachment") and its parameters.
struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // names lower case; RFC 2231 pieces joined

  // The parameter's value, empty when absent.
  std::string Param(std::string_view name) const;
};

// At most this many parameters per value, and this many RFC 2231 pieces per parameter.
inline constexpr std::size_t kMaxMediaParams = 64;
inline constexpr std::size_t kMaxParamPieces = 64;

// Reads an RFC 2045 media type or disposition with its parameters: tokens and quoted strings,
// names in any case, RFC 2231 continuations ("name*0", "name*1*") and extended values
// ("name*=utf-8''%e2%82%ac", character sets utf-8 and us-ascii). A duplicate parameter, a
// malformed one, or more than the limits above fails ("mime: ...").
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace zolmer::mime
