/*
 * Turns PEM text into a shared certificate-and-key object, and builds a signed certificate request
 * and a self-signed challenge certificate. FromPem fills a CertifiedKey step by step and hands it
 * out as const only after the chain, the key and the validity period have passed its checks.
 * NewChallengeCertificate assembles its certificate with OpenSSL, writes it out as PEM and goes
 * through FromPem as well, so both sources meet the same checks. Many failures take their text
 * from OpenSSL's per-thread error queue, so the state of that queue matters between calls.
 */
#include "acme/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "acme/openssl.h"
#include "base/random.h"

namespace zolmer::acme {
namespace {

// A chain should be a leaf and a few intermediates; anything longer is not ours to serve.
constexpr std::size_t kMaxChain = 8;
// The identifier of the acmeIdentifier certificate extension (RFC 8737).
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// subjectAltName with one dNSName.
X509_EXTENSION* DnsNameExtension(std::string_view dns_name) {
  // Ownership moves upwards: gn takes over ia5, and names takes over gn, so freeing names frees
  // all three. The returned extension holds its own encoded copy and belongs to the caller.
  NamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, dns_name.data(), static_cast<int>(dns_name.size()));
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), gn);
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
}

// Leaving out a name that is too long counts as success, so false means that OpenSSL refused the
// entry.
bool SetCommonName(X509_NAME* subject, std::string_view dns_name) {
  // A common name holds at most 64 characters; the alternative name is what counts anyway.
  if (dns_name.size() > 64) return true;
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(dns_name.data()),
                                    static_cast<int>(dns_name.size()), -1, 0) == 1;
}

}  // namespace

// FromPem can drop a half-filled object at an early return. OpenSSL's free functions accept null,
// so fields that were not reached need no check.
CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  for (X509* c : intermediates_) X509_free(c);
  EVP_PKEY_free(key_);
}

base::Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPem(std::string chain_pem,
                                                                        std::string key_pem) {
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  // The checks after the loop look at the whole queue, so an error left by earlier work on this
  // thread would be taken for a damaged chain.
  ERR_clear_error();
  {
    // The BIO reads the string's bytes in place, so chain_pem may be moved from only after this
    // scope; the same goes for key_pem below.
    Bio bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (ck->leaf_ == nullptr) {
        ck->leaf_ = cert;
      } else {
        ck->intermediates_.push_back(cert);
      }
      // The certificate is stored before the count is checked, so the destructor frees it on this
      // path too. The ninth certificate gives 8 intermediates + 1 = 9, which is over the limit of
      // 8.
      if (ck->intermediates_.size() + 1 > kMaxChain) {
        return base::Fail("certificate chain: more than " + std::to_string(kMaxChain) +
                          " certificates");
      }
    }
    // The loop ends at the end of the text ("no start line") or at a damaged block.
    const unsigned long e = ERR_peek_last_error();
    // Running out of text is the normal end, so that error is dropped and whatever is still queued
    // means a damaged block. Empty text also ends this way and is then caught by the missing leaf.
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
    }
    if (ERR_peek_error() != 0) return base::Fail(OpenSSLError("certificate chain"));
    if (ck->leaf_ == nullptr) return base::Fail("certificate chain: no certificate");
  }
  {
    Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    ck->key_ = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (ck->key_ == nullptr) return base::Fail(OpenSSLError("certificate key"));
  }
  if (X509_check_private_key(ck->leaf_, ck->key_) != 1) {
    ERR_clear_error();
    return base::Fail("certificate key: does not match the certificate");
  }
  ck->not_before_ = Asn1Time(X509_get0_notBefore(ck->leaf_));
  ck->not_after_ = Asn1Time(X509_get0_notAfter(ck->leaf_));
  if (ck->not_before_.IsZero() || ck->not_after_.IsZero()) {
    return base::Fail("certificate: unreadable validity period");
  }
  ck->chain_pem_ = std::move(chain_pem);
  ck->key_pem_ = std::move(key_pem);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

bool CertifiedKey::Serve(SSL* ssl) const {
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return false;
  // Pushing adds no reference, so the stack only borrows the intermediates; that is why
  // sk_X509_free, which leaves the elements alone, is used below and not a pop_free. The leaf is
  // passed separately and does not belong in this stack.
  for (X509* c : intermediates_) sk_X509_push(chain, c);
  // The connection takes references of its own to all three.
  const bool ok = SSL_use_cert_and_key(ssl, leaf_, key_, chain, 1) == 1;
  sk_X509_free(chain);
  // SSL_get_error consults the same queue, so an entry left here could make a later TLS call on
  // this thread look failed.
  if (!ok) ERR_clear_error();
  return ok;
}

