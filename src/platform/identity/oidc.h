#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/outbound/client.h"

namespace zolmer::platform::identity {

// Organisation sign-on: a workspace lets its people sign in through its own OpenID Connect
// provider (authorization code flow with PKCE).

extern const base::Error kInvalidOIDCConfig;      // "identity: invalid OIDC configuration"
extern const base::Error kInvalidOIDCState;       // "identity: invalid or expired OIDC state"
extern const base::Error kUntrustedOIDCClaims;    // "identity: untrusted OIDC identity claims"
extern const base::Error kEmailDomainNotAllowed;  // "identity: email domain is not allowed"

// A workspace's sign-on settings.
struct OrganizationOIDCConfig {
  std::string account_id;
  std::string issuer;  // stored trimmed, without trailing "/"
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> allowed_domains;  // as entered; NormalizeDomains when used
  bool enabled = false;
  base::Time updated_at;

  // kInvalidOIDCConfig unless the issuer is an https URL (http on a loopback host) without query
  // or fragment, client id and secret are set, and at least one allowed domain is usable.
  base::Result<void> Validate() const;

  friend bool operator==(const OrganizationOIDCConfig&, const OrganizationOIDCConfig&) = default;
};

// One sign-in attempt, keyed by the digest of the state sent to the provider.
struct OIDCCeremony {
  std::string state_hash;  // HashOpaqueToken(state)
  std::string account_id;
  std::string nonce_hash;  // HashOpaqueToken(nonce)
  std::string verifier;    // the PKCE code verifier
  std::string redirect_uri;
  base::Time expires_at;

  friend bool operator==(const OIDCCeremony&, const OIDCCeremony&) = default;
};

// Where settings and ceremonies live (both stores implement it).
class OrganizationOIDCRepository {
 public:
  virtual ~OrganizationOIDCRepository() = default;
  // Returns and deletes the ceremony when it expires after now; an expired one is deleted too.
  // kInvalidOIDCState for a missing or expired ceremony, so a state works once.
  virtual base::Result<OIDCCeremony> ConsumeOIDCCeremony(std::string_view state_hash,
                                                         base::Time now) = 0;
  // A copy of the workspace's settings; the store's not-found error when it has none.
  virtual base::Result<OrganizationOIDCConfig> OrganizationOIDC(std::string_view account_id) = 0;
  // kInvalidOIDCState for a ceremony with an empty state hash, workspace, nonce hash or verifier,
  // one already expired, or a state hash already stored; the workspace must exist.
  virtual base::Result<void> PutOIDCCeremony(const OIDCCeremony& ceremony) = 0;
  // Validate first; the workspace must exist. Stores the issuer with NormalizeIssuer, the client
  // id trimmed, the domains as given and updated_at = the store's time.
  virtual base::Result<void> SaveOrganizationOIDC(const OrganizationOIDCConfig& config) = 0;
};

// Whether host is "localhost" (any case) or a loopback IP literal.
bool IsLoopbackHost(std::string_view host);

// Trimmed, lower-cased, one leading "@" dropped; entries that are empty, hold "@", "/", a blank
// or ":", or have no "." are dropped, and so are repeats. Input order is kept.
std::vector<std::string> NormalizeDomains(const std::vector<std::string>& domains);

// Whether the e-mail domain (trimmed, lower-cased) is exactly one of the allowed domains.
bool DomainAllowed(std::string_view domain, const std::vector<std::string>& allowed);

// The rules both stores apply.
// The issuer trimmed and without trailing "/".
std::string NormalizeIssuer(std::string_view issuer);
// kInvalidOIDCState unless the ceremony is complete and expires after now.
base::Result<void> CheckOIDCCeremony(const OIDCCeremony& ceremony, base::Time now);

// Who signed in.
struct OIDCIdentity {
  std::string account_id;
  std::string subject;
  std::string email;  // trimmed and lower-cased
};

// The client that fetches provider documents and exchanges codes by default: link-local (the
// cloud metadata range included), multicast, unspecified and reserved addresses are refused,
// since an admin chooses the addresses; loopback and private ones are allowed. resolve replaces
// the system's DNS (tests).
std::shared_ptr<outbound::Client> NewProviderClient(outbound::ResolveFunc resolve = {});

// OIDCService runs the sign-on ceremony. It keeps no state of its own; the control plane makes
// one per request. Every network call of one Begin or Finish shares a 10-second limit.
struct OIDCService {
  std::shared_ptr<OrganizationOIDCRepository> repository;
  base::Clock now;                                // empty means the system clock
  std::shared_ptr<outbound::Client> http_client;  // empty means NewProviderClient()

  // Discovers the provider, stores a ceremony (valid 10 minutes) and returns the provider's
  // authorization URL. kInvalidOIDCConfig for a disabled or invalid configuration or a redirect
  // URI that is not https (http on a loopback host); discovery failures as they are.
  base::Result<std::string> Begin(const base::Context& ctx, std::string_view redirect_uri,
                                  const OrganizationOIDCConfig& config) const;

  // Consumes the ceremony of the state, exchanges the code and checks the ID token, its nonce and
  // the e-mail domain. Failures are the four fixed errors, except discovery failures.
  base::Result<OIDCIdentity> Finish(const base::Context& ctx, std::string_view state,
                                    std::string_view code) const;
};

}  // namespace zolmer::platform::identity
