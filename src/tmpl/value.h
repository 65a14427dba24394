#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace zolmer::tmpl {

class Value;

namespace internal {

inline std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace internal

// Whether two texts are equal, compared without a library call: map keys and variable names are
// short, and looking them up is the commonest step of a render. Lengths from 4 on are compared
// in words, the last word overlapping the one before where the length is not a multiple.
inline bool SameText(std::string_view a, std::string_view b) {
  using internal::Load32;
  using internal::Load64;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (Load64(p + i) != Load64(q + i)) return false;
    }
    return Load64(p + n - 8) == Load64(q + n - 8);
  }
  if (n >= 4) return Load32(p) == Load32(q) && Load32(p + n - 4) == Load32(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Markup that is known to be safe: inserted into HTML text without escaping. Only code that
// builds the markup itself (never from outside input) may make one.
struct TrustedHTML {
  std::string html;
};

// A list of values.
using List = std::vector<Value>;

// A map whose keys keep the order they were set in: records (a page model, a row) keep their
// field order, and ranging over a map visits the keys in that order.
class Map {
 public:
  Map() = default;
  // The keys must be distinct (checked in debug builds).
  Map(std::initializer_list<std::pair<std::string, Value>> fields);
  void Reserve(std::size_t n) { fields_.reserve(n); }
  // Appends a field under a key the map does not hold yet (checked in debug builds): Set
  // without the search, for code that builds a record field by field. Inline, so that a literal
  // key is copied straight into its field without measuring it at run time; the value is made
  // in its field from what is given, not made apart and moved there.
  template <typename T>
  Map& Add(std::string_view key, T&& v);
  // Sets key to v, replacing an earlier value of the key in place.
  Map& Set(std::string key, Value v);
  // The value of key, or null when there is none.
  const Value* Find(std::string_view key) const;
  // Find, looking at position `hint` first and leaving there the position the key was found at:
  // a caller that looks the same key up in maps built alike finds it with one comparison.
  const Value* Find(std::string_view key, std::size_t& hint) const;
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }

 private:
  const Value* FindMissed(std::string_view key, std::size_t& hint) const;

  std::vector<std::pair<std::string, Value>> fields_;
};

// Value is what templates work on: null, a bool, a 64-bit integer, a double, a text, a time, a
// list, a map or trusted HTML. Lists and maps are shared once built, so copies are cheap.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kTime, kList, kMap, kHTML };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint32_t i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(base::Time t) : v_(t) {}
  // An empty list or map allocates nothing.
  Value(List l) : v_(l.empty() ? nullptr : std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(m.size() == 0 ? nullptr : std::make_shared<const Map>(std::move(m))) {}
  Value(TrustedHTML h) : v_(std::move(h)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors for the kind the value holds; calling one for another kind is a bug.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  base::Time as_time() const { return std::get<base::Time>(v_); }
  const List& as_list() const {
    const auto& p = std::get<std::shared_ptr<const List>>(v_);
    return p ? *p : EmptyList();
  }
  const Map& as_map() const {
    const auto& p = std::get<std::shared_ptr<const Map>>(v_);
    return p ? *p : EmptyMap();
  }
  const std::string& as_html() const { return std::get<TrustedHTML>(v_).html; }

  // Whether the value counts as true in a condition: not null, false, 0, an empty text, list or
  // map, or the zero time.
  bool Truth() const;
  // The name of the kind, for error messages ("int", "string", "map", ...).
  std::string_view KindName() const;

 private:
  static const List& EmptyList();
  static const Map& EmptyMap();

  std::variant<std::monostate, bool, std::int64_t, double, std::string, base::Time,
               std::shared_ptr<const List>, std::shared_ptr<const Map>, TrustedHTML>
      v_;
};

template <typename T>
Map& Map::Add(std::string_view key, T&& v) {
  assert(Find(key) == nullptr && "duplicate key in a map");
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::forward<T>(v)));
  return *this;
}

inline const Value* Map::Find(std::string_view key, std::size_t& hint) const {
  // The guess is tested here, inline; only a miss searches.
  if (hint < fields_.size() && SameText(fields_[hint].first, key)) return &fields_[hint].second;
  return FindMissed(key, hint);
}

// The text of a value as a template prints it: "" for null, true/false, decimal numbers, texts
// and trusted HTML as they are, times as RFC 3339, lists as "[a b]" and maps as "map[k:v]".
std::string Print(const Value& v);
// Print appended to out.
void AppendPrint(std::string& out, const Value& v);
// The value as a JSON literal safe inside a <script> element: "<", ">", "&", U+2028 and U+2029
// are written as \u escapes, invalid UTF-8 as U+FFFD; times are RFC 3339 texts.
std::string ToScriptJSON(const Value& v);
// ToScriptJSON appended to out.
void AppendScriptJSON(std::string& out, const Value& v);

}  // namespace zolmer::tmpl
