/*
 * Turns outside JSON text into values or raw slices, and writes values back as escaped, compact or
 * indented text. ParseJson checks nesting depth, repairs broken UTF-8 and lone surrogate escapes
 * on a copy, then hands the text to base::JsonParse. ObjectMembers parses first to prove the text
 * is an object, then walks the original bytes, so its slices keep what was sent and depend on the
 * caller's buffer. For output, AppendIndented and AppendIndentedList call each other on nested
 * containers, with AppendJsonString and FormatNumber writing the leaves. No state is kept between
 * calls.
 */
#include "mcp/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::mcp {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a text nests arrays and objects deeper than the limit. Brackets inside strings do not
// count.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string and expose
        // later brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The code unit of the \uXXXX escape at s[at], or -1.
int EscapedUnit(std::string_view s, std::size_t at) {
  // Callers probe past the end of a text, as when it stops right after a high surrogate; the
  // length test comes first so that such a probe gives -1 and reads nothing.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  auto unit = base::ParseInt(s.substr(at + 2, 4), 16);
  return unit && *unit >= 0 ? static_cast<int>(*unit) : -1;
}

// Rewrites every \u escape of a surrogate that is not half of a pair into \ufffd, as a lenient
// decoder reads it: the parser refuses such a text outright, and an agent's encoder writes one
// for a string cut inside a character. The rewrite keeps the length, so error positions stay.
// False when the text has none.
bool ReplaceLoneSurrogates(std::string_view text, std::string& out) {
  bool replaced = false;
  for (std::size_t i = text.find('\\'); i < text.size(); i = text.find('\\', i + 1)) {
    const int unit = EscapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a two-character escape, or one the parser refuses anyway
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // the pair
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // The copy is made at the first hit and out stays untouched otherwise. Scanning goes on in
      // text, whose offsets match those in out because four digits replace four.
      if (!replaced) out.assign(text);
      replaced = true;
      out.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return replaced;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The next JSON value at the start of s (after blanks), or nullopt.
std::optional<std::string_view> NextValue(std::string_view& s) {
  s = SkipBlanks(s);
  const base::JsonScan scan = base::ScanJsonValue(s, true);
  if (scan.state != base::JsonScan::kComplete) return std::nullopt;
  std::string_view value = s.substr(scan.begin, scan.end - scan.begin);
  // Offsets from the scan count from the start of s, so s now begins right behind the value. On
  // the failure path above, s has lost nothing but its leading blanks.
  s.remove_prefix(scan.end);
  return value;
}

void AppendString(std::string& out, const std::string& s) { AppendJsonString(out, s); }

// The text of a JSON string token without escapes: its content as it stands.
std::optional<std::string_view> PlainString(std::string_view raw) {
  // Expects a single token: a bare quote in the middle is not looked for. Blanks around the token
  // also lead to nullopt, which sends the callers to the full parser.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  const std::string_view content = raw.substr(1, raw.size() - 2);
  if (content.find('\\') != std::string_view::npos || !base::ValidUTF8(content))
    return std::nullopt;
  return content;
}

void Newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

base::Result<base::Json> ParseJson(std::string_view text) {
  // Runs before any parsing, since the depth limit has to hold before a nested value is built.
  if (TooDeep(text)) return base::Fail("json: exceeded max depth");
  std::string valid;
  if (!base::ValidUTF8(text)) {
    // text becomes a view of valid, so valid is declared outside this block to live until the
    // parse is done.
    valid = base::ToValidUTF8(text);
    text = valid;
  }
  if (std::string paired; ReplaceLoneSurrogates(text, paired)) return base::JsonParse(paired);
  return base::JsonParse(text);
}

std::optional<std::vector<RawMember>> ObjectMembers(std::string_view text) {
  // The parsed value is dropped and serves as a check only. It came from repaired text, while the
  // walk sees the original bytes, so a raw value can still hold broken UTF-8 or a lone surrogate
  // escape.
  if (auto parsed = ParseJson(text); !parsed || !parsed->is_object()) return std::nullopt;
  // The text is a valid object from here on, so the walk below only has to find the pieces.
  std::string_view s = SkipBlanks(text);
  s.remove_prefix(1);  // "{"
  std::vector<RawMember> members;
  for (;;) {
    s = SkipBlanks(s);
    if (s.empty() || s.front() == '}') break;
    // Commas can be skipped this loosely because the parse has already refused misplaced ones.
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    auto key = NextValue(s);
    if (!key) return std::nullopt;
    std::string name;
    if (auto plain = PlainString(*key)) {
      name = *plain;
    } else {
      auto decoded = ParseJson(*key);
      if (!decoded || !decoded->is_string()) return std::nullopt;
      name = decoded->get<std::string>();
    }
    s = SkipBlanks(s);
    if (s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    auto value = NextValue(s);
    if (!value) return std::nullopt;
    // The key is an owned copy but the value is a view into text, which must outlive the returned
    // members.
    members.push_back({std::move(name), *value});
  }
  return members;
}

std::optional<std::string_view> FindMember(const std::vector<RawMember>& members,
                                           std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& m : members) {
    // A later match overwrites an earlier one even when the earlier was exact: with id 1 followed
    // by ID 2, looking up id gives 2.
    if (m.key == key || base::EqualFoldASCII(m.key, key)) found = m.raw;
  }
  return found;
}

std::optional<std::string> StringValue(std::string_view raw) {
  if (auto plain = PlainString(raw)) return std::string(*plain);
  auto v = ParseJson(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void AppendJsonString(std::string& out, std::string_view s) {
  if (!base::ValidUTF8(s)) {
    // The serialiser's own replacement of broken sequences.
    out += base::JsonEncode(base::OrderedJson(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not fall under the 0x20 test below and the shift
    // gives a valid index into kHex.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    char unicode[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    std::size_t skip = 0;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '<':
      case '>':
      case '&':
        unicode[4] = kHex[c >> 4];
        unicode[5] = kHex[c & 0xf];
        escape = unicode;
        break;
      case 0xE2:
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters that start with
        // E2 stay in the plain run.
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          skip = 2;
        }
        break;
      default:
        if (c < 0x20) {
          unicode[4] = kHex[c >> 4];
          unicode[5] = kHex[c & 0xf];
          escape = unicode;
        }
    }
    if (escape == nullptr) continue;
    // Flushes the unescaped run before the escape. The next run starts behind the bytes the escape
    // stands for, three of them for U+2028.
    out.append(s.data() + plain, i - plain);
    out.append(escape);
    i += skip;
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

// Works on characters without parsing, so raw must already be valid JSON: given "1 2" it would
// join two tokens into 12. Escapes already present are copied as written, lone surrogates
// included.
std::string CompactJson(std::string_view raw) {
  const std::string valid = base::ValidUTF8(raw) ? std::string(raw) : base::ToValidUTF8(raw);
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (!in_string) {
      if (IsBlank(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The escaped character is copied together with its backslash, so \" does not close the
        // string.
        if (i + 1 < valid.size()) out.push_back(valid[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < valid.size() && valid[i + 1] == '\x80' &&
            (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
          out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no such numbers; parsing never yields them
  // The shortest digits that read back as v, from the scientific form "d.ddde±x".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // atoi takes the sign and leading zeros that to_chars writes, so "+03" gives 3 and "-07" gives
  // -7.
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const double a = std::fabs(v);
  std::string out = negative ? "-" : "";
  // Zero is kept out of the exponent form, as it would otherwise count as below 1e-6. 1e-7 becomes
  // 1e-7 and 1e21 becomes 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    out += mag < 10 && exp >= 0 ? "0" + std::to_string(mag) : std::to_string(mag);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // The point belongs after exp + 1 digits. 1500 has digits 15 and exp 3, so two zeros are added;
  // 1234.5 has digits 12345 and exp 3, so it is split after four; 0.05 has digit 5 and exp -2, so
  // one zero goes between the point and the digit.
  if (exp >= n - 1) {
    out += digits + std::string(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exp + 1));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// Recurses once per nesting level, so the depth of value sets the stack use; values from ParseJson
// stay within kMaxJsonDepth. For {"a":[1]} at level 0 the key is indented by two blanks, the 1 by
// four, and the closing brackets by two and none.
void AppendIndented(std::string& out, const base::Json& value, int level) {
  switch (value.type()) {
    case base::Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, level + 1);
        AppendString(out, it.key());
        out += ": ";
        AppendIndented(out, it.value(), level + 1);
      }
      Newline(out, level);
      out.push_back('}');
      return;
    }
    case base::Json::value_t::array:
      // get_ref hands over the stored array itself, which spares a copy at every level.
      AppendIndentedList(out, value.get_ref<const base::Json::array_t&>(), level);
      return;
    case base::Json::value_t::string:
      AppendString(out, value.get<std::string>());
      return;
    case base::Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      // Integers pass through double too, so those beyond 2^53 may be rounded: 9007199254740993 is
      // written as 9007199254740992.
      out += FormatNumber(value.get<double>());
      return;
    default:
      out += "null";
  }
}

void AppendIndentedList(std::string& out, std::span<const base::Json> items, int level) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    Newline(out, level + 1);
    AppendIndented(out, item, level + 1);
  }
  Newline(out, level);
  out.push_back(']');
}

std::string Indented(const base::Json& value) {
  std::string out;
  AppendIndented(out, value, 0);
  return out;
}

}  // namespace zolmer::mcp
