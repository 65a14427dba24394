#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "http/handler.h"

namespace zolmer::requestmeta {

// Resolver decides, once per request at the outermost layer, which client address and scheme the
// rest of the system believes: forwarding headers count only when the connection comes from a
// trusted network (always the loopback networks, plus those configured).
class Resolver {
 public:
  // The trusted networks from a list of CIDR prefixes or bare addresses separated by blanks,
  // tabs, commas, semicolons or newlines.
  static base::Result<Resolver> New(std::string_view list);
  // New of ZOLMER_TRUSTED_PROXIES; an invalid list ends the process with its error.
  static Resolver MustFromEnvironment();

  // Wraps next: sets the request's client and scheme, and leaves it exactly one clean set of
  // forwarding headers (none at all from an untrusted peer).
  http::Handler Middleware(http::Handler next) const;

  bool Contains(const base::IPAddr& addr) const;
  const std::vector<base::IPPrefix>& trusted() const { return trusted_; }

  // The client chosen from the peer and every X-Forwarded-For value: the rightmost address
  // outside the trusted networks, else the leftmost; nullopt when a piece right of that address
  // is not an address (the peer is then the client).
  std::optional<base::IPAddr> ResolveForwardedFor(
      const base::IPAddr& peer, const std::vector<std::string_view>& values) const;

 private:
  std::vector<base::IPPrefix> trusted_;
};

// The client address of the request as text, or "" when it cannot be told.
std::string ClientIP(const http::Request& r);
// The same address, not valid when it cannot be told.
base::IPAddr ClientAddr(const http::Request& r);
// "https" or "http".
std::string Scheme(const http::Request& r);
bool IsHTTPS(const http::Request& r);

// The IP address of a peer address ("ip:port", "[v6]:port" or a bare address), IPv4-mapped
// addresses made plain IPv4.
base::Result<base::IPAddr> RemoteIP(std::string_view peer);

}  // namespace zolmer::requestmeta
