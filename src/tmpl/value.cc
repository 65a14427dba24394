#include "tmpl/value.h"

#include <fmt/format.h>

#include <cmath>

#include "base/utf8.h"

namespace zolmer::tmpl {

Map::Map(std::initializer_list<std::pair<std::string, Value>> fields) {
  for (const auto& [k, v] : fields) Set(k, v);
}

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
    if (f.first == key) return &f.second;
  }
  return nullptr;
}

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
  static constexpr std::string_view kNames[] = {"nil",  "bool", "int", "float64", "string",
                                                "time", "list", "map", "HTML"};
  return kNames[static_cast<int>(kind())];
}

namespace {

void PrintTo(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::kDouble:
      out += fmt::format("{}", v.as_double());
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
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        PrintTo(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map().fields()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        PrintTo(e, out);
      }
      out += ']';
      return;
    }
  }
}

void JSONString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto [r, width] = base::DecodeRune(s);
    const std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r == base::kRuneError && width == 1) {
      out += "\\ufffd";
      continue;
    }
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
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::kDouble: {
      const double d = v.as_double();
      // JSON has no NaN or infinity.
      out += std::isfinite(d) ? fmt::format("{}", d) : "null";
      return;
    }
    case Value::Kind::kString:
      JSONString(v.as_string(), out);
      return;
    case Value::Kind::kTime:
      JSONString(base::FormatRFC3339Nano(v.as_time()), out);
      return;
    case Value::Kind::kHTML:
      JSONString(v.as_html(), out);
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        JSONTo(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map().fields()) {
        if (!first) out += ',';
        first = false;
        JSONString(k, out);
        out += ':';
        JSONTo(e, out);
      }
      out += '}';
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

std::string ToScriptJSON(const Value& v) {
  std::string out;
  JSONTo(v, out);
  return out;
}

}  // namespace zolmer::tmpl
