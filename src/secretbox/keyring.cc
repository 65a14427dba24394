/*
 * Turns a text list of keys into a ring, then seals and opens secrets with it. Parse fixes the
 * sealing key as the first entry it accepts, and Encrypt writes that key's id into its result so
 * that Decrypt can look the right key up again. Both directions bind the text to the caller's
 * associated data, so the two calls must pass the same bytes. After parsing, sealing and opening
 * are const and leave the ring unchanged.
 */
#include "secretbox/keyring.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"

namespace zolmer::secretbox {
namespace {

constexpr std::string_view kPrefix = "enc:";
// This is OpenSSL's default GCM nonce length, so neither direction sets a length on the context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Neither "," nor ":" may pass, since the first separates entries and the second ends the id, both
// in the key list and in a sealed text.
bool ValidKeyID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<Keyring> Keyring::Parse(std::string_view text) {
  Keyring ring;
  int position = 0;
  for (std::string_view part : base::Split(base::TrimSpace(text), ",")) {
    ++position;
    std::string_view entry = base::TrimSpace(part);
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    std::string_view id = colon == std::string_view::npos ? entry : entry.substr(0, colon);
    // An entry without a colon may be a bare key, so the error gives its position, not its text.
    // Empty parts count too: in "a:KEY,,KEY" the bad entry is 3.
    if (colon == std::string_view::npos || !ValidKeyID(id)) {
      return base::Fail(
          fmt::format("invalid envelope key entry {}: want key-id:base64-32-byte-key", position));
    }
    if (ring.keys_.contains(id)) {
      return base::Fail(fmt::format("duplicate envelope key id {}", base::Quote(id)));
    }
    auto key = base::Base64Decode(entry.substr(colon + 1));
    // The copy below goes into a fixed 32-byte array, so a longer key must stop here.
    if (!key || key->size() != 32) {
      return base::Fail(
          fmt::format("envelope key {} must be base64-encoded 32 bytes", base::Quote(id)));
    }
    std::array<unsigned char, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    if (ring.current_.empty()) ring.current_ = std::string(id);
    ring.keys_.emplace(std::string(id), k);
  }
  if (ring.keys_.empty()) return base::Fail("no envelope keys configured");
  return ring;
}

base::Result<Keyring> FromEnvironment() {
  return Keyring::Parse(base::Getenv(std::string(kEnvelopeKeysEnv)));
}

// The returned pointer refers into keys_ and must not outlive the ring.
base::Result<const std::array<unsigned char, 32>*> Keyring::Key(std::string_view id) const {
  auto it = keys_.find(id);
  if (it == keys_.end()) {
    return base::Fail(fmt::format("envelope key {} is not configured", base::Quote(id)));
  }
  return &it->second;
}

base::Result<std::string> Keyring::Encrypt(std::string_view plaintext, std::string_view aad) const {
  if (plaintext.empty()) return std::string();
  auto key = Key(current_);
  if (!key) return base::Fail(key.error());
  // GCM needs a fresh nonce for each message under one key; this also makes equal plaintexts seal
  // to different texts.
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  std::string sealed = *nonce;
  // Sized once for nonce, ciphertext and tag: 11 bytes of plaintext give 12 + 11 + 16 = 39.
  // Resizing may move the buffer, so out is taken afterwards.
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*key)->data(), U(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return base::Fail("envelope encryption failed");
  }
  total = len;
  // The tag exists only after the final step, and is written right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + total + len) != 1) {
    return base::Fail("envelope encryption failed");
  }
  return std::string(kPrefix) + current_ + ":" + base::Base64URLRaw(sealed);
}

base::Result<Opened> Keyring::Decrypt(std::string_view stored, std::string_view aad) const {
  if (stored.empty()) return Opened{};
  if (!stored.starts_with(kPrefix)) return Opened{std::string(stored), true};
  std::string_view rest = stored.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return base::Fail("malformed encrypted secret");
  }
  std::string_view id = rest.substr(0, colon);
  // The lookup comes before decoding, so an unknown id is reported even when the payload is bad
  // too.
  auto key = Key(id);
  if (!key) return base::Fail(key.error());
  auto payload = base::Base64Decode(rest.substr(colon + 1), base::Base64Alphabet::kURL, false);
  // At least 28 bytes are needed, or the subtraction that sizes body would wrap around.
  if (!payload || payload->size() < kNonceSize + kTagSize) {
    return base::Fail("malformed encrypted secret payload");
  }
  std::string_view bytes(*payload);
  std::string_view nonce = bytes.substr(0, kNonceSize);
  std::string_view body = bytes.substr(kNonceSize, bytes.size() - kNonceSize - kTagSize);
  std::string tag(bytes.substr(bytes.size() - kTagSize));
  std::string plain(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // plain holds unverified bytes, and a failure discards them.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*key)->data(), U(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, U(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) return base::Fail("encrypted secret authentication failed");
  return Opened{std::move(plain), id != current_};
}

}  // namespace zolmer::secretbox
