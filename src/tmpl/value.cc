/*
 * Holds the keyed lookup of template maps and turns values into text in two forms: plain output
 * and JSON meant to sit inside a script element. Both writers switch on a value's kind, append to
 * a string the caller owns, and recurse through Join for lists and maps. Map fields sit in one
 * sequence searched from the front, so output follows stored order and lookup time grows with the
 * number of fields.
 */
#include "tmpl/value.h"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/utf8.h"

namespace zolmer::tmpl {

Map::Map(std::initializer_list<std::pair<std::string, Value>> fields) {
  fields_.reserve(fields.size());
  for (const auto& [k, v] : fields) Add(k, v);
}

// Replacing keeps the field's position; a new key goes to the end. Keys are compared with == here,
// while the lookups below use SameText. Appending may move the fields, so don't hold a pointer
// from Find across a call.
Map& Map::Set(std::string key, Value v) {
  for (auto& f : fields_) {
    if (f.first == key) {
      f.second = std::move(v);
      return *this;
    }
  }
  fields_.emplace_back(std::move(key), std::move(v));
  return *this;
}

const Value* Map::Find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (SameText(f.first, key)) return &f.second;
  }
  return nullptr;
}

// Writes hint only on a hit, as the index of the matching field; on a miss hint keeps its old
// value.
const Value* Map::FindMissed(std::string_view key, std::size_t& hint) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (SameText(fields_[i].first, key)) {
      hint = i;
      return &fields_[i].second;
    }
  }
  return nullptr;
}

// One shared instance, built on the first call and alive until exit, so the reference can be kept.
const List& Value::EmptyList() {
  static const List empty;
  return empty;
}

const Map& Value::EmptyMap() {
  static const Map empty;
  return empty;
}

// Only emptiness counts for containers: a list holding a single null is true. NaN is true as well,
// since it compares unequal to 0.
bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return as_bool();
    case Kind::kInt:
      return as_int() != 0;
    case Kind::kDouble:
      return as_double() != 0;
    case Kind::kString:
      return !as_string().empty();
    case Kind::kTime:
      return !as_time().IsZero();
    case Kind::kList:
      return !as_list().empty();
    case Kind::kMap:
      return as_map().size() != 0;
    case Kind::kHTML:
      return !as_html().empty();
  }
  return false;
}

std::string_view Value::KindName() const {
  // Indexed by the numeric value of Kind, so the order here must follow the enum.
  static constexpr std::string_view kNames[] = {"nil",  "bool", "int", "float64", "string",
                                                "time", "list", "map", "HTML"};
  return kNames[static_cast<int>(kind())];
}

namespace {

// The elements of a list, or the fields of a map as key, ":" and value, between open and close
// and separated by sep.
template <typename Key, typename Elem>
void Join(const Value& v, std::string& out, std::string_view open, char sep, char close, Key key,
          Elem elem) {
  out += open;
  bool first = true;
  // Puts sep before each element but the first, so an empty container is just open and close.
  auto next = [&] {
    if (!first) out += sep;
    first = false;
  };
  if (v.kind() == Value::Kind::kList) {
    for (const auto& e : v.as_list()) {
      next();
      elem(e);
    }
  } else {
    for (const auto& [k, e] : v.as_map().fields()) {
      next();
      key(k);
      out += ':';
      elem(e);
    }
  }
  out += close;
}

// Strings and HTML are copied without quotes or escaping, and null adds nothing: a list of null
// and 1 gives "[ 1]", a map of a=1 and b=2 gives "map[a:1 b:2]".
void PrintTo(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt: {
      // A 64-bit integer takes at most 20 characters with its sign, so the result's error code
      // isn't checked.
      std::array<char, 24> buf;
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v.as_int());
      out.append(buf.data(), r.ptr);
      return;
    }
    case Value::Kind::kDouble:
      fmt::format_to(std::back_inserter(out), "{}", v.as_double());
      return;
    case Value::Kind::kString:
      out += v.as_string();
      return;
    case Value::Kind::kTime:
      out += base::FormatRFC3339Nano(v.as_time());
      return;
    case Value::Kind::kHTML:
      out += v.as_html();
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap: {
      const bool list = v.kind() == Value::Kind::kList;
      Join(
          v, out, list ? "[" : "map[", ' ', ']', [&](const std::string& k) { out += k; },
          [&](const Value& e) { PrintTo(e, out); });
      return;
    }
  }
}

// Whether an ASCII byte goes into a JSON text inside <script> as it is.
constexpr bool JSONPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void JSONString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // Runs of plain bytes are copied in one append; only the byte that stops a run is decoded.
    std::size_t plain = 0;
    while (plain < s.size() && JSONPlain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > 0) {
      out.append(s.data(), plain);
      s.remove_prefix(plain);
      continue;
    }
    const auto [r, width] = base::DecodeRune(s);
    const std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    // Width 1 marks an undecodable byte; a genuine U+FFFD in the input takes three bytes and is
    // copied as raw below.
    if (r == base::kRuneError && width == 1) {
      out += "\\ufffd";
      continue;
    }
    // Each continue here resumes the while loop, skipping the code after the switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Escaping '<' keeps a "</script>" in the data from ending the element. U+2028 and U+2029 are
    // valid in JSON but were line terminators in older JavaScript string literals.
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
      continue;
    }
    out += raw;
  }
  out += '"';
}

void JSONTo(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      PrintTo(v, out);
      return;
    case Value::Kind::kDouble:
      // JSON has no NaN or infinity.
      if (std::isfinite(v.as_double())) {
        PrintTo(v, out);
      } else {
        out += "null";
      }
      return;
    case Value::Kind::kString:
      JSONString(v.as_string(), out);
      return;
    case Value::Kind::kTime:
      JSONString(base::FormatRFC3339Nano(v.as_time()), out);
      return;
    // HTML becomes an ordinary JSON string, its markup escaped like any other text.
    case Value::Kind::kHTML:
      JSONString(v.as_html(), out);
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap: {
      const bool list = v.kind() == Value::Kind::kList;
      Join(
          v, out, list ? "[" : "{", ',', list ? ']' : '}',
          [&](const std::string& k) { JSONString(k, out); },
          [&](const Value& e) { JSONTo(e, out); });
      return;
    }
  }
}

}  // namespace

std::string Print(const Value& v) {
  std::string out;
  PrintTo(v, out);
  return out;
}

void AppendPrint(std::string& out, const Value& v) { PrintTo(v, out); }

std::string ToScriptJSON(const Value& v) {
  std::string out;
  JSONTo(v, out);
  return out;
}

// Appends after whatever out already holds.
void AppendScriptJSON(std::string& out, const Value& v) { JSONTo(v, out); }

}  // namespace zolmer::tmpl
