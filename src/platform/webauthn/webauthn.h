#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::platform::webauthn {

// A WebAuthn relying party: registration and authentication ceremonies for passkeys, with
// credential keys of the COSE algorithms ES256 (-7), EdDSA (-8, Ed25519) and RS256 (-257).
// Attestation "none" is checked; other attestation formats are accepted without checking a trust
// path, since no authenticator vendor is trusted in particular. Byte strings (ids, keys,
// handles) are std::string.

// The browser's response is not a well-formed credential, or it does not verify. Errors wrap one
// of these with the reason.
extern const base::Error kInvalidResponse;     // "webauthn: invalid credential response"
extern const base::Error kVerificationFailed;  // "webauthn: verification failed"
extern const base::Error kInvalidConfig;       // "webauthn: invalid relying party"

inline constexpr int kES256 = -7;
inline constexpr int kEdDSA = -8;
inline constexpr int kRS256 = -257;

inline constexpr std::size_t kMaxResponseBytes = 64 << 10;
inline constexpr std::size_t kMaxCredentialIDBytes = 1023;

struct RelyingParty {
  std::string display_name;
  std::string id;                    // the RP id: a registrable domain
  std::vector<std::string> origins;  // the origins allowed in client data, exactly
};

// A relying party after checking its settings (kInvalidConfig).
base::Result<RelyingParty> NewRelyingParty(std::string display_name, std::string id,
                                           std::vector<std::string> origins);

// A registered credential.
struct Credential {
  std::string id;
  std::string public_key;  // the COSE key as the authenticator sent it
  int algorithm = 0;       // its COSE algorithm
  std::string attestation_format;
  std::vector<std::string> transports;
  std::string aaguid;  // 16 bytes
  std::uint32_t sign_count = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  // Set by FinishLogin when the authenticator's counter did not move forward: a sign that the
  // credential may have been copied.
  bool clone_warning = false;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The person as a WebAuthn user.
struct User {
  std::string id;  // the user handle
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

// What a ceremony must remember between its two halves.
struct SessionData {
  std::string challenge;  // unpadded base64url, as sent to the browser
  std::string user_id;
  std::vector<std::string> allowed_credential_ids;
  std::string user_verification;  // "required", "preferred" or "discouraged"

  friend bool operator==(const SessionData&, const SessionData&) = default;
};

// The options to hand to the browser (a JSON object text, binary values in unpadded base64url)
// and the session to keep.
struct Ceremony {
  std::string options_json;
  SessionData session;
};

struct RegistrationOptions {
  std::string resident_key = "preferred";
  std::string user_verification = "preferred";
};

inline constexpr std::int64_t kTimeoutMillis = 300000;

// Creation options: a fresh 32-byte challenge, the three algorithms, no exclusion list and no
// attestation wanted.
base::Result<Ceremony> BeginRegistration(const RelyingParty& rp, const User& user,
                                         const RegistrationOptions& options);

// Verifies the browser's creation response (JSON) against the session: client data type,
// challenge and origin; RP id hash, user presence (and verification when required), attested
// credential data and its key; the attestation statement.
base::Result<Credential> FinishRegistration(const RelyingParty& rp, const User& user,
                                            const SessionData& session,
                                            std::string_view response_json);

// Request options allowing the user's credentials. The user must have at least one.
base::Result<Ceremony> BeginLogin(const RelyingParty& rp, const User& user,
                                  std::string_view user_verification);

// Verifies an assertion (JSON) against the session and the user's stored credential: client
// data, RP id hash, flags, the signature with the stored key. Returns the credential with the new
// counter, and clone_warning set when the counter did not advance (both zero is fine).
base::Result<Credential> FinishLogin(const RelyingParty& rp, const User& user,
                                     const SessionData& session, std::string_view response_json);

// JSON forms for storage, read back only by this layer.
std::string EncodeSession(const SessionData& session);
base::Result<SessionData> DecodeSession(std::string_view json);
std::string EncodeCredential(const Credential& credential);
base::Result<Credential> DecodeCredential(std::string_view json);

}  // namespace zolmer::platform::webauthn
