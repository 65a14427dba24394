/*
 * Authorize turns a publishing key and a list of routes into claimed public names. The repository
 * checks the key first, then the credential's scope, its network and the presence of routes are
 * tested, so a refused key claims nothing. Claims then run one by one in route order, and one
 * failed claim does not undo the others. Release hands names back through the same repository.
 */
#include "product/tunnels/tunnels.h"

#include <openssl/sha.h>

#include "base/encoding.h"

namespace zolmer::product::tunnels {

const base::Error kInvalidCredential = base::Error::New("tunnels: invalid credential");
const base::Error kCredentialReadOnly = base::Error::New("tunnels: credential is read-only");
const base::Error kCredentialNetworkDenied = base::Error::New("tunnels: credential network denied");
const base::Error kActiveTunnelQuota = base::Error::New("tunnels: active-tunnel quota reached");
const base::Error kPublicNameReserved =
    base::Error::New("tunnels: public name is already reserved");
const base::Error kStoreUnavailable = base::Error::New("tunnels: store unavailable");

Service::Outcome Service::Authorize(std::string_view key, const std::vector<std::string>& routes,
                                    std::string_view client_ip) const {
  Outcome out;
  auto auth = repository_.AuthenticatePublisher(key, client_ip);
  if (!auth) {
    // The store's own reason stays inside: a caller learns only that the key did not pass, or
    // that it could not be checked right now.
    out.error = auth.error().Is(kStoreUnavailable) ? auth.error() : kInvalidCredential;
    return out;
  }
  // Moved out before the checks, so later refusals still carry the publisher. From here read p,
  // not auth->publisher, which is moved from.
  out.result.publisher = std::move(auth->publisher);
  const Publisher& p = out.result.publisher;
  if (!auth->credential.can_publish) {
    out.error = kCredentialReadOnly;
    return out;
  }
  if (!auth->credential.network_allowed) {
    out.error = kCredentialNetworkDenied;
    return out;
  }
  if (routes.empty()) {
    // Wrapping adds detail to the message while Is(kPublicNameReserved) still matches.
    out.error = base::Error::Wrap(kPublicNameReserved.message() + ": no routes requested",
                                  kPublicNameReserved);
    return out;
  }
  const bool custom = p.entitlements.Has("tunnels.custom_names");
  std::optional<base::Error> last;
  for (const auto& route : routes) {
    const std::string label = custom ? route : StableFreeLabel(p.account_id, route);
    // With slug "acme", route "api" becomes "api-acme" under custom names.
    const std::string name = label + "-" + p.slug;
    if (auto claimed = repository_.ClaimPublicName(p.account_id, name); !claimed) {
      last = claimed.error();
      continue;
    }
    out.result.names[route] = name;
  }
  // A partial success drops the claim errors; the last one is reported when no name was claimed.
  if (out.result.names.empty() && last) out.error = *last;
  return out;
}

void Service::Release(std::string_view account_id,
                      const std::vector<std::string>& public_names) const {
  for (const auto& name : public_names) (void)repository_.ReleasePublicName(account_id, name);
}

std::string StableFreeLabel(std::string_view account_id, std::string_view route) {
  std::string input;
  input.reserve(account_id.size() + 1 + route.size());
  input.append(account_id).append(":").append(route);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Four digest bytes give eight hex digits: account "a1" and route "web" yield "tb34c4f48".
  return "t" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

}  // namespace zolmer::product::tunnels
