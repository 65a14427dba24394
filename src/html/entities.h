#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace zolmer::html {

// The code points (the second 0 when there is one) of a named character reference, the name
// written with its ";" or, for the legacy names, without.
std::optional<std::pair<char32_t, char32_t>> LookupEntity(std::string_view name);

// The longest name in the table.
inline constexpr std::size_t kLongestEntityName = 32;

}  // namespace zolmer::html
