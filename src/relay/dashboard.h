#pragma once

#include <string>

#include "http/handler.h"
#include "relay/registry.h"

namespace zolmer::relay {

// The admin dashboard: "/" is the page, "/api/tunnels" the JSON list of live tunnels; anything
// else is 404. Read-only; every method is accepted.
http::Handler AdminHandler(Registry& registry);

// Serves `next` only to requests carrying exactly these basic-auth credentials; others get 401
// "unauthorized" with the realm "zolmer".
http::Handler BasicAuthGate(http::Handler next, std::string user, std::string password);

// The JSON list of the dashboard: one object per tunnel, sorted by name, then a newline.
std::string TunnelsJSON(const Registry& registry);

// The dashboard page for a base domain.
std::string DashboardPage(std::string_view base);

}  // namespace zolmer::relay
