#pragma once
// Files compiled into the executable by the build (cmake/embed.cmake): templates, assets,
// schema migrations.

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace zolmer::base {

// One embedded file: its path relative to the embedded tree's root ("/" separators) and bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// FindEmbedded returns the bytes of the file called name in files, which are sorted by name.
inline std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files,
                                                    std::string_view name) {
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->data;
}

}  // namespace zolmer::base
