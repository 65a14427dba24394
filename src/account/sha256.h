#pragma once

#include <string>
#include <string_view>

namespace zolmer::account {

// The lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);
// The raw 32-byte SHA-256 of the bytes.
std::string Sha256(std::string_view bytes);

}  // namespace zolmer::account
