#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::jwt {

// Signed JSON Web Tokens (compact form) as OpenID Connect providers issue ID tokens, and the
// JSON Web Key sets that publish their keys. Only RS256 and ES256 are accepted: "none", HMAC and
// every other algorithm are refused, and a token's algorithm must match the kind of key that
// verifies it.

extern const base::Error kMalformed;         // "jwt: malformed token"
extern const base::Error kUnsupportedAlg;    // "jwt: unsupported signing algorithm"
extern const base::Error kNoMatchingKey;     // "jwt: no key matches the token"
extern const base::Error kBadSignature;      // "jwt: signature does not verify"
extern const base::Error kIssuerMismatch;    // "jwt: wrong issuer"
extern const base::Error kAudienceMismatch;  // "jwt: wrong audience"
extern const base::Error kExpired;           // "jwt: token is expired"
extern const base::Error kNotYetValid;       // "jwt: token is not valid yet"
extern const base::Error kNonceMismatch;     // "jwt: nonce does not match"
extern const base::Error kInvalidKeySet;     // "jwt: invalid key set"
extern const base::Error kInvalidDiscovery;  // "jwt: invalid provider metadata"

inline constexpr std::size_t kMaxTokenBytes = 64 << 10;
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;  // key sets and discovery documents

// KeySet holds the usable signing keys of a JSON Web Key set: RSA keys of 2048 to 8192 bits and
// P-256 keys, for signatures. Keys of other kinds, curves or uses are skipped.
class KeySet {
 public:
  KeySet();
  ~KeySet();
  KeySet(const KeySet&);
  KeySet& operator=(const KeySet&);

  // Reads {"keys": [...]}. kInvalidKeySet when the text is not such a document.
  static base::Result<KeySet> Parse(std::string_view jwks_json);

  std::size_t size() const { return keys_.size(); }

  struct Key;  // defined where keys are used
  const std::vector<std::shared_ptr<const Key>>& keys() const { return keys_; }

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

struct VerifyOptions {
  std::string issuer;    // the "iss" claim must equal it
  std::string audience;  // the "aud" claim must contain it (and "azp", when present, equal it)
  base::Time now;
  // When set, the "nonce" claim must equal it (compared in constant time).
  std::optional<std::string> nonce;
  // How far "nbf" may lie in the future, for clocks that differ a little.
  base::Duration not_before_leeway = std::chrono::minutes(5);
};

// A verified token.
struct Token {
  std::string algorithm;
  std::string key_id;
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  base::Time expires_at;
  base::Time issued_at;     // zero when absent
  std::string claims_json;  // the payload: a JSON object
};

// Checks the signature against the key set (the key named by "kid", else every key of the
// token's kind), then issuer, audience, expiry, "nbf" and the nonce.
base::Result<Token> Verify(std::string_view token, const KeySet& keys,
                           const VerifyOptions& options);

// A private key that signs tokens: for local providers and tests.
class SigningKey {
 public:
  // "RS256" (a 2048-bit RSA key) or "ES256" (a P-256 key).
  static base::Result<SigningKey> Generate(std::string_view algorithm);

  const std::string& algorithm() const { return algorithm_; }
  // The public half as a JWK object (JSON text) with the given key id.
  std::string PublicJWK(std::string_view kid) const;
  // A token with header {"alg", "kid", "typ": "JWT"} over the claims (a JSON object text).
  base::Result<std::string> Sign(std::string_view kid, std::string_view claims_json) const;
  // A token with exactly the given header text, signed with this key's algorithm.
  base::Result<std::string> SignWithHeader(std::string_view header_json,
                                           std::string_view claims_json) const;

  struct Impl;

 private:
  std::string algorithm_;
  std::shared_ptr<const Impl> impl_;
};

// {"keys": [...]} of JWK object texts.
std::string KeySetJSON(const std::vector<std::string>& jwks);

// What an OpenID Connect provider publishes at its discovery address.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string userinfo_endpoint;                         // may be empty
  std::vector<std::string> token_endpoint_auth_methods;  // empty when not published
};

// The discovery address of an issuer: the issuer without trailing "/" and
// "/.well-known/openid-configuration".
std::string DiscoveryURL(std::string_view issuer);

// Reads a discovery document; its issuer must equal expected_issuer exactly, and the
// authorization, token and key-set addresses must be present. kInvalidDiscovery otherwise.
base::Result<ProviderMetadata> ParseDiscovery(std::string_view json,
                                              std::string_view expected_issuer);

}  // namespace zolmer::platform::jwt
