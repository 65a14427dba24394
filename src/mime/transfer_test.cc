/*
 * Runs both transfer decoders on small inputs and compares the bytes as well as the presence of an
 * error, since a failed decode still returns what came before the fault.
 */
#include "mime/transfer.h"

#include <gtest/gtest.h>

namespace zolmer::mime {
namespace {

TEST(DecodeBase64, LineBreaksLimitsAndErrors) {
  auto ok = DecodeBase64("aGVs\r\nbG8g\nd29y\r\nbGQ=\r\n", 1000);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.data, "hello world");

  // The fifth byte falls inside the second group, so decoding stops long before the "!!!".
  auto cut = DecodeBase64("aGVsbG8gd29ybGQ=!!!", 5);
  EXPECT_FALSE(cut.error.has_value()) << "an error past the limit is never reached";
  EXPECT_EQ(cut.data, "hello");

  // In order: a space, data after one "=", a final group of three characters, data after "="
  // within a group, and a new group after complete padding.
  for (std::string bad : {"aGVs bG8=", "aGVsbA=x", "aGVsbG8", "aG=s", "aGVsbA==aGVs"}) {
    auto r = DecodeBase64(bad, 1000);
    EXPECT_TRUE(r.error.has_value()) << bad;
  }
  auto partial = DecodeBase64("aGVsbG8g*", 1000);
  EXPECT_EQ(partial.data, "hello ");
  EXPECT_TRUE(partial.error.has_value());
}

TEST(DecodeQuotedPrintable, Table) {
  struct Case {
    std::string in, want;
    bool error;
  } cases[] = {
      {"caf=C3=A9 =e2=82=ac", "caf\xC3\xA9 \xE2\x82\xAC", false},
      {"soft=\r\nbreak", "softbreak", false},
      {"trailing   \r\nblanks\t\n", "trailing\r\nblanks\n", false},
      {"a = b", "a = b", false},
      {"last=", "last", false},
      {"bad\x01", "bad", true},
      {"x=  y\r\n", "x=  y\r\n", false},
      {"x= \r\ny", "x", true},
  };
  for (const auto& c : cases) {
    auto r = DecodeQuotedPrintable(c.in, 1000);
    EXPECT_EQ(r.data, c.want) << c.in;
    EXPECT_EQ(r.error.has_value(), c.error) << c.in;
  }
  // The limit counts decoded bytes.
  EXPECT_EQ(DecodeQuotedPrintable("abcdef", 3).data, "abc");
}

}  // namespace
}  // namespace zolmer::mime
