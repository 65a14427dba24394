#include "tmpl/funcs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>

#include "base/html.h"
#include "base/url.h"

namespace zolmer::tmpl {
namespace {

base::Result<std::int64_t> IntArg(std::string_view fn, std::span<const Value> args, std::size_t i) {
  if (args[i].kind() != Value::Kind::kInt) {
    return base::Fail(
        fmt::format("{}: argument {} is {}, not an integer", fn, i + 1, args[i].KindName()));
  }
  return args[i].as_int();
}

base::Result<base::Time> TimeArg(std::string_view fn, std::span<const Value> args) {
  if (args[0].kind() != Value::Kind::kTime) {
    return base::Fail(fmt::format("{}: argument is {}, not a time", fn, args[0].KindName()));
  }
  return args[0].as_time();
}

// The text stays in args, which outlive the call.
base::Result<std::string_view> StringArg(std::string_view fn, std::span<const Value> args) {
  if (args[0].kind() != Value::Kind::kString) {
    return base::Fail(fmt::format("{}: argument is {}, not a text", fn, args[0].KindName()));
  }
  return args[0].as_string();
}

base::Result<void> Arity(std::string_view fn, std::span<const Value> args, std::size_t n) {
  if (args.size() != n) {
    return base::Fail(
        fmt::format("wrong number of args for {}: want {} got {}", fn, n, args.size()));
  }
  return {};
}

// A function of one argument of the kind Get takes, whose value is the text f appends to out.
template <auto Get, typename F>
Function Unary(std::string name, F f) {
  return Function::OfText(
      [name, f](std::span<const Value> args, std::string& out) -> base::Result<void> {
        if (auto e = Arity(name, args, 1); !e) return base::Fail(e.error());
        auto v = Get(name, args);
        if (!v) return base::Fail(v.error());
        f(out, *v);
        return {};
      });
}

// A function of two integers that may fail (overflow).
template <typename F>
Func Binary(std::string name, F f) {
  return [name, f](std::span<const Value> args) -> base::Result<Value> {
    if (auto e = Arity(name, args, 2); !e) return base::Fail(e.error());
    auto a = IntArg(name, args, 0);
    if (!a) return base::Fail(a.error());
    auto b = IntArg(name, args, 1);
    if (!b) return base::Fail(b.error());
    std::int64_t out = 0;
    if (!f(*a, *b, out)) {
      return base::Fail(fmt::format("{}: integer overflow of {} and {}", name, *a, *b));
    }
    return Value(out);
  };
}

base::Result<std::int64_t> IntAt(std::string_view fn, std::span<const Value> args) {
  return IntArg(fn, args, 0);
}

// The host of an address of the plain form pages show most, "http[s]://host[/path]" with a host
// of lower-case letters, digits, "-" and "." and a path of unreserved characters and "/", found
// without the general URL parser; nullopt for anything else, which the parser then reads.
std::optional<std::string_view> PlainURLHost(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else {
    return std::nullopt;
  }
  // Byte classes by table: each row of a page asks this of its address.
  static constexpr auto kHost = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    t['-'] = t['.'] = true;
    return t;
  }();
  static constexpr auto kPath = [] {
    std::array<bool, 256> t = kHost;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    t['_'] = t['~'] = t['/'] = true;
    return t;
  }();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  std::size_t i = 0;
  while (i < rest.size() && kHost[at(i)]) ++i;
  if (i == 0 || (i < rest.size() && rest[i] != '/')) return std::nullopt;
  for (std::size_t j = i; j < rest.size(); ++j) {
    if (!kPath[at(j)]) return std::nullopt;
  }
  return rest.substr(0, i);
}

// The texts of HumanBytes, Commas and RelTime, made in buf (which they may return a view into):
// the page functions append them to the page without a string of their own.
using TextBuf = char[48];

std::string_view HumanBytesIn(TextBuf& buf, std::int64_t n) {
  // Written without a format string: a page of tunnels calls this once a row.
  char* p;
  if (n < 1024) {
    p = std::to_chars(buf, buf + 40, n).ptr;
    *p++ = ' ';
    *p++ = 'B';
    return std::string_view(buf, p);
  }
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  int unit = 0;
  if (n < (std::int64_t{1} << 53)) {
    // In integers: below 2^53 a size and its quotients by powers of 1024 are exact as doubles,
    // so this compares and rounds (halfway cases to even) as the floating-point way below does.
    int shift = 10;
    while (unit < 4 && n >= (std::int64_t{1024} << shift)) {
      shift += 10;
      ++unit;
    }
    const bool tenths = n < (std::int64_t{10} << shift);
    const std::int64_t scaled = tenths ? n * 10 : n;
    std::int64_t q = scaled >> shift;
    const std::int64_t rest = scaled & ((std::int64_t{1} << shift) - 1);
    const std::int64_t half = std::int64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    p = std::to_chars(buf, buf + 40, tenths ? q / 10 : q).ptr;
    if (tenths) {
      *p++ = '.';
      *p++ = static_cast<char>('0' + q % 10);
    }
  } else {
    double v = static_cast<double>(n) / 1024;
    while (v >= 1024 && unit < 4) {
      v /= 1024;
      ++unit;
    }
    // Correctly rounded, halfway cases to even.
    p = std::to_chars(buf, buf + 40, v, std::chars_format::fixed, v < 10 ? 1 : 0).ptr;
  }
  *p++ = ' ';
  p = std::copy(kUnits[unit].begin(), kUnits[unit].end(), p);
  return std::string_view(buf, p);
}

std::string_view CommasIn(TextBuf& buf, std::int64_t n) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const std::size_t len = static_cast<std::size_t>(end - digits);
  if (n < 0) {
    std::copy(digits, digits + len, buf);
    return std::string_view(buf, len);
  }
  // From the last digit back, a separator before every third.
  char* p = buf + sizeof buf;
  int in_group = 0;
  for (std::size_t i = len; i-- > 0;) {
    if (in_group == 3) {
      *--p = ',';
      in_group = 0;
    }
    *--p = digits[i];
    ++in_group;
  }
  return std::string_view(p, buf + sizeof buf);
}

