/*
 * Splits traffic between the control plane and the relay by path first and then by host. The base
 * domain and its `www` name go to control and other hosts to the relay; `base_lower` must already
 * be lower case, because it is compared with the lowered host.
 */
#include <memory>

#include "base/hostport.h"
#include "base/strings.h"
#include "cloud/cloud.h"

namespace zolmer::cloud {

std::string HostOnly(std::string_view host) {
  // Without a port the split fails and the whole text is kept, so "[::1]" retains its brackets.
  if (auto hp = base::SplitHostPort(host)) return base::ToLowerASCII(hp->host);
  return base::ToLowerASCII(host);
}

http::Handler HostSwitch(http::Handler control, http::Handler relay, std::string base_lower) {
  auto to_control = std::make_shared<http::Handler>(std::move(control));
  auto to_relay = std::make_shared<http::Handler>(std::move(relay));
  const std::string www = "www." + base_lower;
  return [to_control, to_relay, base = std::move(base_lower), www](
             http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/healthz") return (*to_control)(r, w);
    // Tested before the host, so these paths reach the relay even on the base domain.
    if (r.path.starts_with("/__zolmer/control") || r.path.starts_with("/__wobal/control")) {
      return (*to_relay)(r, w);
    }
    const std::string host = HostOnly(r.host);
    if (host == base || host == www) return (*to_control)(r, w);
    return (*to_relay)(r, w);
  };
}

}  // namespace zolmer::cloud
