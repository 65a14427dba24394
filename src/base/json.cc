/*
 * Encodes JSON with fixed escaping rules, parses it, finds where a value ends in a growing buffer,
 * and reads typed fields out of parsed objects. Compact encoding walks the value directly and
 * falls back on the library's serialiser plus a rewriting pass for what it doesn't handle;
 * indented encoding always takes that second path, so both paths must escape alike. The field
 * readers share one lookup and one error slot, so a caller can read all fields and check for an
 * error afterwards.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/json_strict.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::base {
namespace {

// Rewrites the serialiser's output into this system's escaping. Outside strings the output holds
// only structure, numbers and literals, so only string contents need attention.
std::string Reescape(std::string in) {
  // Most texts hold none of the bytes this rewrites: they go out as the serialiser made them.
  if (in.find_first_of("\\<>&\xE2") == std::string::npos) return in;
  std::string out;
  // Escapes make the text longer, so a sixteenth is added to save most regrowth.
  out.reserve(in.size() + in.size() / 16);
  bool in_string = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\': {
        // A backslash and the byte after it are handled as a pair; otherwise the quote in an
        // escaped quote would seem to end the string.
        const char next = i + 1 < in.size() ? in[i + 1] : '\0';
        ++i;
        if (next == 'b') {
          out.append("\\u0008");
        } else if (next == 'f') {
          out.append("\\u000c");
        } else {
          out.push_back('\\');
          out.push_back(next);
        }
        break;
      }
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      case '\xE2':
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Other sequences that
        // start with E2 are copied byte by byte.
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives the kind as error messages name it. Whatever matches no test, null included, is called
// "null".
std::string KindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a string byte becomes: 0 kept as it is, 1 the start of a multi-byte sequence, else the
// letter of a short escape ('"', '\\', 'n', 'r', 't') or 'u' for a \u00XX one.
constexpr std::array<char, 256> kStringBytes = [] {
  std::array<char, 256> t{};
  // All control bytes get the long form first, then newline, return and tab are overwritten with
  // their short ones, so this order matters. Backspace and form feed stay 'u', matching what
  // Reescape makes of them.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = t['>'] = t['&'] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Appends s as a JSON string written as Reescape leaves the serialiser's: false, with nothing
// appended, when s is not valid UTF-8 (the serialiser's replacement is left to it).
bool AppendQuoted(std::string& out, std::string_view s) {
  // Remembered so that a bad byte found halfway can undo everything appended so far.
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // where the bytes not yet appended start
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char kind = kStringBytes[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      const DecodedRune r = DecodeRune(s.substr(i));
      // Both tests are needed: an error rune of any other width is taken as ordinary text.
      if (r.rune == kRuneError && r.width == 1) {
        out.resize(start);
        return false;
      }
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        // Other multi-byte sequences just stay in the current run; only these two separators break
        // it.
        out.append(s.data() + run, i - run);
        out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
        run = i + r.width;
      }
      i += r.width;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (kind == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', kind};
      out.append(esc, 2);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

void AppendString(std::string& out, const std::string& s) {
  // Invalid UTF-8 takes the slow path, where the serialiser puts replacement characters in instead
  // of throwing.
  if (!AppendQuoted(out, s)) {
    out += Reescape(OrderedJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

template <typename T>
void AppendNumber(std::string& out, T n) {
  // 24 bytes hold any 64-bit integer: the longest, such as -9223372036854775808, take 20
  // characters. That is why the result's error code isn't looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The compact encoding, written in one pass: the serialiser's output as Reescape rewrites it,
// without the serialiser's per-character work and the second pass. Floats and the kinds API
// payloads never hold are still written by the serialiser.
void Encode(std::string& out, const OrderedJson& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      out.append("null");
      return;
    case Type::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      AppendNumber(out, v.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      AppendNumber(out, v.get<std::uint64_t>());
      return;
    case Type::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // Recurses once per nesting level, so stack use grows with the depth of the value.
        Encode(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      // Walks the underlying container directly, so members come out in the order it holds them.
      for (const auto& [key, e] : v.get_ref<const OrderedJson::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key);
        out.push_back(':');
        Encode(out, e);
      }
      out.push_back('}');
      return;
    }
    default:
      // Floats land here, so their digits are the serialiser's own.
      out += Reescape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace

std::string JsonEncode(const OrderedJson& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string JsonEncodeIndent(const OrderedJson& value, int indent) {
  // The added line breaks and spaces lie outside strings, where Reescape copies everything
  // unchanged.
  return Reescape(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonEncodeIndent(const Json& value, int indent) {
  return Reescape(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // This view points into the exception, so the text must be copied before the handler ends, as
    // the string built below does.
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(Error::New("json: " + std::string(what)));
  }
}

JsonScan ScanJsonValue(std::string_view buf, bool at_eof) {
  // A new scanner each time means every call starts again at the first byte. For a buffer that
  // grows between calls, keep one JsonValueScanner instead.
  return JsonValueScanner().Scan(buf, at_eof);
}

// Finds where the next value starts and ends, without checking that its inside is well formed. An
// incomplete result saves the position and state, so the next call must pass the same bytes with
// more behind them, and reads only the new ones. A complete result resets nothing, so the next
// value needs a new scanner.
JsonScan JsonValueScanner::Scan(std::string_view buf, bool at_eof) {
  std::size_t i = pos_;
  if (kind_ == Kind::kNone) {
    while (i < buf.size() && IsSpaceByte(buf[i])) ++i;
    pos_ = i;
    // Only white space so far: more input may still bring a value, but at the end of input there
    // is none.
    if (i == buf.size()) return {at_eof ? JsonScan::kInvalid : JsonScan::kIncomplete, i, 0};
    begin_ = i;
    const char first = buf[i];
    if (first == '{' || first == '[' || first == '"') {
      // The opening byte is not consumed here; the loop below reads it again and sets the depth or
      // the string state from it.
      kind_ = Kind::kNested;
    } else if (first == '-' || (first >= '0' && first <= '9') || first == 't' || first == 'f' ||
               first == 'n') {
      kind_ = Kind::kScalar;
    } else {
      return {JsonScan::kInvalid, begin_, 0};
    }
  }
  if (kind_ == Kind::kScalar) {
    for (; i < buf.size(); ++i) {
      const char c = buf[i];
      // Numbers and literals have no closing byte, so only a following delimiter or the end of
      // input completes them. "12" at the end of the buffer could still become "123", while "12,"
      // gives the range 0 to 2, without the comma.
      if (IsSpaceByte(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"') {
        return {JsonScan::kComplete, begin_, i};
      }
    }
    pos_ = i;
    if (at_eof) return {JsonScan::kComplete, begin_, buf.size()};
    return {JsonScan::kIncomplete, begin_, 0};
  }
  for (; i < buf.size(); ++i) {
    const char c = buf[i];
    // Brackets inside strings must not count towards the depth. The string and escape states are
    // members, so a buffer may end between a backslash and the byte it escapes.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;  // the escaped byte, whatever it is
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // At depth 0 the string is itself the whole value, and its closing quote is included in
        // the range.
        if (depth_ == 0) return {JsonScan::kComplete, begin_, i + 1};
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return {JsonScan::kComplete, begin_, i + 1};
      if (depth_ < 0) return {JsonScan::kInvalid, begin_, 0};
    }
  }
  pos_ = i;
  return {at_eof ? JsonScan::kInvalid : JsonScan::kIncomplete, begin_, 0};
}

// Call this after removing n bytes from the front of the buffer, so the saved offsets still fit.
// With position 10 and start 4, dropping 4 leaves 6 and 0; neither offset goes below 0.
void JsonValueScanner::Discard(std::size_t n) {
  pos_ -= std::min(n, pos_);
  begin_ -= std::min(n, begin_);
}

// Keeps only a pointer to the object, which must outlive this reader.
JsonFields::JsonFields(const Json& object, std::string_view type_name)
    : object_(&object), type_name_(type_name) {}

// An exact key wins over one that differs in case: with both "Name" and "name" present, "name"
// finds the second. Otherwise the first folded match in the object's order is taken. The result
// points into the object, and a value that is no object has no fields.
const Json* JsonFields::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  const auto exact = object_->find(key);
  if (exact != object_->end()) return &*exact;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reports the first key that matches no declared name, using the same case folding as Find so that
// both agree on which keys count. A value that is no object passes here; JsonNotObject words that
// error.
std::optional<Error> JsonUnknownKey(const Json& object,
                                    std::initializer_list<std::string_view> declared) {
  if (!object.is_object()) return std::nullopt;
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto d : declared) {
      if (it.key() == d || EqualFoldASCII(it.key(), d)) {
        known = true;
        break;
      }
    }
    if (!known) return Error::New("json: unknown field \"" + it.key() + "\"");
  }
  return std::nullopt;
}

void JsonFields::TypeError(std::string_view key, const Json& value, std::string_view want) {
  // Only the first mismatch is kept; later reads go on but can't replace it.
  if (error_) return;
  error_ = Error::New("json: cannot unmarshal " + KindOf(value) + " into field " + type_name_ +
                      "." + std::string(key) + " of type " + std::string(want));
}

void JsonFields::String(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  // A missing or null field leaves the target as it was, so callers can fill in defaults
  // beforehand. The other readers follow the same rule.
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
}

void JsonFields::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonFields::Int(std::string_view key, std::int64_t& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  // The library stores parsed non-negative integers as unsigned, so ordinary values come this way.
  // 9223372036854775808 is one too large for the target and is refused, not wrapped.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return TypeError(key, *v, "int");
    out = static_cast<std::int64_t>(u);
    return;
  }
  // A number written as 1.0 is stored as a float and is refused too.
  if (!v->is_number_integer()) return TypeError(key, *v, "int");
  out = v->get<std::int64_t>();
}

void JsonFields::StringList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  out.clear();
  for (const auto& item : *v) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // A null or mistyped item still adds an empty string, which keeps the positions aligned:
      // ["a", null, 3] gives "a", "", "" and an error for the 3.
      if (!item.is_null()) TypeError(key, item, "string");
      out.emplace_back();
    }
  }
}

void JsonFields::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  // The map is not cleared first, unlike the list above: entries are added to or overwrite what it
  // holds, and mistyped ones are left out.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else if (it->is_null()) {
      out[it.key()] = "";
    } else {
      TypeError(key, *it, "string");
    }
  }
}

void JsonFields::BoolMap(std::string_view key, std::map<std::string, bool>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(key, *v, "map[string]bool");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_boolean()) {
      out[it.key()] = it->get<bool>();
    } else if (it->is_null()) {
      out[it.key()] = false;
    } else {
      TypeError(key, *it, "bool");
    }
  }
}

void JsonFields::IntMap(std::string_view key, std::map<std::string, std::int64_t>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return TypeError(key, *v, "map[string]int");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The integer test is also true for unsigned values, so those above INT64_MAX need the second
    // check, or they would turn negative.
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() &&
          it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      out[it.key()] = it->get<std::int64_t>();
    } else if (it->is_null()) {
      out[it.key()] = 0;
    } else {
      TypeError(key, *it, "int");
    }
  }
}

// A null result means absent, null or of the wrong kind; only the last records an error. The
// pointer refers into the source object and is valid no longer than it. Array works the same way.
const Json* JsonFields::Object(std::string_view key) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    TypeError(key, *v, "object");
    return nullptr;
  }
  return v;
}

const Json* JsonFields::Array(std::string_view key) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    TypeError(key, *v, "array");
    return nullptr;
  }
  return v;
}

Error JsonNotObject(const Json& value, std::string_view type_name) {
  return Error::New("json: cannot unmarshal " + KindOf(value) + " into value of type " +
                    std::string(type_name));
}

}  // namespace zolmer::base
