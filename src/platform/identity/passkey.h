#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/identity/records.h"

namespace zolmer::platform::identity {

// Passkeys: WebAuthn credentials that a signed-in person registers and later uses as a second
// step at the console.

extern const base::Error kAuthenticatorCloneWarning;  // "identity: authenticator clone warning"
extern const base::Error kCounterNotAdvanced;  // "identity: authenticator counter did not advance"
// A credential id stored for one identity is never taken over by another.
extern const base::Error
    kPasskeyCredentialTaken;  // "identity: passkey belongs to another identity"

inline constexpr std::string_view kCeremonyRegister = "register";
inline constexpr std::string_view kCeremonyLogin = "login";
inline constexpr std::string_view kCeremonyPrefix = "pk_";

// One pending ceremony.
struct WebAuthnCeremony {
  std::string id;  // an opaque token with prefix "pk_", kept in clear as the key
  ID identity_id;
  std::string kind;          // kCeremonyRegister or kCeremonyLogin
  std::string session_json;  // what the relying party must remember
  base::Time expires_at;

  friend bool operator==(const WebAuthnCeremony&, const WebAuthnCeremony&) = default;
};

// One stored passkey.
struct WebAuthnCredential {
  std::string id;  // the credential id (bytes)
  ID identity_id;
  std::string public_key;  // the COSE key (bytes)
  std::uint32_t sign_count = 0;
  std::vector<std::string> transports;
  base::Time created_at;    // set at registration; zero in records written after a sign-in
  base::Time last_used_at;  // set after a sign-in; zero after registration
  std::string json;         // the whole credential, from which later ceremonies restore it

  friend bool operator==(const WebAuthnCredential&, const WebAuthnCredential&) = default;
};

// Where passkeys and their ceremonies live (both stores implement it). The store's not-found
// error ("account: not found") answers a missing ceremony, identity or credential.
class PasskeyRepository {
 public:
  virtual ~PasskeyRepository() = default;
  // Deletes and returns the ceremony when id, identity and kind match and now is before its
  // expiry; anything else leaves it in place and answers not found. Atomic.
  virtual base::Result<WebAuthnCeremony> ConsumeWebAuthnCeremony(std::string_view ceremony_id,
                                                                 std::string_view identity_id,
                                                                 std::string_view kind,
                                                                 base::Time now) = 0;
  virtual base::Result<void> DeletePasskey(std::string_view identity_id,
                                           std::string_view credential_id) = 0;
  // Copies of the identity's credentials (none for an unknown identity).
  virtual base::Result<std::vector<WebAuthnCredential>> Passkeys(std::string_view identity_id) = 0;
  // Stores the ceremony under its id, replacing one with the same id.
  virtual base::Result<void> PutWebAuthnCeremony(const WebAuthnCeremony& ceremony) = 0;
  // Stores a new credential (the identity must exist) or replaces the identity's credential of
  // that id when CounterAdvances(stored, new), else kCounterNotAdvanced; a credential id stored
  // for another identity is kPasskeyCredentialTaken. Checked and applied in one step.
  virtual base::Result<void> SavePasskey(const WebAuthnCredential& credential) = 0;
};

// The counter rule: a sign-in must move the counter forward, unless the authenticator keeps no
// counter (both zero).
inline bool CounterAdvances(std::uint32_t stored, std::uint32_t next) {
  return (stored == 0 && next == 0) || next > stored;
}

// Looks identities up; the control plane passes its store.
class IdentityLookup {
 public:
  virtual ~IdentityLookup() = default;
  virtual base::Result<Identity> IdentityByID(std::string_view identity_id) = 0;
};

// What the browser gets: {"ceremonyId": ..., "publicKey": <creation or request options>}.
struct PasskeyOptions {
  std::string ceremony_id;
  std::string public_key_json;

  std::string JSON() const;
};

inline constexpr std::string_view kPasskeyDisplayName = "Zolmer";

// PasskeyService runs registration and sign-in ceremonies. It keeps no state of its own; the
// control plane makes one per request with its base domain as rp_id and the request's public
// origin, and passes the ceremony id from the header X-Zolmer-Ceremony with the request body.
struct PasskeyService {
  std::shared_ptr<PasskeyRepository> repository;
  std::shared_ptr<IdentityLookup> identities;
  std::string rp_id;
  std::string origin;
  base::Clock now;  // empty means the system clock

  base::Result<PasskeyOptions> BeginRegistration(std::string_view identity_id) const;
  base::Result<void> FinishRegistration(std::string_view identity_id, std::string_view ceremony_id,
                                        std::string_view body) const;
  // "identity: no passkeys enrolled" for an identity without credentials (no ceremony stored).
  base::Result<PasskeyOptions> BeginAuthentication(std::string_view identity_id) const;
  // kAuthenticatorCloneWarning when the counter went backwards or stayed (nothing saved).
  base::Result<void> FinishAuthentication(std::string_view identity_id,
                                          std::string_view ceremony_id,
                                          std::string_view body) const;
};

}  // namespace zolmer::platform::identity
