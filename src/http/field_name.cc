#include "http/field_name.h"

#include <string>
#include <vector>

namespace zolmer::http {

std::string_view CanonicalFieldName(boost::beast::http::field f) {
  namespace bhttp = boost::beast::http;
  // Made once: the canonical form of every name the parser knows, by its number (the field
  // list runs from unknown, 0, to xref).
  static const std::vector<std::string> names = [] {
    const auto last = static_cast<unsigned>(bhttp::field::xref);
    std::vector<std::string> v(last + 1);
    for (unsigned i = 1; i <= last; ++i) {
      const auto name = bhttp::to_string(static_cast<bhttp::field>(i));
      v[i] = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    }
    return v;
  }();
  const auto i = static_cast<unsigned>(f);
  return i < names.size() ? std::string_view(names[i]) : std::string_view();
}

void AddField(Header& h, boost::beast::http::field f, boost::beast::string_view name,
              boost::beast::string_view value) {
  const std::string_view v(value.data(), value.size());
  if (const std::string_view known = CanonicalFieldName(f); !known.empty()) {
    h.AddCanonical(known, v);
  } else {
    h.Add(std::string_view(name.data(), name.size()), v);
  }
}

}  // namespace zolmer::http
