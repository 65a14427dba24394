#include "account/sha256.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace zolmer::account {

std::string Sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Sha256Hex(std::string_view bytes) { return base::HexEncode(Sha256(bytes)); }

}  // namespace zolmer::account
