#include "http/cookie.h"

#include <algorithm>

#include "base/netip.h"
#include "base/strings.h"
#include "http/date.h"

namespace zolmer::http {
namespace {

bool ValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool PathByte(char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// A cookie value as it may appear on the wire, or nullopt.
std::optional<std::string_view> ParseValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (!std::all_of(v.begin(), v.end(), ValueByte)) return std::nullopt;
  return v;
}

// A host name a Domain attribute may carry: dot-separated labels of letters, digits and inner
// hyphens, at most 255 bytes; a leading dot is allowed and dropped.
bool DomainName(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  std::size_t label = 0;
  char last = '.';
  bool letter = false;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && last != '.' && label <= 63 && letter;
}

}  // namespace

namespace {

// Calls f(name, value) for each well-formed cookie of the Cookie headers, in order, until f
// returns true. With `only`, just the cookies of that name are checked and passed on: a lookup
// of one cookie need not validate all the others.
template <typename F>
void EachCookie(const Header& h, F f, std::optional<std::string_view> only = std::nullopt) {
  // Walks the values in place: a list of them would be one allocation per lookup.
  const auto line_of = [&](std::string_view line) {
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view part = base::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = part.substr(0, eq);
      if (only && name != *only) continue;
      if (!ValidHeaderName(name)) continue;
      auto value = ParseValue(part.substr(eq + 1));
      if (!value) continue;
      if (f(name, *value)) return true;
    }
    return false;
  };
  h.EachValue("Cookie", line_of);
}

}  // namespace

std::vector<RequestCookie> ReadCookies(const Header& h) {
  std::vector<RequestCookie> out;
  EachCookie(h, [&](std::string_view name, std::string_view value) {
    out.push_back({std::string(name), std::string(value)});
    return false;
  });
  return out;
}

std::optional<std::string> FirstCookie(const Header& h, std::string_view name) {
  std::optional<std::string> found;
  EachCookie(
      h,
      [&](std::string_view, std::string_view value) {
        found.emplace(value);
        return true;
      },
      name);
  return found;
}

std::string SetCookieValue(const Cookie& c) {
  if (!ValidHeaderName(c.name)) return {};
  std::string value;
  std::copy_if(c.value.begin(), c.value.end(), std::back_inserter(value), ValueByte);
  std::string out = c.name + "=";
  if (value.find_first_of(" ,") != std::string::npos) {
    out += "\"" + value + "\"";
  } else {
    out += value;
  }
  if (!c.path.empty()) {
    out += "; Path=";
    std::copy_if(c.path.begin(), c.path.end(), std::back_inserter(out), PathByte);
  }
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    if (base::IPAddr::Parse(d).has_value()) {
      out += "; Domain=" + std::string(d);
    } else {
      if (d.front() == '.') d.remove_prefix(1);
      if (DomainName(d)) out += "; Domain=" + std::string(d);
    }
  }
  // Dates before 1601 are not valid cookie dates.
  if (c.expires && *c.expires >= -11644473600) out += "; Expires=" + HTTPDate(*c.expires);
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void SetCookie(Header& h, const Cookie& c) {
  std::string v = SetCookieValue(c);
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace zolmer::http
