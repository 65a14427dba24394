#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace zolmer::platform::jwt {

// Public keys from the raw parameters that key documents carry (JWK for ID tokens, COSE for
// passkeys), checked before use.

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// An RSA key from its big-endian modulus and exponent; none for a modulus outside 2048-8192 bits
// or an exponent that is even, 1 or longer than 64 bits.
PKey RSAPublicKey(std::string_view n, std::string_view e);
// A P-256 key from its 32-byte coordinates; none for a point off the curve.
PKey P256PublicKey(std::string_view x, std::string_view y);
// Whether sig is key's signature of data with SHA-256 (digest null: the key's own, for Ed25519).
bool VerifySignature(EVP_PKEY* key, const EVP_MD* digest, std::string_view data,
                     std::string_view sig);

}  // namespace zolmer::platform::jwt
