/*
 * Handles white space, ASCII case and separators. TrimSpace and Split return views into the
 * caller's text, which must outlive them, while ToLowerASCII returns a copy. Trimming decodes
 * UTF-8 at both ends, because a space such as U+3000 takes three bytes.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace zolmer::base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!IsSpace(r) || (r == kRuneError && w == 1)) break;
    s.remove_prefix(w);
  }
  // Trailing: step back over one UTF-8 sequence at a time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx. At most three are stepped over, since a UTF-8
    // sequence has no more than four bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, w] = DecodeRune(s.substr(start));
    if (start + w != s.size()) {  // not a whole sequence: a single invalid byte
      break;
    }
    if (!IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    // An empty separator yields s whole; find would match it at start each time and the loop would
    // not advance.
    if (at == std::string_view::npos || sep.empty()) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace zolmer::base
