/*
 * Keeps workspaces, sign-on configs, identities, passkeys and pending ceremonies in maps, with one
 * mutex for each repository. A test first creates a workspace or identity, since configs, OIDC
 * ceremonies and passkeys are refused for unknown owners. A ceremony is then put under its key and
 * taken out by a consume call that removes it on success, so it cannot be replayed. Expiry is
 * judged by the time the caller passes in, while stored timestamps come from the clock given to
 * the constructor.
 */
#pragma once

// Small repositories written straight from the organisation sign-on and passkey contracts, for
// tests of the services and of the contract suites themselves.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/identity/oidc.h"
#include "platform/identity/passkey.h"

namespace zolmer::platform::identity::testing {

// Being inline, this is one object shared by all source files that include the header, not a copy
// in each.
inline const base::Error kNotFound = base::Error::New("account: not found");

// 16 random bytes give 32 hex digits, so ids from separate calls do not collide in practice.
inline std::string NewTestID() { return base::HexEncode(*base::RandomBytes(16)); }

class MemoryOIDCRepository : public OrganizationOIDCRepository {
 public:
  explicit MemoryOIDCRepository(base::Clock clock) : clock_(std::move(clock)) {}

  std::string NewWorkspace() {
    std::lock_guard lock(mu_);
    std::string id = NewTestID();
    workspaces_.insert(id);
    return id;
  }
  std::size_t Ceremonies() const {
    std::lock_guard lock(mu_);
    return ceremonies_.size();
  }

  base::Result<OIDCCeremony> ConsumeOIDCCeremony(std::string_view state_hash,
                                                 base::Time now) override {
    std::lock_guard lock(mu_);
    auto it = ceremonies_.find(std::string(state_hash));
    if (it == ceremonies_.end()) return base::Fail(kInvalidOIDCState);
    OIDCCeremony c = it->second;
    // Removed before the expiry check, so an expired ceremony is used up as well. Unknown,
    // replayed and expired states all give the same error.
    ceremonies_.erase(it);
    if (!c.expires_at.After(now)) return base::Fail(kInvalidOIDCState);
    return c;
  }

  base::Result<OrganizationOIDCConfig> OrganizationOIDC(std::string_view account_id) override {
    std::lock_guard lock(mu_);
    auto it = configs_.find(std::string(account_id));
    if (it == configs_.end()) return base::Fail(kNotFound);
    return it->second;
  }

  base::Result<void> PutOIDCCeremony(const OIDCCeremony& c) override {
    if (auto ok = CheckOIDCCeremony(c, clock_()); !ok) return ok;
    std::lock_guard lock(mu_);
    if (!workspaces_.contains(c.account_id)) return base::Fail(kNotFound);
    // emplace does not overwrite: a state hash already pending is refused and the first ceremony
    // stays.
    if (!ceremonies_.emplace(c.state_hash, c).second) return base::Fail(kInvalidOIDCState);
    return {};
  }

  base::Result<void> SaveOrganizationOIDC(const OrganizationOIDCConfig& config) override {
    if (auto ok = config.Validate(); !ok) return ok;
    std::lock_guard lock(mu_);
    if (!workspaces_.contains(config.account_id)) return base::Fail(kNotFound);
    // The config is validated as given, but a cleaned copy is stored: a client id of " abc " is
    // kept as "abc". updated_at comes from this repository's clock, whatever the caller set, so
    // read the config back to see the final values.
    OrganizationOIDCConfig stored = config;
    stored.issuer = NormalizeIssuer(config.issuer);
    stored.client_id = std::string(base::TrimSpace(config.client_id));
    stored.updated_at = clock_();
    configs_[config.account_id] = stored;
    return {};
  }

 private:
  base::Clock clock_;
  // Mutable so that the const Ceremonies can lock it.
  mutable std::mutex mu_;
  std::set<std::string> workspaces_;
  std::map<std::string, OrganizationOIDCConfig> configs_;
  std::map<std::string, OIDCCeremony> ceremonies_;
};

// Serves as both passkey store and identity lookup, so a service given this one object sees the
// same identities on both sides.
class MemoryPasskeyRepository : public PasskeyRepository, public IdentityLookup {
 public:
  explicit MemoryPasskeyRepository(base::Clock clock) : clock_(std::move(clock)) {}

