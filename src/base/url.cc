/*
 * Turns URL text into a URL struct and back, escaping and unescaping by the rules of the part in
 * hand. ParseURL cuts off the fragment first, then ParseWithoutFragment peels off the scheme, the
 * query and the authority, and what is left becomes the path. That order decides which delimiter
 * wins, for example a '?' after '#' belongs to the fragment. Unescape and Escape both rely on
 * ShouldEscape for their byte sets. Parsing works on views of the caller's text, but the struct
 * receives copies.
 */
#include "base/url.h"

#include <cstdint>

#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::base {
namespace {

// Which part of a URL a text belongs to; each part allows a different set of bytes unescaped.
enum class Part { kPath, kPathSegment, kQueryComponent, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires IsHex(c). There is no check here, so Unescape tests both digits before it calls this.
std::uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c must appear %-escaped in the given part.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  // Bytes not listed here go on to the general rules below, so '/', '?' and '@' still need
  // escaping in a host.
  if (part == Part::kHost || part == Part::kZone) {
    // Host names allow the sub-delimiters, and ':' and brackets for the port and IPv6 literals.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These bytes can act as delimiters, so the answer depends on the part. A query component
      // has no case of its own and ends at the final return, because '&', '=' and '+' carry
      // meaning in a query.
      switch (part) {
        case Part::kPath:
          // A bare '?' would start the query, while '/' stays as the separator between segments.
          return c == '?';
        case Part::kPathSegment:
          // Within one segment a '/' is data, so it has to become %2F or it would split the
          // segment.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // This covers '%' itself, blanks, control bytes and bytes from 0x80 up. Escaping '%' as %25 is
  // what lets Unescape restore the input.
  return true;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// Runs in two passes: the first checks the text and counts what must change, the second decodes
// without any checks. A new rule about bad input therefore belongs in the first loop.
Result<std::string> Unescape(std::string_view s, Part part) {
  int escapes = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '+' && part == Part::kQueryComponent) {
      ++escapes;
      ++i;
      continue;
    }
    if (c == '%') {
      ++escapes;
      // Catches escapes cut short by the end of the text: for "%4" at i = 0, i + 2 equals the
      // size. substr clips, so the error then shows just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may escape only non-ASCII bytes, and "%25" for the percent of an IPv6 zone.
      if (part == Part::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (part == Part::kZone) {
        unsigned char v = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
        // A zone accepts an escape for "%25", for a blank and for bytes a host may hold bare, so
        // %41 passes and %0A does not.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up may stand unescaped in a host, so only ASCII is checked.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (escapes == 0) return std::string(s);
  std::string out;
  // Decoding never lengthens the text, since three bytes become one.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && part == Part::kQueryComponent) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      // The loop's own ++i makes the third step past the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned, or c >> 4 could be negative for bytes from 0x80 up and index
  // outside kHex.
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::kQueryComponent) {
      // A literal '+' is escaped as %2B in a query, so the two stay distinct.
      out.push_back('+');
    } else if (ShouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether s is a valid encoded path: no byte that would need escaping, apart from the ones
// browsers leave alone.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // The digits after '%' are not looked at here; EscapedPath runs Unescape afterwards, which
      // does that.
      case '%':
        continue;
      default:
        if (ShouldEscape(c, Part::kPath)) return false;
    }
  }
  return true;
}

// ":digits" or empty.
bool ValidOptionalPort(std::string_view port) {
  // The number has no range check, and a lone ":" passes as a port without digits.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Works on the text before unescaping, so '%' is allowed here and its digits are checked later by
// Unescape. '@' is allowed because ParseAuthority splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    // "%25" starts the zone of a scoped IPv6 literal, which may escape more freely.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces have different rules: "[fe80::1%25eth0]:8080" splits into "[fe80::1",
      // "%25eth0" and "]:8080". The middle one keeps its "%25", which decodes to a single '%'.
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Part::kHost);
}

Result<void> ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' ends the userinfo, so earlier ones belong to the user name or password.
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  // The host is parsed before the userinfo is checked, so when both are bad the host error is the
  // one reported.
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  url.has_user = true;
  // The first colon splits the pair, so a password may contain more of them. password_set tells
  // "user:" with an empty password from "user" with none.
  auto colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!user) return Fail(user.error());
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!pass) return Fail(pass.error());
    url.password = std::move(*pass);
    url.password_set = true;
  }
  return {};
}

// Splits off "scheme:" when raw starts with one ([a-zA-Z][a-zA-Z0-9+.-]*).
Result<std::string_view> SplitScheme(std::string_view raw, std::string& scheme) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. Text such as "1a:b" is returned whole, and the caller
      // then refuses the colon in its first segment.
      if (i == 0) return raw;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      scheme = ToLowerASCII(raw.substr(0, i));
      return raw.substr(i + 1);
    }
    // Any other byte, such as the '/' in "/a:b", means that a later colon is not a scheme
    // delimiter.
    return raw;
  }
  return raw;
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto rest_or = SplitScheme(raw, url.scheme);
  if (!rest_or) return Fail(rest_or.error());
  std::string_view rest = *rest_or;

  auto question = rest.find('?');
  if (rest.ends_with('?') && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:user@example.com).
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference whose first segment has a colon looks like a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = ParseAuthority(authority, url); !r) return Fail(r.error());
  }

  auto path = Unescape(rest, Part::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  // The original text is kept only when encoding path again would lose something. "/a%20b/%2F"
  // decodes to "/a b//", which encodes to "/a%20b//", so raw_path is set; for "/a%20b" it stays
  // empty.
  if (Escape(url.path, Part::kPath) != rest) url.raw_path = std::string(rest);
  return url;
}

Error ParseError(std::string_view raw, const Error& cause) {
  return Error::Wrap("parse " + Quote(raw) + ": " + cause.message(), cause);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without);
  // Errors found before the fragment is looked at quote the text without it; a bad fragment quotes
  // the whole text.
  if (!url) return Fail(ParseError(without, url.error()));
  if (hash == std::string_view::npos) return url;
  auto fragment = Unescape(raw.substr(hash + 1), Part::kFragment);
  if (!fragment) return Fail(ParseError(raw, fragment.error()));
  url->fragment = std::move(*fragment);
  return url;
}

namespace {

// Go's URL host split: the port must be numeric, otherwise everything is the host.
std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  auto colon = host.rfind(':');
  // For "[::1]" the last colon is followed by "1]", which is no port, so the text stays whole and
  // only the brackets go. The views returned point into the argument, so it must outlive them.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Part::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Part::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Part::kQueryComponent); }

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }

std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, Part::kPath);
    // The fields are public, so path may have changed since parsing. raw_path is used only while
    // it still decodes to path.
    if (p && *p == path) return raw_path;
  }
  // Escape would turn the '*' into %2A.
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // ParseURL never yields an opaque part that starts with "//", so this serves a URL filled in
    // by hand.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

}  // namespace zolmer::base
