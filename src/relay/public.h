#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "relay/relay.h"

namespace zolmer::relay {

// The handler of every request for a public host: health path, host to tunnel, account guard,
// admission, and the reverse proxy over a stream of the agent's session; hosts without a live
// tunnel get the offline queue or the offline answer.
http::Handler PublicHandler(Relay& relay);

// The offline answer: "Retry-After: 5" and a line of text, or the offline page for browsers.
net::Task<void> ServiceUnavailable(http::ResponseWriter& w, const http::Request& r,
                                   std::string_view host, int status, std::size_t queued);
// The blocked-workspace answer: 402 with "Retry-After: 3600".
net::Task<void> ServeBlocked(http::ResponseWriter& w, const http::Request& r,
                             std::string_view reason, std::string_view base);

// "localhost:<port of target>", or "localhost" for a target without a port.
std::string DevLocalHost(std::string_view target);
// The URL with its host (and port) replaced; a value without a host is returned unchanged.
std::string RewriteURLHost(std::string_view url, std::string_view host);

}  // namespace zolmer::relay