  // Emails are not checked for uniqueness, so identities made with the default share one address.
  std::string NewIdentity(std::string email = "someone@example.com") {
    std::lock_guard lock(mu_);
    std::string id = NewTestID();
    identities_[id] = Identity{.id = id, .email = std::move(email), .created_at = clock_()};
    return id;
  }
  std::size_t Ceremonies() const {
    std::lock_guard lock(mu_);
    return ceremonies_.size();
  }

  base::Result<Identity> IdentityByID(std::string_view identity_id) override {
    std::lock_guard lock(mu_);
    auto it = identities_.find(std::string(identity_id));
    if (it == identities_.end()) return base::Fail(kNotFound);
    return it->second;
  }

  base::Result<WebAuthnCeremony> ConsumeWebAuthnCeremony(std::string_view ceremony_id,
                                                         std::string_view identity_id,
                                                         std::string_view kind,
                                                         base::Time now) override {
    std::lock_guard lock(mu_);
    auto it = ceremonies_.find(std::string(ceremony_id));
    // A mismatch of identity or kind leaves the ceremony in place for its rightful caller. An
    // expired one stays too, unlike in ConsumeOIDCCeremony, so Ceremonies still counts it. At
    // exactly expires_at it is already refused.
    if (it == ceremonies_.end() || it->second.identity_id != identity_id ||
        it->second.kind != kind || !now.Before(it->second.expires_at)) {
      return base::Fail(kNotFound);
    }
    WebAuthnCeremony c = it->second;
    ceremonies_.erase(it);
    return c;
  }

  base::Result<void> DeletePasskey(std::string_view identity_id,
                                   std::string_view credential_id) override {
    std::lock_guard lock(mu_);
    auto it = credentials_.find(std::string(credential_id));
    // Another identity's credential gets the same answer as one that does not exist.
    if (it == credentials_.end() || it->second.identity_id != identity_id) {
      return base::Fail(kNotFound);
    }
    credentials_.erase(it);
    return {};
  }

  base::Result<std::vector<WebAuthnCredential>> Passkeys(std::string_view identity_id) override {
    std::lock_guard lock(mu_);
    std::vector<WebAuthnCredential> out;
    // Results come in credential id order, because the map is sorted by it. An unknown identity
    // gives an empty list, not an error.
    for (const auto& [id, c] : credentials_) {
      if (c.identity_id == identity_id) out.push_back(c);
    }
    return out;
  }

  base::Result<void> PutWebAuthnCeremony(const WebAuthnCeremony& ceremony) override {
    std::lock_guard lock(mu_);
    // Putting the same id again replaces the earlier ceremony.
    ceremonies_[ceremony.id] = ceremony;
    return {};
  }

  base::Result<void> SavePasskey(const WebAuthnCredential& credential) override {
    std::lock_guard lock(mu_);
    if (!identities_.contains(credential.identity_id)) return base::Fail(kNotFound);
    auto it = credentials_.find(credential.id);
    if (it != credentials_.end()) {
      // Ownership is checked before the counter, so another identity's credential is reported as
      // taken whatever its count. A credential id not seen before skips both checks.
      if (it->second.identity_id != credential.identity_id) {
        return base::Fail(kPasskeyCredentialTaken);
      }
      // The stored count must be read here, before the record is overwritten below.
      if (!CounterAdvances(it->second.sign_count, credential.sign_count)) {
        return base::Fail(kCounterNotAdvanced);
      }
    }
    credentials_[credential.id] = credential;
    return {};
  }

 private:
  base::Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Identity> identities_;
  std::map<std::string, WebAuthnCredential> credentials_;  // by credential id
  std::map<std::string, WebAuthnCeremony> ceremonies_;
};

}  // namespace zolmer::platform::identity::testing
