/*
 * Escapes text for HTML by looking each byte up in a table built at compile time, copying the
 * stretches in between whole and writing an entity for each marked byte. A byte marked in the
 * table also needs its own case in AppendHTMLEntity, or it would come out unchanged.
 */
#include "base/html.h"

#include <array>

namespace zolmer::base {

namespace {

// The bytes HTMLEscape replaces, without and with "+".
constexpr std::array<bool, 256> Markup(bool plus) {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  // NUL is set by hand because the literal above ends before its terminator.
  t[0] = true;
  t['+'] = plus;
  return t;
}

constexpr std::array<bool, 256> kMarkup = Markup(false);
constexpr std::array<bool, 256> kMarkupPlus = Markup(true);

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHTMLEscaped(out, s);
  return out;
}

void AppendHTMLEscaped(std::string& out, std::string_view s, bool escape_plus) {
  const std::array<bool, 256>& replaced = escape_plus ? kMarkupPlus : kMarkup;
  // The runs between replaced bytes are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (!replaced[static_cast<unsigned char>(s[i])]) continue;
    out.append(s.data() + run, i - run);
    AppendHTMLEntity(out, s[i]);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendHTMLEntity(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '+':
      out += "&#43;";
      break;
    case '\0':
      out += "\xEF\xBF\xBD";
      break;
    default:
      out += c;
  }
}

}  // namespace zolmer::base
