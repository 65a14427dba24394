#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::product::tunnels {

// The refusals of Authorize, compared by identity.
extern const base::Error kInvalidCredential;        // "tunnels: invalid credential"
extern const base::Error kCredentialReadOnly;       // "tunnels: credential is read-only"
extern const base::Error kCredentialNetworkDenied;  // "tunnels: credential network denied"
extern const base::Error kActiveTunnelQuota;        // "tunnels: active-tunnel quota reached"
extern const base::Error kPublicNameReserved;       // "tunnels: public name is already reserved"
// A transient failure of the store behind the repository: the same request may succeed later.
// Repositories wrap such failures with it so that they are not taken for a refusal.
extern const base::Error kStoreUnavailable;  // "tunnels: store unavailable"

// The workspace behind a publishing key.
struct Publisher {
  std::string account_id;
  std::string slug;
  std::string plan;  // the plan name as the store reports it
  platform::entitlements::Snapshot entitlements;
};

// What the key itself allows.
struct Credential {
  bool can_publish = false;
  bool network_allowed = false;
};

struct Result {
  Publisher publisher;
  std::map<std::string, std::string> names;  // route name to public name
};

// Where keys are checked and public names are held. The calls block.
class Repository {
 public:
  virtual ~Repository() = default;
  struct Authenticated {
    Publisher publisher;
    Credential credential;
  };
  virtual base::Result<Authenticated> AuthenticatePublisher(std::string_view key,
                                                            std::string_view client_ip) = 0;
  virtual base::Result<void> ClaimPublicName(std::string_view account_id,
                                             std::string_view public_name) = 0;
  virtual base::Result<void> ReleasePublicName(std::string_view account_id,
                                               std::string_view public_name) = 0;
};

// Decides whether a key may publish routes and under which public names. Holds no state beyond
// its repository.
class Service {
 public:
  explicit Service(Repository& repository) : repository_(repository) {}

  // Claims a public name for each route. Refusals: kInvalidCredential (or kStoreUnavailable when
  // the key could not be checked), kCredentialReadOnly, kCredentialNetworkDenied; when no name
  // could be claimed, the last claim error (kActiveTunnelQuota, kPublicNameReserved, or a store
  // failure). Names claimed for some routes stay claimed when others fail; a registration without
  // routes is refused with kPublicNameReserved.
  struct Outcome {
    Result result;                     // the publisher is set once the key was recognised
    std::optional<base::Error> error;  // none: at least one name was claimed
  };
  Outcome Authorize(std::string_view key, const std::vector<std::string>& routes,
                    std::string_view client_ip) const;

  // Gives the names back, in order; failures are ignored.
  void Release(std::string_view account_id, const std::vector<std::string>& public_names) const;

 private:
  Repository& repository_;
};

// The label of a route on a plan without custom names: "t" and the first 8 hex digits of
// SHA-256(account id ":" route). Stable per workspace and route, so reconnects keep their name.
std::string StableFreeLabel(std::string_view account_id, std::string_view route);

}  // namespace zolmer::product::tunnels
