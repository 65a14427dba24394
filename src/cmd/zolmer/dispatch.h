#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolmer::cmd {

// Runs the executable with the arguments after the program name and returns the exit status
// (commands that end the process themselves never return).
int Main(const std::vector<std::string>& args);

// Copies every WOBAL_* environment variable to ZOLMER_* unless that name is present (even empty).
void AdoptLegacyEnv();

// Whether the first argument is a route for the `zolmer <port>` shortcut: a decimal integer, a
// text containing "=", or a host:port pair; never empty or beginning with "-".
bool LooksLikeRoute(std::string_view arg);

}  // namespace zolmer::cmd
