#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zolmer::certs {

// A certificate and its private key in PEM form ("CERTIFICATE" and "EC PRIVATE KEY" blocks).
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed server certificate on a P-256 key, valid from an hour ago for 365 days,
// common name "zolmer-dev", with each host as an IP or DNS subject alternative name in the
// order given. Generated at every start and never stored.
base::Result<KeyPair> SelfSigned(const std::vector<std::string>& hosts);

}  // namespace zolmer::certs