bool CertifiedKey::Covers(std::string_view dns_name) const {
  // The comparison with 1 matters because errors come back as negative values, which must not
  // count as a match. A leaf for "*.example.test" covers "a.example.test", but one for
  // "a*.example.test" does not cover "ab.example.test".
  return X509_check_host(leaf_, dns_name.data(), dns_name.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string CertifiedKey::SerialHex() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf_), nullptr);
  if (bn == nullptr) return "";
  // Whole bytes are written, so a serial number of 10 gives "0A". A failed conversion gives an
  // empty string.
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

std::string CertifiedKey::IssuerName() const {
  char buf[256] = {};
  const int n =
      X509_NAME_get_text_by_NID(X509_get_issuer_name(leaf_), NID_commonName, buf, sizeof buf);
  // A missing common name is reported as -1, which becomes an empty string here.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

base::Result<std::string> NewCertificateRequest(const EcKey& key, std::string_view dns_name) {
  std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ, X509_REQ_free>> req(X509_REQ_new());
  if (!req) return base::Fail(OpenSSLError("certificate request"));
  X509_REQ_set_version(req.get(), 0);
  if (!SetCommonName(X509_REQ_get_subject_name(req.get()), dns_name) ||
      X509_REQ_set_pubkey(req.get(), key.native()) != 1) {
    return base::Fail(OpenSSLError("certificate request"));
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = DnsNameExtension(dns_name);
  bool ok = san != nullptr && sk_X509_EXTENSION_push(exts, san) > 0;
  // The extension has one owner at a time: once pushed it is freed with the stack, and only a
  // failed push leaves it to be freed here.
  if (!ok) X509_EXTENSION_free(san);
  ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, the public key and the extensions
  // set above.
  if (!ok || X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) {
    return base::Fail(OpenSSLError("certificate request"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return base::Fail(OpenSSLError("certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

base::Result<std::shared_ptr<const CertifiedKey>> NewChallengeCertificate(
    std::string_view dns_name, std::string_view key_authorization) {
  auto key = EcKey::Generate();
  if (!key) return base::Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(OpenSSLError("challenge certificate"));
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  auto serial = base::RandomBytes(16);
  if (!serial) return base::Fail(serial.error());
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                         static_cast<int>(serial->size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting one hour in the past lets a peer whose clock is somewhat behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Using the subject as issuer makes the certificate self-issued. For a name over 64 characters
  // both are empty and only the alternative name carries it.
  if (!SetCommonName(subject, dns_name) || X509_set_issuer_name(cert.get(), subject) != 1 ||
      X509_set_pubkey(cert.get(), key->native()) != 1) {
    return base::Fail(OpenSSLError("challenge certificate"));
  }
  X509_EXTENSION* san = DnsNameExtension(dns_name);
  const bool san_ok = san != nullptr && X509_add_ext(cert.get(), san, -1) == 1;
  // X509_add_ext stores a copy, so the original is freed whether or not adding it worked.
  X509_EXTENSION_free(san);
  if (!san_ok) return base::Fail(OpenSSLError("challenge certificate"));

  // The extension's value is the DER encoding of an OCTET STRING holding the 32-byte digest.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(),
         digest);
  // The bytes are tag 4, length 32 and then the digest, 34 in all. One length byte is enough
  // because 32 is below 128.
  unsigned char value[2 + SHA256_DIGEST_LENGTH] = {V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
  std::copy(digest, digest + SHA256_DIGEST_LENGTH, value + 2);
  std::unique_ptr<ASN1_OBJECT, OpenSSLDeleter<ASN1_OBJECT, ASN1_OBJECT_free>> oid(
      OBJ_txt2obj(kAcmeIdentifierOid, 1));
  std::unique_ptr<ASN1_OCTET_STRING, OpenSSLDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>
      octets(ASN1_OCTET_STRING_new());
  if (!oid || !octets || ASN1_OCTET_STRING_set(octets.get(), value, sizeof value) != 1) {
    return base::Fail(OpenSSLError("challenge certificate"));
  }
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get());
  const bool ext_ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ext_ok || X509_sign(cert.get(), key->native(), EVP_sha256()) <= 0) {
    return base::Fail(OpenSSLError("challenge certificate"));
  }
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  auto key_pem = key->ToPem();
  if (!key_pem) return base::Fail(key_pem.error());
  return CertifiedKey::FromPem(BioText(bio.get()), std::move(*key_pem));
}

}  // namespace zolmer::acme
