// The values the filter chain leaves on a request for the stages and handlers after it.
#include "control/request_values.h"

#include "base/strconv.h"
#include "control/server.h"

namespace zolmer::control {
namespace {

// All of them in one record under one key: a request of the console carries most of them, and
// one record is made once where a value each was made (and looked up) apiece.
struct Values {
  std::optional<std::string> csrf;
  std::optional<http::Form> form;
  std::optional<std::string> body;
  std::optional<base::Context> context;
  std::optional<SessionCache> session;
};

const char kValuesKey = 0;

const Values* Of(const http::Request& r) { return r.Value<Values>(&kValuesKey); }
Values& Mutable(http::Request& r) { return r.MutableValue<Values>(&kValuesKey); }

}  // namespace

void SetCSRFToken(http::Request& r, std::string token) { Mutable(r).csrf = std::move(token); }

std::string CSRFToken(const http::Request& r) {
  const Values* v = Of(r);
  return v && v->csrf ? *v->csrf : std::string();
}

void SetForm(http::Request& r, http::Form form) { Mutable(r).form = std::move(form); }

const http::Form& FormOf(const http::Request& r) {
  static const http::Form kEmpty;
  const Values* v = Of(r);
  return v && v->form ? *v->form : kEmpty;
}

std::optional<std::int64_t> FormNumber(const http::Request& r, std::string_view name) {
  return base::ParseNumber(FormOf(r).Value(name));
}

void SetBody(http::Request& r, std::string body) { Mutable(r).body = std::move(body); }

const std::string& BodyOf(const http::Request& r) {
  static const std::string kEmpty;
  const Values* v = Of(r);
  return v && v->body ? *v->body : kEmpty;
}

void SetRequestContext(http::Request& r, base::Context ctx) { Mutable(r).context = std::move(ctx); }

base::Context RequestContext(const http::Request& r) {
  const Values* v = Of(r);
  return v && v->context ? *v->context : base::Context();
}

void AttachSessionCache(http::Request& r) { Mutable(r).session = SessionCache{}; }

SessionCache* SessionCacheOf(const http::Request& r) {
  // The request holds the cache in a value it made itself (never const), which the lookups of
  // one request fill in on first use.
  const Values* v = Of(r);
  return v && v->session ? const_cast<SessionCache*>(&*v->session) : nullptr;
}

}  // namespace zolmer::control
