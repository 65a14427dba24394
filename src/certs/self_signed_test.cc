#include "certs/self_signed.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zolmer::certs {
namespace {

TEST(SelfSignedTest, CertificateCarriesTheHostsAndServerUsage) {
  auto kp = SelfSigned({"localhost", "*.example.test", "example.test", "127.0.0.1"});
  ASSERT_TRUE(kp.has_value()) << kp.error().message();
  EXPECT_TRUE(kp->cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(kp->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));

  BIO* bio = BIO_new_mem_buf(kp->cert_pem.data(), static_cast<int>(kp->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  // Names resolve as a TLS client checks them.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "app.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "127.0.0.1", 0, 0, nullptr), 0);  // an IP entry, not DNS
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_FALSE(X509_check_ca(cert));
  // Self-signed, valid from about an hour ago for about a year.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)), 0);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  const time_t now = time(nullptr);
  time_t t = now - 3500;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &t), -1);  // before now - 3500 s
  t = now - 3700;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &t), 1);  // but after now - 3700 s
  t = now + 364L * 24 * 3600;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &t), 1);
  X509_free(cert);
}

}  // namespace
}  // namespace zolmer::certs
