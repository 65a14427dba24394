#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::acme {

// An ECDSA P-256 private key: the key of an ACME account (it signs every request, JWS ES256) or
// of one certificate.
class EcKey {
 public:
  // A fresh key from the secure random source.
  static base::Result<EcKey> Generate();
  // Reads a PEM private key ("PRIVATE KEY" or "EC PRIVATE KEY"); any key but P-256 is refused.
  static base::Result<EcKey> FromPem(std::string_view pem);

  // The key in PKCS#8 PEM form ("PRIVATE KEY").
  base::Result<std::string> ToPem() const;
  // The public key as a JSON Web Key with its members in lexicographic order and no blanks, the
  // exact text its thumbprint hashes.
  std::string PublicJwk() const;
  // The JWK thumbprint (RFC 7638): base64url of the SHA-256 of PublicJwk().
  std::string Thumbprint() const;
  // The ES256 signature of data: r and s as 32 big-endian bytes each.
  base::Result<std::string> Sign(std::string_view data) const;

  EVP_PKEY* native() const { return key_.get(); }

 private:
  explicit EcKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A JWS in the flattened JSON serialization that ACME requests carry. The protected header names
// the account by its URL (kid); with an empty kid it carries the public key itself (jwk), as a
// new-account request must. An empty payload makes a POST-as-GET.
base::Result<std::string> SignJws(const EcKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload);

}  // namespace zolmer::acme