std::string_view RelTimeIn(TextBuf& buf, base::Time t, base::Time now) {
  if (t.IsZero()) return "—";
  const base::Duration d = now - t;
  using std::chrono::duration_cast;
  if (d < std::chrono::seconds(2)) return "now";
  std::int64_t count;
  char unit;
  if (d < std::chrono::minutes(1)) {
    count = duration_cast<std::chrono::seconds>(d).count();
    unit = 's';
  } else if (d < std::chrono::hours(1)) {
    count = duration_cast<std::chrono::minutes>(d).count();
    unit = 'm';
  } else if (d < std::chrono::hours(24)) {
    count = duration_cast<std::chrono::hours>(d).count();
    unit = 'h';
  } else {
    count = duration_cast<std::chrono::hours>(d).count() / 24;
    unit = 'd';
  }
  char* p = std::to_chars(buf, buf + 24, count).ptr;
  *p++ = unit;
  p = std::copy_n(" ago", 4, p);
  return std::string_view(buf, p);
}

}  // namespace

std::string HumanBytes(std::int64_t n) {
  TextBuf buf;
  return std::string(HumanBytesIn(buf, n));
}

std::string Commas(std::int64_t n) {
  TextBuf buf;
  return std::string(CommasIn(buf, n));
}

std::string RelTime(base::Time t, base::Time now) {
  TextBuf buf;
  return std::string(RelTimeIn(buf, t, now));
}

std::string ShortDur(base::Duration d) {
  using std::chrono::duration_cast;
  const std::int64_t secs = duration_cast<std::chrono::seconds>(d).count();
  if (d < std::chrono::minutes(1)) return fmt::format("{}s", secs);
  const std::int64_t mins = secs / 60;
  if (d < std::chrono::hours(1)) return fmt::format("{}m", mins);
  const std::int64_t hours = mins / 60;
  if (d < std::chrono::hours(24)) return fmt::format("{}h {}m", hours, mins % 60);
  return fmt::format("{}d {}h", hours / 24, hours % 24);
}

FuncMap PageFuncs(std::function<base::Time()> now) {
  FuncMap m;
  m["bytes"] = Unary<IntAt>("bytes", [](std::string& out, std::int64_t n) {
    TextBuf buf;
    out += HumanBytesIn(buf, n);
  });
  m["num"] = Unary<IntAt>("num", [](std::string& out, std::int64_t n) {
    TextBuf buf;
    out += CommasIn(buf, n);
  });
  m["ago"] = Unary<TimeArg>("ago", [now](std::string& out, base::Time t) {
    TextBuf buf;
    out += RelTimeIn(buf, t, now());
  });
  m["add"] = Binary("add", [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
  });
  m["sub"] = Binary("sub", [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_sub_overflow(a, b, &out);
  });
  m["mul"] = Binary("mul", [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
  });
  m["div"] = Binary("div", [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    if (b == 0) {
      out = 0;
      return true;
    }
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return false;
    out = a / b;
    return true;
  });
  m["pct"] = Binary("pct", [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    if (b <= 0) {
      out = 0;
      return true;
    }
    std::int64_t hundred = 0;
    if (__builtin_mul_overflow(a, 100, &hundred)) return false;
    out = std::min<std::int64_t>(hundred / b, 100);
    return true;
  });
  m["date"] = Unary<TimeArg>("date", [](std::string& out, base::Time t) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const base::CivilTime c = t.Civil();
    fmt::format_to(std::back_inserter(out), "{} {}, {:02}:{:02}:{:02}", kMonths[c.month - 1], c.day,
                   c.hour, c.minute, c.second);
  });
  m["uptime"] = Unary<TimeArg>("uptime", [now](std::string& out, base::Time t) {
    out += t.IsZero() ? std::string("—") : ShortDur(now() - t);
  });
  m["until"] = Unary<TimeArg>("until", [now](std::string& out, base::Time t) {
    const base::Duration left = t - now();
    out += left > base::Duration::zero() ? ShortDur(left) : std::string("expired");
  });
  m["upper"] = Unary<StringArg>("upper", [](std::string& out, std::string_view s) {
    // Character references for the markup characters; letter case is left alone.
    out += base::HTMLEscape(s);
  });
  m["rfc3339"] = Unary<TimeArg>("rfc3339", [](std::string& out, base::Time t) {
    out += base::FormatRFC3339(base::Time::Unix(t.Unix()));
  });
  m["host"] = Unary<StringArg>("host", [](std::string& out, std::string_view s) {
    // The common plain address is written from where it lies, without a copy of its host.
    if (auto h = PlainURLHost(s)) {
      out += *h;
      return;
    }
    auto u = base::ParseURL(s);
    const std::string h = u ? u->Hostname() : std::string();
    out += h.empty() ? std::string_view("unknown") : std::string_view(h);
  });
  return m;
}

}  // namespace zolmer::tmpl
