#pragma once
// The hosted modes of zolmer: `cloud`, the whole hosted product in one process behind one
// listener (main.cc); the store, seed and workers they share (runtime.h); graceful serving
// (serve.h); the caches and views over the store and the relay (config_cache.h, views.h).

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace zolmer::cloud {

// `zolmer cloud`: the control plane at the base domain and "www." in front of it, the relay for
// agents and every other host. Returns after a graceful shutdown; a fatal start-up or serving
// error ends the process with status 1.
int Main(const std::vector<std::string>& args);

// A Host header's host without its port, in lower case; a host that does not split is used
// whole.
std::string HostOnly(std::string_view host);

// Where `cloud` sends a request: "/healthz" to the control plane, the agent control paths to the
// relay, the base host (lower case) and "www." in front of it to the control plane, and every
// other host to the relay.
http::Handler HostSwitch(http::Handler control, http::Handler relay, std::string base_lower);

}  // namespace zolmer::cloud
