#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::realityconf {

// A host and port from "host:port", or from a bare host with the default port. The port must be
// a number from 1 to 65535.
struct HostPortNum {
  std::string host;
  std::int64_t port;
};
base::Result<HostPortNum> SplitHostPort(std::string_view text, std::int64_t default_port);

// A random version 4 UUID in its usual text form.
base::Result<std::string> UUIDv4();

// `zolmer realityconf`: writes server.json and client.json for sing-box and prints how to run them.
int Main(const std::vector<std::string>& args);

}  // namespace zolmer::realityconf
