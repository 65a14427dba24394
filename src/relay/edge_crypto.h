#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::relay {

// The few primitives the edge needs, over OpenSSL. Byte strings in and out.
enum class Hash { kSHA1, kSHA256 };

std::string HmacSum(Hash hash, std::string_view key, std::string_view data);
// HmacSum as lower-case hexadecimal text.
std::string HmacHex(Hash hash, std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);

// AES-256-GCM with a 12-byte nonce: the result is the ciphertext followed by its 16-byte tag.
base::Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad);
// Opens what SealAESGCM made; fails when the tag does not authenticate.
base::Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad);

}  // namespace zolmer::relay
