/*
 * Wraps OpenSSL's HMAC, SHA-256 and AES-256-GCM for callers that hold keys and data as byte
 * strings. Digests come back as raw bytes, which may include zeros, and the hexadecimal form is
 * built from the raw one. Sealing and opening mirror each other: neither the nonce nor the
 * additional data is stored in the sealed text, so the caller must supply both again, unchanged,
 * to open it.
 */
#include "relay/edge_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

#include "base/encoding.h"

namespace zolmer::relay {
namespace {

const base::Error kCipher = base::Error::New("relay: cipher failure");
const base::Error kAuth = base::Error::New("relay: message authentication failed");

constexpr std::size_t kTagSize = 16;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// Gives 20 bytes for SHA-1 and 32 for SHA-256. An empty result means OpenSSL failed, so it must
// not be taken for a MAC.
std::string HmacSum(Hash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = hash == Hash::kSHA1 ? EVP_sha1() : EVP_sha256();
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : U(key);
  if (HMAC(md, k, static_cast<int>(key.size()), U(data), data.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HmacHex(Hash hash, std::string_view key, std::string_view data) {
  return base::HexEncode(HmacSum(hash, key, data));
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(U(data), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// The caller must never use a nonce twice with the same key, as GCM loses its protection then.
base::Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad) {
  // OpenSSL reads 32 key bytes and 12 nonce bytes through bare pointers, so shorter strings would
  // be read past their end.
  if (key.size() != 32 || nonce.size() != 12) return base::Fail(kCipher);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(kCipher);
  int len = 0;
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order is fixed: key and nonce, additional data (null output), plaintext, final, and only
  // then the tag. A 5-byte plaintext gives 21 bytes, with the tag at offset 5.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1) {
    return base::Fail(kCipher);
  }
  return out;
}

base::Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad) {
  // The length check also keeps the subtraction below from wrapping; 21 sealed bytes split into 5
  // of ciphertext and 16 of tag.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagSize) {
    return base::Fail(kAuth);
  }
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(kCipher);
  int len = 0;
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(ciphertext), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return base::Fail(kCipher);
  }
  // The tag is compared here. Until this succeeds, the decrypted bytes are unverified and must not
  // reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) return base::Fail(kAuth);
  return out;
}

}  // namespace zolmer::relay
