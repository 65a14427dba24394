#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "proto/messages.h"

namespace zolmer::agent {

// "name=target": the name before the first "=" and the target after it, both trimmed; the target
// goes through NormalizeTarget. The route carries no flags.
base::Result<proto::Route> ParseRoute(std::string_view text);

// A bare port becomes "127.0.0.1:<port>"; a bare number outside 1 to 65535 becomes "" (no
// target); "host:port", other texts and "" stay as they are.
std::string NormalizeTarget(std::string_view target);

// One positional argument of `up`: "name=target" as ParseRoute, otherwise the target of an unnamed
// route.
base::Result<proto::Route> ParseRouteArg(std::string_view arg);

// Refuses a list in which two routes share a name (compared in the normal form, so names that
// differ only in case or surrounding blanks are the same): the relay would publish only one of
// them and the saved routes would lose a target.
base::Result<void> CheckDistinctNames(const std::vector<proto::Route>& routes);

// Separates the positional arguments of `up`, `tcp` and `udp` from their flag arguments, keeping
// the order of each, so routes and flags may be mixed. Flags beginning with "-" are flag arguments;
// -c, -relay, -token and -transport (one or two dashes, without "=") take the next argument along.
struct SplitArgs {
  std::vector<std::string> positional;
  std::vector<std::string> flags;
};
SplitArgs SplitPositional(const std::vector<std::string>& args);

// A relay without a scheme gets "wss://" for the WebSocket transport (named "ws" or left empty).
std::string NormalizeRelay(std::string_view relay, std::string_view transport);

// The repeatable -route flag: each occurrence is parsed with ParseRoute and appended.
std::unique_ptr<base::FlagValue> RouteFlags(std::vector<proto::Route>* routes);

}  // namespace zolmer::agent
