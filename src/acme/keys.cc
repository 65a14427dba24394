#include "acme/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "acme/openssl.h"
#include "base/encoding.h"
#include "base/json.h"

namespace zolmer::acme {
namespace {

constexpr std::size_t kCoordinateBytes = 32;

// A big number of the key as exactly 32 big-endian bytes.
std::string KeyCoordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  std::string out(kCoordinateBytes, '\0');
  if (EVP_PKEY_get_bn_param(key, param, &bn) == 1) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes);
  }
  BN_free(bn);
  return out;
}

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

base::Result<EcKey> EcKey::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::Fail(OpenSSLError("generate key"));
  return EcKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

base::Result<EcKey> EcKey::FromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return base::Fail(OpenSSLError("read private key"));
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (!IsP256(key)) return base::Fail("read private key: not an ECDSA P-256 key");
  return EcKey(std::move(owned));
}

base::Result<std::string> EcKey::ToPem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLError("encode private key"));
  }
  return BioText(bio.get());
}

std::string EcKey::PublicJwk() const {
  // Written by hand: the thumbprint needs this exact member order and no white space.
  return R"({"crv":"P-256","kty":"EC","x":")" +
         base::Base64URLRaw(KeyCoordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
         base::Base64URLRaw(KeyCoordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string EcKey::Thumbprint() const {
  const std::string jwk = PublicJwk();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  return base::Base64URLRaw(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

base::Result<std::string> EcKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return base::Fail(OpenSSLError("sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail(OpenSSLError("sign"));
  }
  // JWS wants the two numbers side by side, not the DER sequence OpenSSL makes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return base::Fail(OpenSSLError("sign"));
  std::string out(2 * kCoordinateBytes, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, kCoordinateBytes) > 0 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + kCoordinateBytes, kCoordinateBytes) > 0;
  ECDSA_SIG_free(sig);
  if (!ok) return base::Fail("sign: signature out of range");
  return out;
}

base::Result<std::string> SignJws(const EcKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload) {
  base::OrderedJson header;
  header["alg"] = "ES256";
  if (kid.empty()) {
    header["jwk"] = base::OrderedJson::parse(key.PublicJwk());
  } else {
    header["kid"] = kid;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  const std::string protected64 = base::Base64URLRaw(base::JsonEncode(header));
  const std::string payload64 = base::Base64URLRaw(payload);
  auto sig = key.Sign(protected64 + "." + payload64);
  if (!sig) return base::Fail(sig.error());
  base::OrderedJson jws;
  jws["protected"] = protected64;
  jws["payload"] = payload64;
  jws["signature"] = base::Base64URLRaw(*sig);
  return base::JsonEncode(jws);
}

}  // namespace zolmer::acme
