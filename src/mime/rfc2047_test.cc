/*
 * Checks both decoders: DecodeHeader, which finds encoded words anywhere in a value, and
 * DecodeWord, which wants the whole input to be one word. The cases cover each character set,
 * blanks between words, corrupt content and unknown character sets.
 */
#include "mime/rfc2047.h"

#include <gtest/gtest.h>

namespace zolmer::mime {
namespace {

TEST(DecodeHeader, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?B?w6lsw6h2ZQ==?=", "\xC3\xA9l\xC3\xA8ve"},
      {"=?ISO-8859-1?Q?caf=E9?= au lait", "caf\xC3\xA9 au lait"},
      {"=?us-ascii?q?a_b?=", "a b"},
      {"=?us-ascii?Q?x=FF?=", "x\xEF\xBF\xBD"},
      // The blanks between two encoded words go; text between them stays.
      {"=?utf-8?q?a?= \r\n =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= and =?utf-8?q?b?=", "a and b"},
      // Corrupt content keeps the word as written and decodes what follows.
      {"=?utf-8?B?***?= =?utf-8?q?ok?=", "=?utf-8?B?***?= ok"},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"unterminated =?utf-8?q?abc", "unterminated =?utf-8?q?abc"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHeader(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The readable "Hi " in front is not returned either: one unknown character set turns the whole
// value into an error.
TEST(DecodeHeader, UnknownCharsetFailsTheValue) {
  auto got = DecodeHeader("Hi =?koi8-r?B?8NLJ18XU?=");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mime: unhandled charset \"koi8-r\"");
}

TEST(DecodeWord, OnlyAWholeWordDecodes) {
  EXPECT_EQ(DecodeWord("=?utf-8?q?J=C3=B6rg?=").text, "J\xC3\xB6rg");
  EXPECT_TRUE(DecodeWord("=?utf-8?q?x?=").encoded);
  // The leading "x" breaks the required "=?" start, so the input counts as literal text.
  EXPECT_FALSE(DecodeWord("x=?utf-8?q?x?=").encoded);
  // Unlike DecodeHeader, DecodeWord still returns text here: the word as written, with the reason
  // in error.
  auto unknown = DecodeWord("=?big5?q?x?=");
  EXPECT_TRUE(unknown.error.has_value());
  EXPECT_EQ(unknown.text, "=?big5?q?x?=");
}

}  // namespace
}  // namespace zolmer::mime
