#include "certs/self_signed.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/netip.h"

namespace zolmer::certs {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

base::Error SSLError(const char* step) {
  char buf[256] = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Error::New(std::string(step) + ": " + buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<KeyPair> SelfSigned(const std::vector<std::string>& hosts) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SSLError("generate key"));
  Cert cert(X509_new());
  if (!cert) return base::Fail(SSLError("create certificate"));
  X509_set_version(cert.get(), 2);
  // The serial number is the creation time in Unix nanoseconds.
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                          static_cast<std::uint64_t>(nanos.count()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zolmer-dev"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    return base::Fail(SSLError("certificate extensions"));
  }
  Names sans(sk_GENERAL_NAME_new_null());
  for (const auto& host : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (auto ip = base::IPAddr::Parse(host); ip) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(octets, ip->bytes(), ip->bit_len() / 8);
      GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(sans.get(), gn);
  }
  if (!hosts.empty() &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(SSLError("subject alternative names"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Fail(SSLError("sign certificate"));
  }

  KeyPair out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return base::Fail(SSLError("encode certificate"));
  }
  out.cert_pem = BioText(cert_bio.get());
  // The traditional SEC 1 form gives the "EC PRIVATE KEY" block.
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return base::Fail(SSLError("encode key"));
  }
  out.key_pem = BioText(key_bio.get());
  return out;
}

}  // namespace zolmer::certs
