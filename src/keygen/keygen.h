#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zolmer::keygen {

// A REALITY key pair and short id, as printed by `zolmer keygen`.
struct Keys {
  std::string private_key;  // 32 bytes, unpadded URL-safe base64
  std::string public_key;   // its X25519 public key, same encoding
  std::string short_id;     // 8 random bytes, 16 lower-case hex digits
};

// A fresh X25519 key pair: (private, public) raw 32-byte keys.
base::Result<std::pair<std::string, std::string>> X25519KeyPair();

// The X25519 public key of a raw 32-byte private key.
base::Result<std::string> X25519PublicKey(const std::string& private_key);

// `zolmer keygen`: prints the three lines; arguments are ignored.
int Main(const std::vector<std::string>& args);

}  // namespace zolmer::keygen
