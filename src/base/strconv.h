#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// Why a number did not parse: the fixed values wrapped by ParseInt's errors.
extern const Error kSyntaxError;  // "invalid syntax"
extern const Error kRangeError;   // "value out of range"

// ParseInt reads a signed integer of the given bit size. Base 10 takes an optional sign and
// decimal digits only; base 0 also takes the prefixes 0x, 0o, 0b and 0 (octal) and "_" between
// digits. Errors read `strconv.ParseInt: parsing "x": invalid syntax` and wrap kSyntaxError or
// kRangeError.
Result<std::int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);

// Atoi is ParseInt in base 10 for the platform's int width.
Result<std::int64_t> Atoi(std::string_view s);

// ParseBool accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

// ParseNumber reads a number from a query or form value: an optional sign and decimal digits
// that fit 64 bits. Anything else, an out-of-range value included, is unparsable (nullopt), so
// a handler never acts on a clamped or wrapped number.
std::optional<std::int64_t> ParseNumber(std::string_view s);

}  // namespace zolmer::base
