/*
 * Encodes and decodes growing byte strings in each format, then checks fixed encodings, malformed
 * text and the constant-time comparison. The round trips show that encoder and decoder agree with
 * each other, while the fixed vectors tie them to the standard alphabets. The malformed cases each
 * break one rule of the strict decoder.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

TEST(EncodingTest, RoundTripsEveryLengthInEveryForm) {
  std::string data;
  // Lengths 0 to 39 pass several times through each remainder of the 3-byte base64 and 5-byte
  // base32 groups.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(HexDecode(HexEncode(data)).value(), data);
    for (bool pad : {true, false}) {
      ASSERT_EQ(Base32Decode(Base32Encode(data, pad), pad).value(), data);
      for (auto a : {Base64Alphabet::kStd, Base64Alphabet::kURL}) {
        ASSERT_EQ(Base64Decode(Base64Encode(data, a, pad), a, pad).value(), data) << i;
      }
    }
    // Written into a string that held something longer, the text replaces it whole.
    std::string into(64, '#');
    Base64URLRawTo(data, into);
    ASSERT_EQ(into, Base64URLRaw(data)) << i;
    // The cast keeps the low 8 bits, giving 13, 4, 251, 242 and so on, so bytes above 0x7F are
    // covered too.
    data.push_back(static_cast<char>(0xF7 * i + 13));
  }
}

TEST(EncodingTest, KnownVectors) {
  EXPECT_EQ(HexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(Base32Encode("foobar", false), "MZXW6YTBOI");
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // These bytes split into 62, 63 and 60; the first two are the only symbols in which the base64
  // alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kURL, false), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(EncodingTest, RejectsMalformedText) {
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007a");
  // The last two: a whole group of padding more than the text needs.
  const char* bad64[] = {"Zm9vYg=", "Zm9vYg",   "Zm9v!g==",     "Zm9vYh==",
                         "Z===",    "Zm9v====", "Zm9vYg======", "Zm9vYmE====="};
  // Covers short and absent padding, a foreign character, nonzero leftover bits and a lone symbol,
  // besides the surplus padding.
  for (const char* t : bad64) EXPECT_FALSE(Base64Decode(t).has_value()) << t;
  EXPECT_FALSE(Base64Decode("Zm9vYg==", Base64Alphabet::kStd, false).has_value());
  EXPECT_FALSE(Base64Decode("-_8", Base64Alphabet::kStd, false).has_value());
  EXPECT_FALSE(Base32Decode("MZXW6YTBOI=====").has_value());
  // Ten symbols and fourteen "=" make 24, a multiple of 8, so the group-length check passes and
  // only the surplus check refuses it.
  EXPECT_FALSE(Base32Decode("MZXW6YTBOI==============").has_value());
  EXPECT_EQ(Base64Decode("Zm9vYg======").error().message(), "illegal base64 data at input byte 8");
  EXPECT_EQ(*Base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI======"), "foobar");
  // Base32 symbols are matched in upper case only, unlike hex digits.
  EXPECT_FALSE(Base32Decode("mzxw6ytboi", false).has_value());
}

TEST(EncodingTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
}

}  // namespace
}  // namespace zolmer::base
