/*
 * Converts between instants, calendar dates and RFC 3339 text. A Time holds seconds since year 1
 * and a nanosecond part in [0, 1e9), so building one from loose values takes floored division to
 * carry between the two. Seconds are computed in 128 bits and clamped to 64 when stored.
 * Formatting runs from Add through Civil to digits; parsing runs from checked fields through Date
 * and then takes off the offset.
 */
#include "base/time.h"

#include <charconv>
#include <ctime>
#include <limits>

#include "base/quote.h"

namespace zolmer::base {
namespace {

using Int128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01, and the same in seconds.
constexpr std::int64_t kDaysYear1ToUnix = 719'162;
constexpr std::int64_t kSecondsYear1ToUnix = kDaysYear1ToUnix * kSecondsPerDay;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Division rounding towards negative infinity, and the matching non-negative remainder.
template <typename T>
T FloorDiv(T a, T b) {
  // C++ division truncates towards zero, so -1 / 86400 is 0, yet the second before midnight
  // belongs to day -1. Lowering the quotient gives -1, and FloorMod then gives 86399.
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
template <typename T>
T FloorMod(T a, T b) {
  return a - FloorDiv(a, b) * b;
}

std::int64_t Saturate(Int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (month 1 to 12).
Int128 DaysFromCivil(Int128 y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  const Int128 era = FloorDiv<Int128>(y, 400);
  const Int128 yoe = y - era * 400;
  // Days since 1 March. Five months from March take 153 days, and the rounding spreads them as 31,
  // 30, 31, 30, 31: 1 April gives (153 + 2) / 5 = 31.
  const Int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days. 1970-01-01 has era 4 and doe 135080, and 4 * 146097 +
  // 135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t y;
  int m, d;
};

Ymd CivilFromDays(std::int64_t days_since_unix) {
  const Int128 z = Int128(days_since_unix) + 719468;
  const Int128 era = FloorDiv<Int128>(z, 146097);
  const Int128 doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of a cycle, 146096 - 100 + 4 -
  // 1 = 145999, which gives year 399 and not 400.
  const Int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int128 y = yoe + era * 400;
  const Int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const Int128 mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<std::int64_t>(y + (m <= 2)), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Writes v (0 <= v < 10^width) as exactly `width` digits at p; returns the end.
char* PutDigits(char* p, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Formatted into a buffer on the stack: times are written into every log line and record.
std::string Format(Time t, bool nanos, int offset = 0) {
  // Moving the instant by the offset makes its UTC fields read as local ones.
  const CivilTime c = t.Add(std::chrono::seconds(offset)).Civil();
  // The longest text fits: a sign, 12 year digits (2^63 seconds are about 292 billion years), 15
  // characters for the rest of the date and time, 10 for the fraction and 6 for the offset.
  char buf[64];
  char* p = buf;
  std::int64_t year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  // At least four digits for the year, more where it needs them.
  p = year < 10000 ? PutDigits(p, year, 4) : std::to_chars(p, buf + 24, year).ptr;
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  if (nanos && c.nanosecond != 0) {
    *p++ = '.';
    p = PutDigits(p, c.nanosecond, 9);
    while (p[-1] == '0') --p;  // the fraction has a digit that is not 0
  }
  if (offset == 0) {
    *p++ = 'Z';
    return std::string(buf, p);
  }
  // An offset of 19800 seconds is 330 minutes, written as +05:30.
  const int abs_min = (offset < 0 ? -offset : offset) / 60;
  *p++ = offset < 0 ? '-' : '+';
  p = PutDigits(p, abs_min / 60, 2);
  *p++ = ':';
  p = PutDigits(p, abs_min % 60, 2);
  return std::string(buf, p);
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  const Int128 total_sec = Int128(sec) + FloorDiv<std::int64_t>(nsec, kNanosPerSecond);
  // Unix(0, -1) becomes second -1 with 999,999,999 nanoseconds.
  const auto n = static_cast<int>(FloorMod<std::int64_t>(nsec, kNanosPerSecond));
  return Time(Saturate(total_sec + kSecondsYear1ToUnix), n);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return UnixNano(ns.count());
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int minute, int second,
                std::int64_t nanosecond) {
  // Counting months from 0 lets the division carry: month 0 gives -1, which floors to the year
  // before with remainder 11, December. Days are added to the first of the month, so day 0 needs
  // no special case.
  const Int128 m0 = Int128(month) - 1;
  const Int128 y = Int128(year) + FloorDiv<Int128>(m0, 12);
  const int m = static_cast<int>(FloorMod<Int128>(m0, 12)) + 1;
  const Int128 days = DaysFromCivil(y, m, 1) + (Int128(day) - 1);
  Int128 secs = days * kSecondsPerDay + Int128(hour) * 3600 + Int128(minute) * 60 + second;
  secs += FloorDiv<std::int64_t>(nanosecond, kNanosPerSecond);
  const auto n = static_cast<int>(FloorMod<std::int64_t>(nanosecond, kNanosPerSecond));
  return Time(Saturate(secs + kSecondsYear1ToUnix), n);
}

std::int64_t Time::Unix() const { return Saturate(Int128(sec_) - kSecondsYear1ToUnix); }

std::int64_t Time::UnixNano() const {
  const Int128 ns = (Int128(sec_) - kSecondsYear1ToUnix) * kNanosPerSecond + nsec_;
  // Wraps like a 64-bit multiplication outside the representable years.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(ns));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

CivilTime Time::Civil() const {
  const std::int64_t days = FloorDiv<std::int64_t>(sec_, kSecondsPerDay);
  const auto secs = static_cast<int>(FloorMod<std::int64_t>(sec_, kSecondsPerDay));
  const Ymd ymd = CivilFromDays(days - kDaysYear1ToUnix);
  return CivilTime{ymd.y, ymd.m, ymd.d, secs / 3600, secs / 60 % 60, secs % 60, nsec_};
}

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  Int128 sec = Int128(sec_) + FloorDiv<std::int64_t>(ns, kNanosPerSecond);
  // Both parts are below 1e9, so the sum fits an int and one carry is enough.
  int nsec = nsec_ + static_cast<int>(FloorMod<std::int64_t>(ns, kNanosPerSecond));
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  return Time(Saturate(sec), nsec);
}

Duration Time::Sub(Time u) const {
  const Int128 ns = (Int128(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Saturate(ns));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = Int128(sec_) * kNanosPerSecond + nsec_;
  // Multiples are counted from year 1 rather than 1970. The floored remainder is never negative,
  // so instants before year 1 also move back in time.
  const Int128 rounded = total - FloorMod<Int128>(total, d.count());
  return Time(Saturate(FloorDiv<Int128>(rounded, kNanosPerSecond)),
              static_cast<int>(FloorMod<Int128>(rounded, kNanosPerSecond)));
}

Time Now() { return Time::FromSystem(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) { return Format(t, false); }
std::string FormatRFC3339Nano(Time t) { return Format(t, true); }

int LocalOffset(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // Without local fields the offset is 0, and the formatted time is then the same instant in UTC
  // with "Z".
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339NanoLocal(Time t) { return Format(t, true, LocalOffset(t)); }

Result<Time> ParseRFC3339(std::string_view s) {
  // Keeps the whole input for the error message, since s is cut during parsing.
  const std::string_view text = s;
  auto fail = [&] { return Fail("parsing time " + Quote(text) + ": not an RFC 3339 time"); };
  bool ok = true;
  // Records a failure in ok and returns min, so the fields can be read in a row and checked
  // together.
  auto number = [&](std::string_view digits, int min, int max) {
    int x = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  // The fixed part has 19 characters, and the substr calls and indexes below rely on them.
  if (s.size() < 19) return fail();
  const int year = number(s.substr(0, 4), 0, 9999);
  const int month = number(s.substr(5, 2), 1, 12);
  // Must follow year and month, which set the limit: 29 February passes in 2024 but not in 2023. A
  // bad month has already cleared ok, so DaysIn gets a valid one.
  const int day = number(s.substr(8, 2), 1, ok ? DaysIn(month, year) : 31);
  const int hour = number(s.substr(11, 2), 0, 23);
  const int minute = number(s.substr(14, 2), 0, 59);
  const int second = number(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail();
  }
  s.remove_prefix(19);

  std::int64_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // scale reaches 1 at the ninth digit, and later digits are only skipped. For ".25" the sum
      // is 200,000,000 + 50,000,000.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;
      }
      ++n;
    }
    s.remove_prefix(n);
  }

  Time t = Time::Date(year, month, day, hour, minute, second, nsec);
  if (s == "Z") return t;
  // The length is tested first, so the indexes after it stay inside s.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return fail();
  const int oh = number(s.substr(1, 2), 0, 23);
  const int om = number(s.substr(4, 2), 0, 59);
  if (!ok) return fail();
  const std::int64_t offset = (oh * 60 + om) * 60;
  // A positive offset means local time is ahead, so it is subtracted: 12:00+02:00 is 10:00Z.
  return t.Add(std::chrono::seconds(s[0] == '-' ? offset : -offset));
}

}  // namespace zolmer::base
