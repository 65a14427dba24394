/*
 * Fixes the accepted forms and the limits of the parsers with tables of literals. The integer
 * cases keep the default width of 64 bits, so INT64_MIN and INT64_MAX are the boundaries. Failures
 * are checked by their wrapped cause, and the full message is compared for Atoi.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

TEST(StrconvTest, ParseInt) {
  struct Case {
    const char* text;
    int base;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"+42", 10, 42},
      {"-42", 10, -42},
      {"0x1F", 0, 31},
      {"0o17", 0, 15},
      {"017", 0, 15},
      {"0b101", 0, 5},
      {"1_000", 0, 1000},
      {"0x_1f", 0, 31},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, c.base);
    // Stops here on failure, before *got is read from a result without a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(StrconvTest, ParseIntErrors) {
  struct Case {
    const char* text;
    int base;
    // True expects kRangeError and false kSyntaxError; the checks below also require that the
    // other one does not match.
    bool range;
  };
  // 08 fails because its leading 0 selects octal, and 1_000, which base 0 reads as 1000, fails in
  // base 10.
  const Case cases[] = {
      {"", 10, false},
      {"-", 10, false},
      {"1_000", 10, false},
      {"0x", 0, false},
      {"08", 0, false},
      {"1__0", 0, false},
      {"_1", 0, false},
      {"1_", 0, false},
      {"12a", 10, false},
      {"9223372036854775808", 10, true},
      {"0x8000000000000000", 0, true},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text, c.base);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Is(kRangeError), c.range) << c.text;
    EXPECT_EQ(got.error().Is(kSyntaxError), !c.range) << c.text;
  }
  EXPECT_EQ(Atoi("x1").error().message(), "strconv.Atoi: parsing \"x1\": invalid syntax");
}

TEST(StrconvTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true);
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false);
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value());
}

TEST(StrconvTest, ParseNumberRefusesWhatItCannotHoldExactly) {
  EXPECT_EQ(ParseNumber("0"), 0);
  EXPECT_EQ(ParseNumber("-42"), -42);
  EXPECT_EQ(ParseNumber("+7"), 7);
  EXPECT_EQ(ParseNumber("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseNumber("-9223372036854775808"), INT64_MIN);
  // The limits are exceeded by exactly one in each direction. The value of twenty nines is above
  // even the unsigned 64-bit range, so an overflow check made after the multiplication could miss
  // it.
  for (const char* bad : {"", " 1", "1 ", "9223372036854775808", "-9223372036854775809",
                          "99999999999999999999", "0x10", "1_000", "1e3", "--1", "+"}) {
    EXPECT_EQ(ParseNumber(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zolmer::base
