#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolmer::http {

// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::int64_t unix_seconds);
// Reads a date in any of the three forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
std::optional<std::int64_t> ParseHTTPDate(std::string_view s);

}  // namespace zolmer::http
