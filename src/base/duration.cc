/*
 * Converts between Duration and text such as "1h15m30.5s". Parsing reads one number and unit at a
 * time from the left, adds up nanoseconds and applies the sign last. Formatting fills a buffer
 * backwards from its end, smallest unit first, so the length need not be known beforehand. Both
 * work on an unsigned magnitude, because that of the most negative duration does not fit the
 * signed type.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace zolmer::base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative Duration, one more than the largest positive one can have.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::optional<std::uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The micro sign and the Greek letter mu look alike but have different UTF-8 bytes; both are
  // accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

// Writes the fraction digits of v (prec digits) into the end of buf, omitting trailing zeros and
// the point when the fraction is zero. Returns the new start and v without its fraction.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t v, int prec,
                           std::uint64_t* rest) {
  // Turns on at the first nonzero digit from the right. With v 1500 and prec 3, two zeros are
  // skipped, ".5" is written and 1 is left as the rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(Invalid(orig));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying so that v * 10 cannot wrap. The test after it is still needed: a
      // last digit of 9 can land one above kLimit.
      if (v > (kLimit - 1) / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits beyond what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past the limit are still consumed, so that the unit is found after them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "5.s" both pass; a point with no digit on either side does not.
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const auto unit = UnitOf(u);
    if (!unit) {
      return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / *unit) return Fail(Invalid(orig));
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so this adds 5 times 360000000000 ns, which is 30
      // minutes.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(orig));
  }
  if (neg) {
    // Negating while unsigned lets a total of kLimit become the most negative value without signed
    // overflow.
    return Duration{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves room before the 's' for the prefix letter.
    --w;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      // U+00B5 MICRO SIGN, two bytes.
      prec = 3;
      buf[w--] = '\xB5';
      buf[w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves 90 in u; the lines below then write 30 and
    // carry 1 minute.
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones stay even at zero: one hour gives
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace zolmer::base
