#include "account/sha256.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace zolmer::account {

namespace {

// Fetched once: an implicit fetch on every digest costs more than the digest of a key.
const EVP_MD* Sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, Sha256Method(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, Sha256Method(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace zolmer::account
