#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace zolmer::base {

// The calendar fields of an instant in UTC (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

// Time is an instant in UTC with nanosecond resolution. The default value is the zero time,
// 0001-01-01T00:00:00Z, which records use for "not set"; every instant of a 64-bit count of
// seconds around it is representable, so dates far outside the range of a 64-bit nanosecond count
// since 1970 (years 1678 to 2262) still work.
class Time {
 public:
  constexpr Time() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z; nsec may lie outside
  // [0, 1e9) and is carried into the seconds.
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixNano(std::int64_t nsec) { return Unix(0, nsec); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The instant of the given calendar fields in UTC. Fields outside their ranges are normalised
  // the way the calendar carries them (month 13 is January of the next year, day 0 the last day
  // of the month before).
  static Time Date(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                   int second = 0, std::int64_t nanosecond = 0);

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds since 1970-01-01T00:00:00Z (rounded down), and the nanoseconds within that second.
  std::int64_t Unix() const;
  int Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970; outside the years 1678 to 2262 the result is not meaningful.
  std::int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystem() const;

  CivilTime Civil() const;

  Time Add(Duration d) const;
  // t - u, saturating at the smallest and largest Duration.
  Duration Sub(Time u) const;
  // t rounded down to a multiple of d since the zero time; t itself when d <= 0.
  Time Truncate(Duration d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend Time operator+(Time t, Duration d) { return t.Add(d); }
  friend Time operator-(Time t, Duration d) { return t.Add(-d); }
  friend Duration operator-(Time t, Time u) { return t.Sub(u); }

 private:
  constexpr Time(std::int64_t sec, int nsec) : sec_(sec), nsec_(nsec) {}

  std::int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int nsec_ = 0;          // [0, 1e9)
};

// The current time from the system clock.
Time Now();

// "2006-01-02T15:04:05Z": whole seconds.
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z": the fraction with trailing zeros dropped, and without the dot
// when it is zero. This is the form of times in JSON.
std::string FormatRFC3339Nano(Time t);

// The offset of the process's local time zone from UTC at t, in seconds east.
int LocalOffset(Time t);
// FormatRFC3339Nano in the local time zone: "Z" for UTC, else "+hh:mm" or "-hh:mm".
std::string FormatRFC3339NanoLocal(Time t);

// Reads a strict RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits
// after "." (digits past the ninth are ignored), then "Z" or "+hh:mm"/"-hh:mm". Fields must lie in
// their ranges (day within its month, no leap second, offset hours below 24). The result is the
// same instant in UTC.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace zolmer::base
