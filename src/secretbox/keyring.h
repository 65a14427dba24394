#pragma once

// The envelope keyring: seals secrets that the store must read back with AES-256-GCM under a
// label that names their column and row. A sealed text is "enc:<key id>:<base64url(nonce ||
// ciphertext || tag)>". The first configured key seals; every configured key opens, so keys rotate
// by putting a new entry first.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::secretbox {

// The result of opening a stored text.
struct Opened {
  std::string plaintext;
  // The text should be sealed again under the current key and written back: it was sealed under
  // an older key, or stored in plain text before sealing existed.
  bool reseal = false;
};

class Keyring {
 public:
  // Reads "id:base64key,id:base64key,...": ids of 1 to 32 characters from letters, digits, "_"
  // and "-", keys of 32 bytes in standard padded base64. Errors never contain key material.
  static base::Result<Keyring> Parse(std::string_view text);

  // The key id used for sealing.
  const std::string& current() const { return current_; }

  // Seals plaintext under the associated data; the empty plaintext is the empty text.
  base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view aad) const;
  // Opens a stored text under the associated data.
  base::Result<Opened> Decrypt(std::string_view stored, std::string_view aad) const;

 private:
  Keyring() = default;
  base::Result<const std::array<unsigned char, 32>*> Key(std::string_view id) const;

  std::string current_;
  std::map<std::string, std::array<unsigned char, 32>, std::less<>> keys_;
};

// The environment variable that holds the keyring.
inline constexpr std::string_view kEnvelopeKeysEnv = "ZOLMER_ENVELOPE_KEYS";
// Parse of the value of ZOLMER_ENVELOPE_KEYS (unset reads as empty).
base::Result<Keyring> FromEnvironment();

}  // namespace zolmer::secretbox
