/*
 * Runs tables of literal cases through the parser and the formatter, then sends formatted values
 * back through the parser. Expected durations are chrono literals compared as nanosecond counts,
 * so a result that is off by one nanosecond fails. Error cases compare the whole message text,
 * which fixes the wording as well as the refusal.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zolmer::base {
namespace {

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Both Unicode spellings of the micro sign, U+00B5 and U+03BC, must be accepted. The smallest
  // value has a magnitude one above the largest, so 9223372036854775808ns parses only with a minus
  // sign. The 19-digit fraction lies just under a third of an hour and must still give 1200s, not
  // a nanosecond less.
  const Case cases[] = {
      {"0", 0s},
      {"5s", 5s},
      {"90m", 90min},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {"-1.5s", -1500ms},
      {"+2m", 2min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"0.3333333333333333333h", 1200s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages quote the whole input even when only its tail is wrong, as in "1h5". A space after
  // the number counts as part of the unit. 3000000h is 1.08e19 ns, above the 64-bit limit of about
  // 9.22e18.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one minute up, smaller units are written even when zero, so 90min ends in "0s". Below a
  // second, a single smaller unit carries the fraction.
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {5s, "5s"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {90min, "1h30m0s"},
      {61s + 500ms, "1m1.5s"},
      {-1500ms, "-1.5s"},
      {24h, "24h0m0s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, FormatParsesBack) {
  // The last value formats as 1h2m3.000000001s, so a fraction with leading zeros has to survive
  // the trip.
  for (Duration d : {Duration{1}, Duration{999}, Duration{123456789}, Duration{3723000000001}}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace zolmer::base
