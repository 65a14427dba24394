#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::identity {

// Opaque one-time tokens: a prefix and the unpadded base64url text of 32 random bytes, stored only
// as their digest.
struct OpaqueToken {
  std::string token;   // shown once
  std::string digest;  // HashOpaqueToken(token)
};
inline constexpr std::string_view kIdentityTokenPrefix = "zolmer_identity_";
base::Result<OpaqueToken> NewOpaqueToken(std::string_view prefix);
// The lower-case hexadecimal SHA-256 of the whole token text.
std::string HashOpaqueToken(std::string_view token);

// TOTP (RFC 6238: HMAC-SHA1, 30-second steps from the Unix epoch, six digits).

extern const base::Error kInvalidTOTPStep;    // "identity: invalid TOTP step"
extern const base::Error kInvalidTOTPSecret;  // "identity: invalid TOTP secret"

// 20 random bytes in unpadded standard base32 (32 characters).
base::Result<std::string> GenerateTOTPSecret();

// The six-digit code of a step. The secret is trimmed and upper-cased, then decoded as unpadded
// base32; it must hold at least 16 bytes.
base::Result<std::string> TOTPCodeForStep(std::string_view secret, std::int64_t step);

// The step of now, one before or one after (tried in that order) whose code equals code, if any.
// The code must be exactly six ASCII digits; callers trim it first.
std::optional<std::int64_t> TOTPMatchStep(std::string_view secret, std::string_view code,
                                          base::Time now);

// Recovery codes: 9 random bytes in upper-case unpadded base32, shown as three groups of five
// joined by "-", stored only as digests.
inline constexpr int kRecoveryCodeCount = 10;
struct RecoveryCodes {
  std::vector<std::string> codes;    // shown once
  std::vector<std::string> digests;  // the same order
};
base::Result<RecoveryCodes> GenerateRecoveryCodes();

// The unpadded base64url SHA-256 of the code trimmed, without "-" and upper-cased, so a code typed
// in lower case, without its dashes or with blanks around it is the same code.
std::string HashRecoveryCode(std::string_view code);

// The stored digests without the one of code (the others keep their order), or nothing when code
// matches none. Each code therefore works once.
std::optional<std::vector<std::string>> ConsumeRecoveryCode(const std::vector<std::string>& digests,
                                                            std::string_view code);

}  // namespace zolmer::platform::identity
