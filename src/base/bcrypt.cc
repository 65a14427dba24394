/*
 * Hashes and checks passwords through the system's crypt functions. Both directions first screen
 * the password for length and NUL bytes, then meet in Crypt, which differs only in the setting it
 * is handed: a freshly salted one for hashing, the stored hash for comparing. IsBcryptHash guards
 * the stored hash on the way in and the new hash on the way out.
 */
#include "base/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/random.h"

namespace zolmer::base {

const Error kBcryptPasswordTooLong = Error::New("bcrypt: password length exceeds 72 bytes");
const Error kBcryptPasswordHasNUL = Error::New("bcrypt: password contains a NUL byte");
const Error kBcryptMismatch =
    Error::New("bcrypt: hashed password is not the hash of the given password");
const Error kBcryptMalformedHash = Error::New("bcrypt: malformed hash");

namespace {

constexpr std::size_t kMaxPassword = 72;
constexpr std::size_t kSaltBytes = 16;
// "$2b$10$" + 22 characters of salt + 31 of hash.
constexpr std::size_t kHashLength = 60;

// Checks the shape only. The size test comes first, so the fixed indexes below stay in range.
bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash.substr(0, 4) != "$2a$" && hash.substr(0, 4) != "$2b$" && hash.substr(0, 4) != "$2y$") {
    return false;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
    return false;
  }
  // Crypt passes the hash on as a C string, which would end at an embedded NUL.
  return hash.find('\0') == std::string_view::npos;
}

// crypt_rn with its large scratch area on the heap; the result is copied out before the area is
// wiped.
Result<std::string> Crypt(std::string_view password, const std::string& setting) {
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::string result;
  // Failure shows as null or as a text starting with '*'; both leave result empty.
  if (out != nullptr && out[0] != '*') result = out;
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (result.empty()) return Fail(kBcryptMalformedHash);
  return result;
}

}  // namespace

Result<void> BcryptCheckPassword(std::string_view password) {
  if (password.size() > kMaxPassword) return Fail(kBcryptPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return Fail(kBcryptPasswordHasNUL);
  return {};
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto ok = BcryptCheckPassword(password); !ok) return Fail(ok.error());
  if (cost < 4 || cost > 31) {
    return Fail("bcrypt: cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return Fail(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt->data(),
                       static_cast<int>(salt->size()), setting, sizeof(setting)) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  auto hash = Crypt(password, setting);
  // A failure here gets its own message, because the caller supplied no hash that could be called
  // malformed.
  if (!hash || !IsBcryptHash(*hash)) return Fail("bcrypt: hashing failed");
  return hash;
}

Result<void> BcryptCompare(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return Fail(kBcryptMalformedHash);
  // Without this, 72 letters 'a' plus a 'b' would match the hash of the 72 letters alone.
  if (!BcryptCheckPassword(password)) return Fail(kBcryptMismatch);
  // crypt_rn reads the variant, cost and salt from the front of the hash, so the right password
  // reproduces all 60 characters.
  auto computed = Crypt(password, std::string(hash));
  if (!computed) return Fail(computed.error());
  if (!ConstantTimeEqual(*computed, hash)) return Fail(kBcryptMismatch);
  return {};
}

}  // namespace zolmer::base
