#include "account/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"

namespace zolmer::account {

namespace {

// Fetched once: an implicit fetch on every digest costs more than the digest of a key.
const EVP_MD* Sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of bytes into out (at least 32 bytes); returns its length. Every request digests
// its session token, so each thread keeps one context instead of making and freeing one (and
// the method's state inside it) per digest.
unsigned int Digest(std::string_view bytes, unsigned char* out) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), Sha256Method(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), out, &n) == 1) {
    return n;
  }
  n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, Sha256Method(), nullptr);
  return n;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  const unsigned int n = Digest(bytes, out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned int n = Digest(bytes, digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace zolmer::account
