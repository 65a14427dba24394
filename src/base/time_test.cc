/*
 * Checks the Time value type and the clock helpers by building instants from calendar fields or
 * Unix seconds and comparing them with RFC 3339 text, durations or other instants. Formatting and
 * parsing check each other, since parsed cases are read back through the formatter. The tests
 * share no fixture, but the local-zone test changes the process-wide TZ variable and unsets it
 * before it can skip or finish.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/clock.h"

using namespace std::chrono_literals;

namespace zolmer::base {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // The zero Time is the start of year 1, which lies 719162 days of 86400 seconds before 1970.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(Time::Date(1, 1, 1), zero);
  // The Unix epoch must count as a set time, so IsZero cannot be a test for zero Unix seconds.
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_FALSE(zero.Add(1ns).IsZero());
}

TEST(TimeTest, Format) {
  struct Case {
    Time t;
    const char* seconds;
    const char* nanos;
  };
  // The nanosecond form drops trailing zeros, so 123450000 ns prints as .12345, and a whole second
  // prints no fraction. Second -1 plus 999999999 ns is one nanosecond before the epoch. Years are
  // padded to four digits, with a leading minus below zero, and grow wider past 9999.
  const Case cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1700000000, 123450000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.12345Z"},
      {Time::Unix(-1, 999999999), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {Time::Unix(951782400, 1), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000001Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 100), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.0000001Z"},
      {Time::Date(3000, 1, 1), "3000-01-01T00:00:00Z", "3000-01-01T00:00:00Z"},
      {Time::Date(0, 12, 31, 23), "0000-12-31T23:00:00Z", "0000-12-31T23:00:00Z"},
      {Time::Date(-1, 12, 31, 23), "-0001-12-31T23:00:00Z", "-0001-12-31T23:00:00Z"},
      {Time::Date(12345, 6, 7, 8, 9, 10, 500), "12345-06-07T08:09:10Z",
       "12345-06-07T08:09:10.0000005Z"},
      {Time::Date(-12345, 1, 1), "-12345-01-01T00:00:00Z", "-12345-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nanos);
  }
}

TEST(TimeTest, DateNormalisesLikeTheCalendar) {
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 13, 1)), "2024-01-01T00:00:00Z");
  // Day 0 is the day before the 1st, so March 0 gives the last day of February: the 29th in 2024,
  // the 28th in 2023.
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 3, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 3, 0)), "2023-02-28T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 0, 1)), "2022-12-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2023, 1, 1, 0, 0, 0, -1)),
            "2022-12-31T23:59:59.999999999Z");
  // The carries run upward: 61 s is 1 min 1 s, 62 min is 1 h 2 min, and 26 h is one day and 2 h.
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 1, 1, 25, 61, 61)), "2023-01-02T02:02:01Z");
}

TEST(TimeTest, ParseAccepts) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The offset is subtracted to reach UTC, so 15:04:05+07:00 becomes 08:04:05, and it may carry
  // into another day or year. A tenth fraction digit is accepted and dropped.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z"},
      {"2006-01-02T15:04:05.25-01:30", "2006-01-02T16:34:05.25Z"},
      {"2006-12-31T23:30:00-01:00", "2007-01-01T00:30:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // This has to be an ASSERT, because the next statement dereferences the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, ParseRefuses) {
  // The syntax is strict: upper-case T and Z, two-digit fields, a dot followed by digits, and an
  // offset with a colon. Ranges are checked against the calendar, so 1900-02-29 fails (a century
  // year not divisible by 400), as do hour 24 and second 60.
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",
      "2006-01-02t15:04:05Z",
      "2006-01-02 15:04:05Z",
      "2006-01-02T15:04:05z",
      "2006-01-02T15:04:05 Z",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05Z ",
      "2006-1-02T15:04:05Z",
      "2006-01-02T5:04:05Z",
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-02-29T15:04:05Z",
      "1900-02-29T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05,5Z",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05UTC",
      "+006-01-02T15:04:05Z",
      "２006-01-02T15:04:05Z",
  };
  for (const char* text : cases) {
    auto t = ParseRFC3339(text);
    // The streamed text is evaluated only when the check fails, that is when t holds a value, so
    // the dereference is valid there.
    EXPECT_FALSE(t.has_value()) << text << " gave " << FormatRFC3339Nano(*t);
  }
}

TEST(TimeTest, Arithmetic) {
  const Time t = Time::Date(2024, 5, 6, 7, 8, 9, 10);
  EXPECT_EQ(t.Add(1ns).Sub(t), 1ns);
  EXPECT_EQ(t.Add(-1500ms).Sub(t), -1500ms);
  // t has 10 ns past the second, so taking away 11 ns borrows from the seconds field.
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-11ns)), "2024-05-06T07:08:08.999999999Z");
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_TRUE(t.Equal(Time::Unix(t.Unix(), t.Nanosecond())));
  // Differences beyond the range of a Duration saturate rather than wrap.
  const Time far = Time::Date(9999, 1, 1);
  EXPECT_EQ(far.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(far), Duration::min());
  EXPECT_EQ(t.UnixNano(), t.Unix() * 1'000'000'000 + 10);
}

TEST(TimeTest, Truncate) {
  const Time a = Time::Date(2024, 1, 1, 12, 0, 0, 400);
  const Time b = Time::Date(2024, 1, 1, 12, 0, 0, 900);
  // 400 ns and 900 ns lie in the same microsecond, so both truncate to its start.
  EXPECT_EQ(a.Truncate(1us), b.Truncate(1us));
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2024, 1, 1, 12, 0, 0, 1999).Truncate(1us)),
            "2024-01-01T12:00:00.000001Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 1, 1, 12, 34, 56).Truncate(1h)), "2024-01-01T12:00:00Z");
  // A zero unit leaves the time unchanged.
  EXPECT_EQ(a.Truncate(0ns), a);
  // Before 1970 the result still rounds down, never up.
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(-1, 500).Truncate(1s)), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, SystemClockRoundTrip) {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSystem(now);
  EXPECT_EQ(t.ToSystem(), now);
  // The fields all differ, so two swapped ones would show.
  const CivilTime c = Time::Date(2031, 7, 4, 5, 6, 7, 8).Civil();
  EXPECT_EQ(c.year, 2031);
  EXPECT_EQ(c.month, 7);
  EXPECT_EQ(c.day, 4);
  EXPECT_EQ(c.hour, 5);
  EXPECT_EQ(c.minute, 6);
  EXPECT_EQ(c.second, 7);
  EXPECT_EQ(c.nanosecond, 8);
}

TEST(ClockTest, NowFromPrefersTheGivenClock) {
  FakeClock fake(Time::Unix(100));
  EXPECT_EQ(NowFrom(fake.AsClock()), Time::Unix(100));
  fake.Advance(2s);
  EXPECT_EQ(NowFrom(fake.AsClock()), Time::Unix(102));
  // Set may move the fake clock backwards, here from 102 to 5.
  fake.Set(Time::Unix(5));
  EXPECT_EQ(fake.Now(), Time::Unix(5));
  const Time before = Now();
  // An empty Clock falls back to real time, which moves on between calls, so only the order can be
  // checked.
  const Time got = NowFrom(Clock());
  EXPECT_FALSE(got.Before(before));
}

TEST(TimeTest, LocalFormatCarriesTheZoneOffset) {
  const Time t = Time::Unix(1700000000, 120000000);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2023-11-14T22:13:20.12Z");
  ::setenv("TZ", "America/New_York", 1);  // EST, five hours behind in November
  ::tzset();
  const std::string ny = FormatRFC3339NanoLocal(t);
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  const std::string india = FormatRFC3339NanoLocal(t);
  ::unsetenv("TZ");
  ::tzset();
  // Without zone data the C library treats the name as UTC and the text ends in Z.
  if (ny.ends_with("Z")) GTEST_SKIP() << "no time zone data";
  EXPECT_EQ(ny, "2023-11-14T17:13:20.12-05:00");
  // 22:13:20 plus 5 h 30 min passes midnight, so the date moves on too.
  EXPECT_EQ(india, "2023-11-15T03:43:20.12+05:30");
  EXPECT_EQ(ParseRFC3339(india).value(), t);
}

}  // namespace
}  // namespace zolmer::base
