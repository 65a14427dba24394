#include "acme/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/json.h"

namespace zolmer::acme {
namespace {

// The public key a verifier rebuilds from a JWK's coordinates, independently of EcKey.
EVP_PKEY* KeyFromJwk(const base::Json& jwk) {
  auto x = base::Base64Decode(jwk["x"].get<std::string>(), base::Base64Alphabet::kURL, false);
  auto y = base::Base64Decode(jwk["y"].get<std::string>(), base::Base64Alphabet::kURL, false);
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// Verifies a raw r||s ES256 signature the way a CA does.
bool Verify(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, der, len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

std::string Decode(const base::Json& v) {
  return base::Base64Decode(v.get<std::string>(), base::Base64Alphabet::kURL, false).value();
}

// Many signatures, so that r or s with leading zero bytes (about one in a hundred) come up and
// must still be padded to 32 bytes.
TEST(KeysTest, SignaturesVerifyAgainstTheJwk) {
  auto key = EcKey::Generate().value();
  const auto jwk = base::JsonParse(key.PublicJwk()).value();
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EVP_PKEY* pub = KeyFromJwk(jwk);
  ASSERT_NE(pub, nullptr);
  for (int i = 0; i < 300; ++i) {
    const std::string data = "message " + std::to_string(i);
    auto sig = key.Sign(data).value();
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_TRUE(Verify(pub, data, sig)) << i;
    ASSERT_FALSE(Verify(pub, data + "x", sig));
  }
  EVP_PKEY_free(pub);
}

TEST(KeysTest, ThumbprintIsOverTheCanonicalJwk) {
  auto key = EcKey::Generate().value();
  const std::string jwk = key.PublicJwk();
  // Members in lexicographic order, no blanks: the form RFC 7638 hashes.
  EXPECT_TRUE(jwk.starts_with(R"({"crv":"P-256","kty":"EC","x":")")) << jwk;
  EXPECT_EQ(jwk.find(' '), std::string::npos);
  EXPECT_EQ(key.Thumbprint().size(), 43u);
  EXPECT_NE(key.Thumbprint(), EcKey::Generate().value().Thumbprint());
}

TEST(KeysTest, PemRoundTripKeepsTheKey) {
  auto key = EcKey::Generate().value();
  auto pem = key.ToPem().value();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto back = EcKey::FromPem(pem).value();
  EXPECT_EQ(back.PublicJwk(), key.PublicJwk());

  // Other kinds of keys are refused.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p384, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  auto other = EcKey::FromPem(std::string(data, n));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "read private key: not an ECDSA P-256 key");
  EXPECT_FALSE(EcKey::FromPem("not a key").has_value());
}

TEST(KeysTest, JwsCarriesKidOrJwk) {
  auto key = EcKey::Generate().value();
  EVP_PKEY* pub = KeyFromJwk(base::JsonParse(key.PublicJwk()).value());
  ASSERT_NE(pub, nullptr);
  struct Case {
    std::string kid;
    std::string payload;
  };
  for (const Case& c :
       {Case{"", R"({"termsOfServiceAgreed":true})"}, Case{"https://ca.test/acct/1", ""}}) {
    auto jws = base::JsonParse(SignJws(key, c.kid, "n0nce", "https://ca.test/x", c.payload).value())
                   .value();
    const auto header = base::JsonParse(Decode(jws["protected"])).value();
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "n0nce");
    EXPECT_EQ(header["url"], "https://ca.test/x");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"], base::JsonParse(key.PublicJwk()).value());
    } else {
      EXPECT_EQ(header["kid"], c.kid);
      EXPECT_FALSE(header.contains("jwk"));
    }
    EXPECT_EQ(Decode(jws["payload"]), c.payload);
    // A POST-as-GET has an empty payload field, not an encoded empty object.
    if (c.payload.empty()) {
      EXPECT_EQ(jws["payload"], "");
    }
    const std::string signed_part =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    EXPECT_TRUE(Verify(pub, signed_part, Decode(jws["signature"])));
  }
  EVP_PKEY_free(pub);
}

}  // namespace
}  // namespace zolmer::acme
