#pragma once
// Pieces of the access and custom-domain pages and of the Traefik provider that need no server.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace zolmer::control {

// One route on the access page: its stored edge policy without any secret or the deny list.
struct AccessRow {
  std::string Name;
  std::string Route;
  std::string URL;
  bool Protected = false;
  std::string BasicUser;
  std::string IPAllow;  // one entry a line
  std::int64_t RateLimit = 0;
  std::string WebhookProvider;
  bool WebhookSet = false;
  std::string ReqHeaders;
  std::string RespHeaders;
  std::string OIDCProvider;
  std::string OIDCClientID;
  std::string OIDCAllowed;  // one entry a line
  bool OIDCSet = false;
};
tmpl::Value ToValue(const AccessRow& row);

// The pieces of text cut at every newline, carriage return, comma and blank, trimmed, empty
// pieces dropped, in order.
std::vector<std::string> SplitLines(std::string_view text);

// The Traefik dynamic configuration routing each usable host of the list to service, followed
// by a newline. A host that is empty or holds a backquote, a quote or a line break is skipped
// and leaves a gap in the router numbers, which follow the list's positions.
std::string TraefikDynamicDocument(const std::vector<std::string>& hosts, std::string_view service);

}  // namespace zolmer::control
