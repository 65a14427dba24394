#include "mime/media_type.h"

#include <optional>

#include "base/strings.h"

namespace zolmer::mime {
namespace {

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  return s;
}

// Splits the leading token off s.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  auto token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// A token or quoted string at the start of s; nothing (s unchanged) when there is none.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    auto t = ConsumeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // unclosed
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// An RFC 2231 extended value "charset'language'percent-encoded".
std::optional<std::string> Decode2231(std::string_view v) {
  const auto a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string charset = base::ToLowerASCII(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentUnescape(v.substr(b + 1));
}

base::Error InvalidParameter() { return base::Error::New("mime: invalid media parameter"); }

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

base::Result<MediaType> ParseMediaType(std::string_view v) {
  const auto semi = v.find(';');
  const std::string_view head = v.substr(0, semi == std::string_view::npos ? v.size() : semi);
  MediaType out;
  out.type = std::string(base::TrimSpace(base::ToLowerASCII(head)));
  {
    std::string_view t = out.type;
    auto major = ConsumeToken(t);
    if (major.empty()) return base::Fail("mime: no media type");
    if (!t.empty()) {
      if (t[0] != '/') return base::Fail("mime: expected slash after first token");
      t.remove_prefix(1);
      if (ConsumeToken(t).empty()) return base::Fail("mime: expected token after slash");
      if (!t.empty()) return base::Fail("mime: unexpected content after media subtype");
    }
  }
  // Continued parameters by base name: piece name ("title*0", "title*") to value.
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::size_t count = 0;
  v.remove_prefix(head.size());
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    // "; name = value"
    if (rest[0] != ';') return base::Fail(InvalidParameter());
    rest = TrimLeft(rest.substr(1));
    const std::string name = base::ToLowerASCII(ConsumeToken(rest));
    if (name.empty()) {
      if (base::TrimSpace(v) == ";") break;  // one trailing semicolon is tolerated
      return base::Fail(InvalidParameter());
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest[0] != '=') return base::Fail(InvalidParameter());
    rest = TrimLeft(rest.substr(1));
    auto value = ConsumeValue(rest);
    if (!value) return base::Fail(InvalidParameter());
    if (++count > kMaxMediaParams) return base::Fail("mime: too many media parameters");
    auto* map = &out.params;
    if (auto star = name.find('*'); star != std::string::npos) {
      map = &continued[name.substr(0, star)];
      if (map->size() >= kMaxParamPieces) return base::Fail("mime: too many parameter pieces");
    }
    if (!map->emplace(name, std::move(*value)).second) {
      return base::Fail("mime: duplicate parameter name");
    }
    v = rest;
  }
  for (const auto& [key, pieces] : continued) {
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto d = Decode2231(single->second)) out.params[key] = std::move(*d);
      continue;
    }
    std::string joined;
    bool valid = false;
    for (std::size_t n = 0; n < kMaxParamPieces; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      auto d = n == 0 ? Decode2231(it->second) : PercentUnescape(it->second);
      if (d) joined += *d;
    }
    if (valid) out.params[key] = std::move(joined);
  }
  return out;
}

}  // namespace zolmer::mime
