#include "tmpl/funcs.h"

#include <fmt/format.h>

#include <algorithm>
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

// A function of one argument of a fixed kind whose value is the text f appends to out.
template <typename Get, typename F>
Function Unary(std::string name, Get get, F f) {
  return Function::OfText([name, get, f](std::span<const Value> args,
                                         std::string& out) -> base::Result<void> {
    if (auto e = Arity(name, args, 1); !e) return base::Fail(e.error());
    auto v = get(name, args);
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
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < rest.size() && (lower_alnum(rest[i]) || rest[i] == '-' || rest[i] == '.')) ++i;
  if (i == 0 || (i < rest.size() && rest[i] != '/')) return std::nullopt;
  for (std::size_t j = i; j < rest.size(); ++j) {
    const char c = rest[j];
    const bool plain = lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
                       c == '_' || c == '~' || c == '/';
    if (!plain) return std::nullopt;
  }
  return rest.substr(0, i);
}

}  // namespace

std::string HumanBytes(std::int64_t n) {
  // Written without a format string: a page of tunnels calls this once a row.
  char buf[48];
  char* p;
  if (n < 1024) {
    p = std::to_chars(buf, buf + 40, n).ptr;
    *p++ = ' ';
    *p++ = 'B';
    return std::string(buf, p);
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
  return std::string(buf, p);
}

std::string Commas(std::int64_t n) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const std::size_t len = static_cast<std::size_t>(end - digits);
  if (n < 0) return std::string(digits, len);
  char buf[32];
  char* p = buf;
  const std::size_t lead = len % 3;
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0 && (i - lead) % 3 == 0) *p++ = ',';
    *p++ = digits[i];
  }
  return std::string(buf, p);
}

std::string RelTime(base::Time t, base::Time now) {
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
  char buf[32];
  char* p = std::to_chars(buf, buf + 24, count).ptr;
  *p++ = unit;
  p = std::copy_n(" ago", 4, p);
  return std::string(buf, p);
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
  m["bytes"] = Unary("bytes", IntAt, [](std::string& out, std::int64_t n) { out += HumanBytes(n); });
  m["num"] = Unary("num", IntAt, [](std::string& out, std::int64_t n) { out += Commas(n); });
  m["ago"] = Unary("ago", TimeArg,
                   [now](std::string& out, base::Time t) { out += RelTime(t, now()); });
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
  m["date"] = Unary("date", TimeArg, [](std::string& out, base::Time t) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const base::CivilTime c = t.Civil();
    fmt::format_to(std::back_inserter(out), "{} {}, {:02}:{:02}:{:02}", kMonths[c.month - 1],
                   c.day, c.hour, c.minute, c.second);
  });
  m["uptime"] = Unary("uptime", TimeArg, [now](std::string& out, base::Time t) {
    out += t.IsZero() ? std::string("—") : ShortDur(now() - t);
  });
  m["until"] = Unary("until", TimeArg, [now](std::string& out, base::Time t) {
    const base::Duration left = t - now();
    out += left > base::Duration::zero() ? ShortDur(left) : std::string("expired");
  });
  m["upper"] = Unary("upper", StringArg, [](std::string& out, std::string_view s) {
    // Character references for the markup characters; letter case is left alone.
    out += base::HTMLEscape(s);
  });
  m["rfc3339"] = Unary("rfc3339", TimeArg, [](std::string& out, base::Time t) {
    out += base::FormatRFC3339(base::Time::Unix(t.Unix()));
  });
  m["host"] = Unary("host", StringArg, [](std::string& out, std::string_view s) {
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
