#include "html/entities.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace zolmer::html {
namespace {

struct Entry {
  const char* name;
  char32_t points[2];
};

// Sorted by name in byte order, as the data file is.
constexpr Entry kEntities[] = {
#include "entities.inc"
};

}  // namespace

std::optional<std::pair<char32_t, char32_t>> LookupEntity(std::string_view name) {
  auto it = std::lower_bound(
      std::begin(kEntities), std::end(kEntities), name,
      [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == std::end(kEntities) || std::string_view(it->name) != name) return std::nullopt;
  return std::pair{it->points[0], it->points[1]};
}

}  // namespace zolmer::html
