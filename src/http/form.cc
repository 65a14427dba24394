/*
 * Turns urlencoded text into ordered name and value pairs and looks values up in them. ParseQuery
 * does the splitting and decoding for both halves of a form; ReadForm fetches the body first and
 * hands it to ParseForm, which parses body and query separately. Too many fields fail the whole
 * form, while pairs that cannot be read are dropped. FirstQueryValue scans a raw query by itself,
 * without building a list.
 */
#include "http/form.h"

#include "base/strings.h"
#include "base/url.h"

namespace zolmer::http {

const base::Error kTooManyFields = base::Error::New("http: too many form fields");
const base::Error kSemicolonSeparator = base::Error::New("invalid semicolon separator in query");

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return true;
  }
  return false;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // Every pair adds at least "=", so `out` is non-empty after the first one even if its name and
    // value are empty.
    if (!out.empty()) out.push_back('&');
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

ParsedValues ParseQuery(std::string_view text) {
  ParsedValues out;
  std::size_t fields = 0;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Counted before decoding, so unreadable pairs use up the limit too, while empty ones
    // ("a=1&&b=2") do not.
    if (++fields > kMaxFormFields) return {Values{}, kTooManyFields};
    if (pair.find(';') != std::string_view::npos) {
      if (!out.error) out.error = kSemicolonSeparator;
      continue;
    }
    const auto eq = pair.find('=');
    auto k = base::QueryUnescape(pair.substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                              : pair.substr(eq + 1));
    if (!k || !v) {
      // The first error is the one reported; later ones do not replace it.
      if (!out.error) out.error = !k ? k.error() : v.error();
      continue;
    }
    out.values.Add(std::move(*k), std::move(*v));
  }
  return out;
}

std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  for (std::string_view pair : base::Split(raw_query, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto k = base::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != name) continue;
    auto v = base::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                              : pair.substr(eq + 1));
    // An unreadable value does not end the search: a later pair with the same name can still
    // answer.
    if (!v) continue;
    return std::move(*v);
  }
  return {};
}

std::string Form::Value(std::string_view name) const {
  for (const Values* vs : {&post, &query}) {
    for (const auto& [k, v] : vs->pairs()) {
      if (k == name) return v;
    }
  }
  return {};
}

namespace {

bool CarriesForm(std::string_view method, std::string_view content_type) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return false;
  // Parameters such as "; charset=utf-8" are cut off before comparing.
  const std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  return base::EqualFoldASCII(media, "application/x-www-form-urlencoded");
}

}  // namespace

base::Result<Form> ParseForm(std::string_view method, std::string_view content_type,
                             std::string_view body, std::string_view raw_query) {
  Form form;
  if (CarriesForm(method, content_type)) {
    auto p = ParseQuery(body);
    if (p.error && p.error->Is(kTooManyFields)) return base::Fail(*p.error);
    form.post = std::move(p.values);
  }
  auto q = ParseQuery(raw_query);
  if (q.error && q.error->Is(kTooManyFields)) return base::Fail(*q.error);
  form.query = std::move(q.values);
  return form;
}

net::Task<base::Result<Form>> ReadForm(Request& r, std::size_t max_body) {
  std::string body;
  // A view into r.header: that field must stay in place until ParseForm has used it, across the
  // await below.
  const std::string_view content_type = r.header.Get("Content-Type");
  if (CarriesForm(r.method, content_type)) {
    auto b = co_await ReadAll(*r.body, max_body);
    if (!b) co_return base::Fail(b.error());
    body = std::move(*b);
  }
  // For a request without a form the body is left unread, and ParseForm makes the same check and
  // ignores the empty string.
  co_return ParseForm(r.method, content_type, body, r.raw_query);
}

}  // namespace zolmer::http
