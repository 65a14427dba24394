/*
 * Turns a route's rule text into a list of header changes and applies that list to a header set.
 * Parsing does not judge whether names and values are valid; applying does, so lists built by hand
 * meet the same checks.
 */
#include "relay/header_ops.h"

#include "base/strings.h"
#include "http/header.h"

namespace zolmer::relay {
namespace {

// The explicit length keeps the NUL in the search set; a plain literal would end before it.
bool ValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The message framing belongs to the proxy and the server, which compute it.
bool Framing(std::string_view name) {
  return base::EqualFoldASCII(name, "Content-Length") ||
         base::EqualFoldASCII(name, "Transfer-Encoding");
}

}  // namespace

std::vector<HeaderOp> ParseHeaderOps(std::string_view text) {
  std::vector<HeaderOp> ops;
  if (base::TrimSpace(text).empty()) return ops;
  for (std::string_view raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '-') {
      const std::string_view name = base::TrimSpace(line.substr(1));
      if (!name.empty()) ops.push_back({std::string(name), "", true});
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    ops.push_back({std::string(name), std::string(base::TrimSpace(line.substr(colon + 1))), false});
  }
  return ops;
}

void ApplyHeaderOps(http::Header& h, const std::vector<HeaderOp>& ops) {
  for (const HeaderOp& op : ops) {
    // Tested before the kind of rule, so removals of framing headers are skipped as well.
    if (Framing(op.name)) continue;
    if (op.remove) {
      h.Del(op.name);
    } else if (http::ValidHeaderName(op.name) && ValidValue(op.value)) {
      h.Set(op.name, op.value);
    }
  }
}

}  // namespace zolmer::relay
