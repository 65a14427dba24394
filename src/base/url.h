#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// URL is a parsed URL reference: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or
// scheme:opaque[?query][#fragment] when no slash follows the scheme. It reads text the way Go's
// net/url does, so that users see the same results and errors as with the tools they know.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // encoded opaque data
  bool has_user = false;
  std::string username;
  std::string password;
  bool password_set = false;
  std::string host;      // host or host:port, unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the encoded path when it differs from the default encoding of path
  bool force_query = false;
  std::string raw_query;  // encoded, without '?'
  std::string fragment;   // unescaped, without '#'

  // host without the port; the brackets of an IPv6 literal are removed.
  std::string Hostname() const;
  // The numeric port of host, or "" when there is none.
  std::string Port() const;
  // The encoded form of path: raw_path when it is a valid encoding of path.
  std::string EscapedPath() const;
  // The encoded path?query (or opaque?query) used as the target of an HTTP request.
  std::string RequestURI() const;
};

// ParseURL parses an absolute or relative URL. Errors read "parse %q: reason" with the reasons
// of Go's net/url, e.g. `parse "socks5://[::1": missing ']' in host`.
Result<URL> ParseURL(std::string_view raw);

// Escaping of one path segment: letters, digits, "-_.~" and "$&+:=@" stay, the rest is %XX.
std::string PathEscape(std::string_view s);
// Escaping of one query or form component: letters, digits and "-_.~" stay, a blank becomes "+",
// the rest is %XX.
std::string QueryEscape(std::string_view s);
// The inverses: every "%" must start two hex digits (else `invalid URL escape "%zz"`);
// QueryUnescape also reads "+" as a blank.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace zolmer::base
