/*
 * Formats Unix seconds as an HTTP date and reads such dates back. ParseHTTPDate tries three
 * layouts in turn, each with a fresh Reader over the whole input, because a failed attempt may
 * already have consumed some of it. The first layout that fits to the last byte hands its fields
 * to Make, which checks the day against the month and converts to seconds.
 */
#include "http/date.h"

#include <cstdio>

#include "base/time.h"

namespace zolmer::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads s against a layout; in the layout 'd' is a digit, ' ' in "_d" a blank or digit, "MMM" a
// month name, "www" a weekday name (written elsewhere), every other byte itself.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Takes exactly that many digits, so "7:" fails for two. With space_pad the first place may be
  // blank: " 2" gives 2, while two blanks fail at the second. A failure can leave digits consumed
  // and out half built.
  bool Num(int digits, int& out, bool space_pad = false) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (s_.empty()) return false;
      const char c = s_.front();
      if (space_pad && i == 0 && c == ' ') {
        s_.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      s_.remove_prefix(1);
    }
    return true;
  }
  bool Month(int& out) {
    for (int i = 0; i < 12; ++i) {
      if (Lit(kMonths[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }
  template <std::size_t N>
  bool Day(const char* const (&names)[N]) {
    for (const char* n : names) {
      if (Lit(n)) return true;
    }
    return false;
  }
  // The range checks come last, once all three numbers are read. 23:59:59 is the highest time
  // accepted; a leap second written as 60 is refused.
  bool Clock(int& h, int& m, int& s) {
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, s) && h < 24 && m < 60 &&
           s < 60;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> Make(int year, int month, int day, int h, int m, int s) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12 here, which Reader::Month ensures. February is allowed 29 days in the
  // table, and the next check settles the year.
  if (day < 1 || day > kMonthDays[month - 1]) return std::nullopt;
  const base::Time t = base::Time::Date(year, month, day, h, m, s);
  if (t.Civil().day != day) return std::nullopt;  // 29 February of a common year
  return t.Unix();
}

}  // namespace

std::string HTTPDate(std::int64_t unix_seconds) {
  const base::CivilTime c = base::Time::Unix(unix_seconds).Civil();
  std::int64_t days = unix_seconds / 86400;
  // Division rounds toward zero, so times before 1970 need one day less: -1 gives day 0, corrected
  // to -1, and (-1 + 7 + 4) % 7 = 3, a Wednesday.
  if (unix_seconds % 86400 < 0) --days;
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday], c.day,
                kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  {
    Reader r(s);  // Mon, 02 Jan 2006 15:04:05 GMT
    if (r.Day(kDays) && r.Lit(", ") && r.Num(2, day) && r.Lit(" ") && r.Month(month) &&
        r.Lit(" ") && r.Num(4, year) && r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" GMT") &&
        r.done()) {
      return Make(year, month, day, h, m, sec);
    }
  }
  {
    Reader r(s);  // Monday, 02-Jan-06 15:04:05 GMT
    if (r.Day(kLongDays) && r.Lit(", ") && r.Num(2, day) && r.Lit("-") && r.Month(month) &&
        r.Lit("-") && r.Num(2, year) && r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" GMT") &&
        r.done()) {
      // Two digits are placed in 1969 to 2068: 68 becomes 2068 and 69 becomes 1969.
      year += year < 69 ? 2000 : 1900;
      return Make(year, month, day, h, m, sec);
    }
  }
  {
    Reader r(s);  // Mon Jan  2 15:04:05 2006
    if (r.Day(kDays) && r.Lit(" ") && r.Month(month) && r.Lit(" ") && r.Num(2, day, true) &&
        r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" ") && r.Num(4, year) && r.done()) {
      return Make(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

}  // namespace zolmer::http
