#pragma once

#include <string>
#include <vector>

#include "http/handler.h"
#include "relay/relay.h"

namespace zolmer::relay {

// `zolmer relay`: the self-hosted edge. Returns only in behind-proxy mode after a signal; the
// other modes run until the process is killed or a fatal error ends it.
int Main(const std::vector<std::string>& args);

// The handler of a relay behind a TLS-terminating proxy: the WebSocket agent control paths, the
// dashboard under /__zolmer/admin/ when both credentials are set, and the public handler for
// everything else, all behind the trusted-proxy middleware. Built once; the relay must outlive it.
http::Handler BehindProxyHandler(Relay& relay, const std::string& dash_user,
                                 const std::string& dash_pass);

}  // namespace zolmer::relay
