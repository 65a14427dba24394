#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netip.h"

namespace zolmer::platform::outbound {

// Outbound HTTP for destinations that users choose (webhook endpoints, sign-on providers). The
// client resolves names itself, checks every address before connecting, pins the connection to
// the checked address, uses no proxy, never follows redirects and bounds what it reads.

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer
  std::string body;             // at most the client's body limit
  bool truncated = false;       // the body went on past the limit; the rest was not read
  // The body broke off (reset, time-out) after the status and headers had arrived; they stand.
  std::optional<base::Error> body_error;

  // The first value of the named header (ASCII case ignored), or "".
  std::string HeaderValue(std::string_view name) const;
};

// An HTTP client. Do fails when the request could not be sent or no final status arrived; any
// status, redirects included, is an answer.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& request) = 0;
};

// Fixed errors that the refusals wrap: the destination has an address the client's rule refuses,
// or its name has no address at all.
extern const base::Error kDestinationRefused;     // "destination refused"
extern const base::Error kDestinationUnresolved;  // "destination did not resolve"

// Special-purpose networks that no outbound request may reach besides the classes that the
// rules below name.
const std::vector<base::IPPrefix>& ReservedNetworks();
bool IsReserved(const base::IPAddr& ip);

// The rule for webhook destinations: unsafe unless a global unicast address outside loopback,
// private, unspecified, link-local, multicast and reserved networks. An IPv4 address written in
// IPv6 form (IPv4-mapped, or under the NAT64 prefix 64:ff9b::/96) counts as IPv4.
bool UnsafeIP(const base::IPAddr& ip);

// The rule for sign-on providers, which may run inside a company network: link-local (the cloud
// metadata range included), multicast, unspecified and reserved addresses are refused; loopback
// and private ones are allowed.
bool UnsafeProviderIP(const base::IPAddr& ip);

using ResolveFunc = std::function<base::Result<std::vector<base::IPAddr>>(const base::Context& ctx,
                                                                          std::string_view host)>;

struct ClientOptions {
  // Addresses for which this returns true are refused; empty allows every address.
  std::function<bool(const base::IPAddr&)> refuse;
  // The texts of the two refusals, as users see them.
  std::string refused_text = "destination resolved to a private or reserved address";
  std::string unresolved_text = "destination did not resolve";
  // Name resolution; empty means the system's DNS configuration.
  ResolveFunc resolve;
  base::Duration timeout = std::chrono::seconds(10);  // the whole exchange
  base::Duration connect_timeout = std::chrono::seconds(5);
  base::Duration keepalive = std::chrono::seconds(30);
  std::size_t max_body = 1 << 20;
  std::size_t max_header_bytes = 64 << 10;
  // Trusted roots in PEM instead of the system's (tests).
  std::string ca_pem;
};

// A client on libcurl. Safe for concurrent use; each request runs on the calling thread.
std::shared_ptr<Client> NewClient(ClientOptions options);

}  // namespace zolmer::platform::outbound
