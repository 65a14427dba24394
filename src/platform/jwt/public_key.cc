/*
 * Builds OpenSSL public keys from raw numbers and checks signatures with them. RSAPublicKey and
 * P256PublicKey test their input, collect it in a parameter builder and hand that to FromParams; a
 * refused key comes back as a null PKey, which callers must test for before calling
 * VerifySignature.
 */
#include "platform/jwt/public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <string>

namespace zolmer::platform::jwt {
namespace {

constexpr int kMinRSABits = 2048;
// The cost of a verification grows with the modulus, so its size is capped.
constexpr int kMaxRSABits = 8192;
constexpr std::size_t kP256Coord = 32;

// pkey stays null if a step fails, so the result is then empty. The builder remains the caller's
// to free.
PKey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return PKey(pkey);
}

}  // namespace

PKey RSAPublicKey(std::string_view n, std::string_view e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PKey out;
  // The null checks must come first, since the BN calls dereference their argument. Leading zero
  // bytes do not count towards the bit length of n, but they do count towards the 8 bytes allowed
  // for e.
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr && e.size() <= 8 && BN_is_odd(bn_e) &&
      !BN_is_one(bn_e) && BN_num_bits(bn_n) >= kMinRSABits && BN_num_bits(bn_n) <= kMaxRSABits &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
    out = FromParams("RSA", bld);
  }
  // The builder only refers to the BIGNUMs until FromParams has run, so they cannot be freed
  // earlier.
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return out;
}

PKey P256PublicKey(std::string_view x, std::string_view y) {
  if (x.size() != kP256Coord || y.size() != kP256Coord) return nullptr;
  // The prefix 0x04 marks an uncompressed point, making 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PKey out;
  if (bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1) {
    out = FromParams("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (out == nullptr) return nullptr;
  // The point must lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return on_curve ? std::move(out) : nullptr;
}

// Only a return of 1 means valid; 0 and negative values both give false. ECDSA signatures must be
// in DER form here.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* digest, std::string_view data,
                     std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      md != nullptr && EVP_DigestVerifyInit(md, nullptr, digest, nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace zolmer::platform::jwt
