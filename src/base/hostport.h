#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[v6]:port" or "[v6%zone]:port" into host and port. The port
// need not be numeric. Errors: "address %s: missing port in address" and its siblings for too
// many colons, a missing ']' and an unexpected '[' or ']'.
Result<HostPort> SplitHostPort(std::string_view hostport);

// JoinHostPort is the inverse: hosts that contain a colon are put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zolmer::base
