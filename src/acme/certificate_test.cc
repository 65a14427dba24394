/*
 * Tests certificate.cc by reading its output back with plain OpenSSL calls, so that the builders
 * are not judged by their own code. The first two tests decode a challenge certificate and a
 * certificate request and compare names, extension bytes and signatures. The last one feeds
 * FromPem a good chain and then a table of bad inputs, each expected to fail with a given message
 * prefix. Certificates for it come from net::MakeTestCerts.
 */
#include "acme/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/testing.h"

namespace zolmer::acme {
namespace {

// Reads only the first certificate in the text and gives null if there is none. The caller frees
// the result.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::vector<std::string> DnsNames(const STACK_OF(GENERAL_NAME) * names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) {
      // Names of another kind leave a marker instead of being skipped, so an unexpected extra
      // entry makes the comparison with the expected list fail.
      out.push_back("<other>");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  return out;
}

TEST(CertificateTest, ChallengeCertificateHoldsTheKeyAuthorizationDigest) {
  const std::string key_auth = "tok3n.thumbPRINT";
  auto ck = NewChallengeCertificate("a.example.test", key_auth).value();
  X509* cert = ReadCert(ck->chain_pem());
  ASSERT_NE(cert, nullptr);

  auto* sans = static_cast<STACK_OF(GENERAL_NAME)*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  EXPECT_EQ(DnsNames(sans), std::vector<std::string>{"a.example.test"});
  GENERAL_NAMES_free(sans);

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The search starts before the first extension with -1 and also returns -1 when nothing is
  // found, hence the check for at least 0.
  const int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_auth.data()), key_auth.size(), digest);
  // DER: OCTET STRING, length 32, the digest.
  std::string want = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        ASN1_STRING_length(value)),
            want);
  // Self-signed.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_TRUE(ck->Covers("a.example.test"));
  EXPECT_FALSE(ck->Covers("b.example.test"));
  X509_free(cert);
}

TEST(CertificateTest, RequestNamesTheHostAndIsSigned) {
  auto key = EcKey::Generate().value();
  // This is 60 + 1 + 60 + 5 = 126 characters: each label stays within the 63 that DNS allows,
  // while the whole is over the 64 that a common name can hold.
  const std::string long_name = std::string(60, 'x') + "." + std::string(60, 'y') + ".test";
  for (const std::string& name : {std::string("a.example.test"), long_name}) {
    auto der = NewCertificateRequest(key, name).value();
    // d2i_X509_REQ advances the pointer it is given, so it gets a separate one and der stays as it
    // was.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key.native()), 1);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    ASSERT_NE(exts, nullptr);
    auto* sans = static_cast<STACK_OF(GENERAL_NAME)*>(
        X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(sans, nullptr);
    EXPECT_EQ(DnsNames(sans), std::vector<std::string>{name});
    GENERAL_NAMES_free(sans);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // The common name is left out where it could not hold the name.
    const int cn = X509_NAME_get_index_by_NID(X509_REQ_get_subject_name(req), NID_commonName, -1);
    // Index -1 means no common name. The 14-character name must have one and the 126-character
    // name must not.
    EXPECT_EQ(cn >= 0, name.size() <= 64) << name;
    X509_REQ_free(req);
  }
}

TEST(CertificateTest, CertifiedKeyChecksWhatItIsGiven) {
  auto certs = net::MakeTestCerts({"a.example.test"}, {});
  // The leaf comes first and the CA certificate follows as an intermediate, which is the order
  // FromPem relies on.
  auto ck = CertifiedKey::FromPem(certs.cert_pem + certs.ca_pem, certs.key_pem);
  ASSERT_TRUE(ck.has_value()) << ck.error().message();
  EXPECT_TRUE((*ck)->Covers("a.example.test"));
  EXPECT_FALSE((*ck)->Covers("example.test"));
  EXPECT_LT((*ck)->not_before(), (*ck)->not_after());
  EXPECT_EQ((*ck)->IssuerName(), "zolmer test CA");
  EXPECT_FALSE((*ck)->SerialHex().empty());

  // The same name with a separately made key: only the comparison of key and certificate can tell
  // the two sets apart.
  auto other = net::MakeTestCerts({"a.example.test"}, {});
  struct Case {
    std::string chain, key, error;
  };
  std::string long_chain;
  // Nine copies are one more than the limit. Repeating one certificate is enough, since the count
  // is checked while reading, before the key is looked at.
  for (int i = 0; i < 9; ++i) long_chain += certs.cert_pem;
  // Each case is good up to the step it aims at, so the prefix shows which check fired. The last
  // one cuts the first block after 200 characters and closes it again, giving a damaged block
  // instead of a plain end of text.
  const Case cases[] = {
      {certs.cert_pem, other.key_pem, "certificate key: does not match the certificate"},
      {"", certs.key_pem, "certificate chain: no certificate"},
      {long_chain, certs.key_pem, "certificate chain: more than 8 certificates"},
      {certs.cert_pem, "junk", "certificate key: "},
      {certs.cert_pem.substr(0, 200) + "\n-----END CERTIFICATE-----\n", certs.key_pem,
       "certificate chain: "},
  };
  for (const auto& c : cases) {
    auto r = CertifiedKey::FromPem(c.chain, c.key);
    ASSERT_FALSE(r.has_value()) << c.error;
    // Only the prefix is compared, because the rest of some messages is OpenSSL's own wording.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

}  // namespace
}  // namespace zolmer::acme
