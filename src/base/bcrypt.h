#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// Password hashing with bcrypt ("$2b$"). Hashing costs tens of milliseconds on purpose: call these
// only from the blocking pool or a plain thread, never from an I/O thread.

inline constexpr int kBcryptDefaultCost = 10;

extern const Error kBcryptPasswordTooLong;  // "bcrypt: password length exceeds 72 bytes"
extern const Error kBcryptPasswordHasNUL;   // "bcrypt: password contains a NUL byte"
// The password does not match the hash.
extern const Error
    kBcryptMismatch;  // "bcrypt: hashed password is not the hash of the given password"
extern const Error kBcryptMalformedHash;  // "bcrypt: malformed hash"

// Whether bcrypt can hash the password without losing part of it: at most 72 bytes (bcrypt
// ignores the rest) and no NUL byte (the C interface would cut the text there).
Result<void> BcryptCheckPassword(std::string_view password);

// A new "$2b$" hash of the password with a random salt; cost 4 to 31.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// Nothing when the password matches the hash, kBcryptMismatch when it does not, another error
// when the hash is not a bcrypt hash ("$2a$", "$2b$" or "$2y$"). A password that BcryptHash would
// refuse never matches.
Result<void> BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace zolmer::base
