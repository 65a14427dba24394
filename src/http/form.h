#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace zolmer::http {

// The most fields one query or form body may hold; more are refused.
inline constexpr std::size_t kMaxFormFields = 1000;

extern const base::Error kTooManyFields;       // "http: too many form fields"
extern const base::Error kSemicolonSeparator;  // "invalid semicolon separator in query"

// Values is an ordered list of name=value pairs, as a query or form carries them.
class Values {
 public:
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  std::size_t size() const { return pairs_.size(); }
  // The application/x-www-form-urlencoded text of the pairs, in order.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The pairs of an application/x-www-form-urlencoded text ("a=1&b=x+y"). A pair that does not
// decode, or that holds ";", is skipped and reported as the error, while the other pairs are
// kept; more than kMaxFormFields pairs keep none and give kTooManyFields.
struct ParsedValues {
  Values values;
  std::optional<base::Error> error;
};
ParsedValues ParseQuery(std::string_view text);

// The first value of the name in a raw query; pairs that do not decode or hold ";" are skipped.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

// A request's form: the body's pairs (POST, PUT and PATCH with Content-Type
// application/x-www-form-urlencoded) and the query's.
struct Form {
  Values post;
  Values query;
  // The first value of the name in the body, else in the query, else "".
  std::string Value(std::string_view name) const;
};

// The form of a request whose body was already read into `body`. A field count over the limit is
// an error; pairs that do not decode are skipped.
base::Result<Form> ParseForm(std::string_view method, std::string_view content_type,
                             std::string_view body, std::string_view raw_query);
// Reads the body (at most max_body bytes, else kBodyTooLarge) when the request carries a form,
// then parses it.
net::Task<base::Result<Form>> ReadForm(Request& r, std::size_t max_body);

}  // namespace zolmer::http
