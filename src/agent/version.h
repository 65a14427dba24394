#pragma once

#include <string>
#include <string_view>

namespace zolmer::agent {

// The agent's version, sent to relays in its registration: "dev" until the executable sets its
// build version at start-up.
std::string Version();
void SetVersion(std::string_view v);

}  // namespace zolmer::agent
