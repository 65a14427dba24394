#pragma once

#include <string>
#include <vector>

namespace zolmer::cmd {

// `zolmer healthcheck [URL]`: one GET (default http://127.0.0.1:8080/healthz) with a 3-second limit
// for the whole exchange, following at most 10 redirects to http or https. Status 0 for a final
// 200; otherwise a line on standard error and status 1.
int Healthcheck(const std::vector<std::string>& args);

}  // namespace zolmer::cmd
