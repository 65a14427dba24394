/*
 * Turns text into integers and booleans, refusing the whole text rather than taking a valid
 * prefix. ParseInt does the numeric work: it strips the sign, settles the base, builds an unsigned
 * magnitude, then checks underscores and range. Atoi and ParseNumber call it in base 10 and differ
 * in how they report failure. Syntax and range failures wrap fixed values, which callers test with
 * Is.
 */
#include "base/strconv.h"

#include "base/quote.h"

namespace zolmer::base {

const Error kSyntaxError = Error::New("invalid syntax");
const Error kRangeError = Error::New("value out of range");

namespace {

Error NumError(std::string_view fn, std::string_view s, const Error& why) {
  return Error::Wrap("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + why.message(),
                     why);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds the largest base, 36, so the single test d >= base rejects foreign characters as
  // well as digits too large for the base.
  return 99;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      // The prefix counts as a digit, which lets 0x_1f pass.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s0, int base, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  if (s0.empty()) return Fail(NumError(kFn, s0, kSyntaxError));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(NumError(kFn, s0, kSyntaxError));
  }
  // Underscores between digits are allowed exactly when the base comes from the text.
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        // Only the 0 goes, so 017 is read as 17 in octal. A lone 0 leaves nothing, which is why
        // the check below spares base 8. A bare 0x also lands here and fails on the x.
        base = 8, s.remove_prefix(1);
      }
    }
    if (s.empty() && base != 8) return Fail(NumError(kFn, s0, kSyntaxError));
  } else if (base < 2 || base > 36) {
    return Fail(NumError(kFn, s0, Error::New("invalid base")));
  }
  // Negative numbers reach one further: 2^63 against 2^63 - 1 at 64 bits.
  const std::uint64_t cutoff_abs =
      neg ? (std::uint64_t{1} << (bits - 1)) : (std::uint64_t{1} << (bits - 1)) - 1;
  std::uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Fail(NumError(kFn, s0, kSyntaxError));
    // After an overflow the loop only looks for bad digits, so a syntax error takes precedence
    // over a range error.
    if (overflow) continue;
    // Tests n * base + d against the limit without forming a product that could wrap. With limit
    // 127 in base 10, n = 12 and d = 8 give (127 - 8) / 10 = 11, so 128 is refused.
    if (n > (cutoff_abs - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Takes s0 because the rule depends on the prefix, which s has lost.
  if (underscores && !UnderscoresOK(s0)) return Fail(NumError(kFn, s0, kSyntaxError));
  if (overflow) return Fail(NumError(kFn, s0, kRangeError));
  // Unsigned negation gives INT64_MIN for n = 2^63, where negating a signed value would overflow.
  if (neg) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

Result<std::int64_t> Atoi(std::string_view s) {
  auto r = ParseInt(s, 10, 64);
  if (!r) {
    // Atoi names itself in its messages.
    const Error& why = r.error().Is(kRangeError) ? kRangeError : kSyntaxError;
    return Fail(Error::Wrap("strconv.Atoi: parsing " + Quote(s) + ": " + why.message(), why));
  }
  return r;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(
      Error::Wrap("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax", kSyntaxError));
}

std::optional<std::int64_t> ParseNumber(std::string_view s) {
  auto v = ParseInt(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace zolmer::base
