#include "mime/rfc2047.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::mime {
namespace {

std::optional<std::string> QDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto v = base::HexDecode(s.substr(i + 1, 2));
      if (!v) return std::nullopt;
      out += *v;
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The content of an encoded word in the given encoding letter, or nothing when it is corrupt.
std::optional<std::string> DecodeContent(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    auto b = base::Base64Decode(text);
    if (!b) return std::nullopt;
    return std::move(*b);
  }
  if (encoding == 'Q' || encoding == 'q') return QDecode(text);
  return std::nullopt;
}

// Appends content in charset as UTF-8; false for a charset that is not understood.
bool Convert(std::string& out, std::string_view charset, std::string_view content) {
  if (base::EqualFoldASCII(charset, "utf-8")) {
    out += content;
  } else if (base::EqualFoldASCII(charset, "iso-8859-1")) {
    for (unsigned char c : content) base::AppendRune(out, c);
  } else if (base::EqualFoldASCII(charset, "us-ascii")) {
    for (unsigned char c : content) {
      if (c >= 0x80) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  } else {
    return false;
  }
  return true;
}

base::Error UnhandledCharset(std::string_view charset) {
  return base::Error::New("mime: unhandled charset " + base::Quote(charset));
}

bool AllSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

DecodedWord DecodeWord(std::string_view s) {
  DecodedWord literal{std::string(s), false, std::nullopt};
  if (s.size() < 8 || s.substr(0, 2) != "=?" || s.substr(s.size() - 2) != "?=" ||
      std::count(s.begin(), s.end(), '?') != 4) {
    return literal;
  }
  std::string_view inner = s.substr(2, s.size() - 4);
  const auto q1 = inner.find('?');
  const std::string_view charset = inner.substr(0, q1);
  inner.remove_prefix(q1 + 1);
  const auto q2 = inner.find('?');
  const std::string_view encoding = inner.substr(0, q2);
  const std::string_view text = inner.substr(q2 + 1);
  if (charset.empty() || encoding.size() != 1) return literal;
  auto content = DecodeContent(encoding[0], text);
  if (!content) return literal;
  DecodedWord out{"", true, std::nullopt};
  if (!Convert(out.text, charset, *content)) {
    out.text = std::string(s);
    out.error = base::Error::New("charset not supported: " + base::Quote(charset));
  }
  return out;
}

base::Result<std::string> DecodeHeader(std::string_view header) {
  auto first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header.remove_prefix(first);
  bool between_words = false;
  while (true) {
    const auto start = header.find("=?");
    if (start == std::string_view::npos) break;
    std::size_t cur = start + 2;
    const auto q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    const std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    const char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    const auto j = header.find("?=", cur);
    if (j == std::string_view::npos) break;
    const std::string_view text = header.substr(cur, j - cur);
    const std::size_t end = j + 2;
    auto content = DecodeContent(encoding, text);
    if (!content) {
      // Not an encoded word after all: keep "=?" and look further.
      between_words = false;
      out += header.substr(0, start + 2);
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is dropped; any other text between them stays.
    const std::string_view before = header.substr(0, start);
    if (start > 0 && (!between_words || !AllSpace(before))) out += before;
    if (!Convert(out, charset, *content)) return base::Fail(UnhandledCharset(charset));
    header.remove_prefix(end);
    between_words = true;
  }
  out += header;
  return out;
}

}  // namespace zolmer::mime
