#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netip.h"

namespace zolmer::dns {

// The name does not exist, or has no records of the kind asked for. Lookup errors wrap it as
// "lookup <name>: no such host".
extern const base::Error kNotFound;  // "no such host"

struct ResolverOptions {
  // Name servers as "ip:port" or "[ipv6]:port". Empty means the system's configuration
  // (/etc/resolv.conf, with /etc/hosts consulted first for addresses).
  std::vector<std::string> servers;
  // Time for one try at one server, and how many tries each server gets.
  base::Duration try_timeout = std::chrono::seconds(2);
  int tries = 2;
};

// Resolver answers DNS questions through c-ares. Every call is synchronous and self-contained
// (it may block for as long as its context allows, so call it off the I/O threads) and safe to
// make from several threads at once.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});

  // The canonical name of host: the end of its CNAME chain (at most 8 links), or host itself when
  // it exists but has no CNAME record. The answer carries no trailing dot.
  base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view host) const;

  // The IPv4 and IPv6 addresses of host, in the order a connecting client should try them. An IP
  // literal is its own answer.
  base::Result<std::vector<base::IPAddr>> LookupIP(const base::Context& ctx,
                                                   std::string_view host) const;

  // LookupIP as text.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view host) const;

 private:
  ResolverOptions options_;
};

}  // namespace zolmer::dns
