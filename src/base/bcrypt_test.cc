#include "base/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::base {
namespace {

// Cost 4 keeps the tests fast; the cost only changes the number of rounds.
constexpr int kFast = 4;

TEST(BcryptTest, HashAndCompare) {
  auto hash = BcryptHash("correct horse battery", kFast);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(BcryptCompare(*hash, "correct horse battery").has_value());
  auto wrong = BcryptCompare(*hash, "correct horse batterY");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kBcryptMismatch));
  // A fresh salt every time.
  EXPECT_NE(*BcryptHash("correct horse battery", kFast), *hash);
}

TEST(BcryptTest, DefaultCostAndKnownHash) {
  auto hash = BcryptHash("pw");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  // Published "$2a$" test vectors made by other implementations compare true.
  const std::string known = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  auto ok = BcryptCompare(known, "U*U");
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(BcryptCompare("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*")
                  .has_value());
  EXPECT_FALSE(BcryptCompare(known, "U*U*").has_value());
}

TEST(BcryptTest, RefusesPasswordsBcryptWouldCut) {
  const std::string max(72, 'a');
  EXPECT_TRUE(BcryptCheckPassword(max).has_value());
  auto long_hash = BcryptHash(max + "b", kFast);
  ASSERT_FALSE(long_hash.has_value());
  EXPECT_TRUE(long_hash.error().Is(kBcryptPasswordTooLong));
  EXPECT_EQ(long_hash.error().message(), "bcrypt: password length exceeds 72 bytes");

  const std::string with_nul("abc\0def", 7);
  auto nul_hash = BcryptHash(with_nul, kFast);
  ASSERT_FALSE(nul_hash.has_value());
  EXPECT_TRUE(nul_hash.error().Is(kBcryptPasswordHasNUL));

  // "abc" and "abc\0def" must never be the same password.
  auto hash = BcryptHash("abc", kFast);
  ASSERT_TRUE(hash.has_value());
  EXPECT_FALSE(BcryptCompare(*hash, with_nul).has_value());
  // Nor a 72-byte password and the same with more bytes after it.
  auto max_hash = BcryptHash(max, kFast);
  ASSERT_TRUE(max_hash.has_value());
  EXPECT_TRUE(BcryptCompare(*max_hash, max).has_value());
  EXPECT_FALSE(BcryptCompare(*max_hash, max + "b").has_value());
}

TEST(BcryptTest, RefusesHashesOfOtherSchemes) {
  const char* cases[] = {
      "",
      "password",
      "$1$abcdefgh$0123456789012345678901",                            // MD5-crypt
      "$6$salt$abc",                                                   // SHA-512-crypt
      "ab01234567890",                                                 // DES
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe",   // one short
      "$2a$5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWW",  // one-digit cost
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // unknown variant
  };
  for (const char* hash : cases) {
    auto got = BcryptCompare(hash, "U*U");
    ASSERT_FALSE(got.has_value()) << hash;
    EXPECT_FALSE(got.error().Is(kBcryptMismatch)) << hash;
  }
  EXPECT_FALSE(BcryptHash("x", 3).has_value());
  EXPECT_FALSE(BcryptHash("x", 32).has_value());
}

}  // namespace
}  // namespace zolmer::base
