#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"

namespace zolmer::http {

// One cookie as a request carries it.
struct RequestCookie {
  std::string name;
  std::string value;
};

// The well-formed cookies of the Cookie headers, in order: name=value pairs split on ";", with a
// token name and a value of cookie bytes (optionally in double quotes, which are removed). Pairs
// that break these rules are skipped, not fatal: browsers send what other sites set.
std::vector<RequestCookie> ReadCookies(const Header& h);
// The value of the first well-formed cookie of that name in the Cookie headers.
std::optional<std::string> FirstCookie(const Header& h, std::string_view name);

enum class SameSite { kDefault, kLax, kStrict, kNone };

// A cookie to set on the client.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::int64_t> expires;  // Unix seconds
  // Max-Age: 0 leaves it out, a negative value deletes the cookie now ("Max-Age=0").
  std::int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// The Set-Cookie value of c, or "" when its name is not a valid token. Bytes a cookie value or
// path cannot hold are dropped; a value with a blank or comma is quoted; an invalid domain is
// left out.
std::string SetCookieValue(const Cookie& c);
// Adds a Set-Cookie header for c (nothing when the name is invalid).
void SetCookie(Header& h, const Cookie& c);

}  // namespace zolmer::http
