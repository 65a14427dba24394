#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/keys.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::acme {

// A certificate chain with its private key, parsed once and then shared, read-only, by every
// handshake that presents it.
class CertifiedKey {
 public:
  // Reads a chain (leaf first) and the leaf's private key from PEM, and checks that they belong
  // together.
  static base::Result<std::shared_ptr<const CertifiedKey>> FromPem(std::string chain_pem,
                                                                   std::string key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  // Makes the connection present this chain and key (the connection takes its own references).
  bool Serve(SSL* ssl) const;
  // Whether the leaf is valid for the DNS name (subject alternative names, no partial wildcards).
  bool Covers(std::string_view dns_name) const;

  base::Time not_before() const { return not_before_; }
  base::Time not_after() const { return not_after_; }
  // The leaf's serial number in upper-case hexadecimal.
  std::string SerialHex() const;
  // The issuer's common name of the leaf.
  std::string IssuerName() const;
  const std::string& chain_pem() const { return chain_pem_; }
  const std::string& key_pem() const { return key_pem_; }

 private:
  CertifiedKey() = default;

  X509* leaf_ = nullptr;
  std::vector<X509*> intermediates_;
  EVP_PKEY* key_ = nullptr;
  base::Time not_before_;
  base::Time not_after_;
  std::string chain_pem_;
  std::string key_pem_;
};

// A certificate signing request (DER) for one DNS name, signed with key.
base::Result<std::string> NewCertificateRequest(const EcKey& key, std::string_view dns_name);

// The TLS-ALPN-01 challenge certificate (RFC 8737) for a name: self-signed on a fresh key, the
// name as its only subject alternative name, and the critical acmeIdentifier extension holding
// the SHA-256 of the key authorization.
base::Result<std::shared_ptr<const CertifiedKey>> NewChallengeCertificate(
    std::string_view dns_name, std::string_view key_authorization);

}  // namespace zolmer::acme
