#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolmer::http {

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the rest lower case ("x-forwarded-for" -> "X-Forwarded-For"). A name holding a character
// that is not a valid token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Whether name is a valid header field name: one or more token characters.
bool ValidHeaderName(std::string_view name);

// Header is an HTTP header set: names compared without regard to case and stored canonical,
// several values per name, written in the order they were added.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which pred(name) holds.
  template <typename Pred>
  void DelIf(Pred pred) {
    std::erase_if(fields_, [&](const Field& f) { return pred(f.name); });
  }

  // Whether any value of the name, read as a comma-separated list, equals token ignoring case.
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zolmer::http
