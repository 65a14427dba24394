#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::acme {

// The application protocol of TLS-ALPN-01 challenge handshakes (RFC 8737).
inline constexpr std::string_view kChallengeAlpn = "acme-tls/1";

// The protocols of a TLS port that answers challenges itself, in order of preference: the given
// ones first (the agent's), then the challenge protocol, then "http/1.1".
std::vector<std::string> MergeAlpn(const std::vector<std::string>& first);

// A server name as certificates are kept and ordered under: ASCII lower case without a final dot,
// a host name of at least two labels of letters, digits and inner hyphens, at most 253
// characters. Anything else (an IP address, a name with other bytes) is an error: it can neither
// get a certificate nor name a file.
base::Result<std::string> NormalizeServerName(std::string_view name);

// Decides whether a certificate may be obtained for a server name (already normalised).
using HostPolicy = std::function<base::Result<void>(const std::string& name)>;

// Allows the base domain itself and every name under it, compared in lower case; any other name
// gets the error "certificate not allowed for %q".
HostPolicy AllowBaseDomain(std::string base);

// The host name of a server_name extension body (RFC 6066), or nothing when the body is malformed
// or names no host.
std::optional<std::string> ParseServerNameExtension(std::string_view body);

// The protocol names of an application_layer_protocol_negotiation extension body (RFC 7301), or
// nothing when the body is malformed.
std::optional<std::vector<std::string>> ParseAlpnExtension(std::string_view body);

}  // namespace zolmer::acme
