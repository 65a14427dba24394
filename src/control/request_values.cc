// The values the filter chain leaves on a request for the stages and handlers after it.
#include "control/request_values.h"

#include "base/strconv.h"
#include "control/server.h"

namespace zolmer::control {
namespace {
const char kCSRFKey = 0;
const char kFormKey = 0;
const char kBodyKey = 0;
const char kContextKey = 0;
const char kSessionKey = 0;
}  // namespace

void SetCSRFToken(http::Request& r, std::string token) { r.SetValue(&kCSRFKey, std::move(token)); }

std::string CSRFToken(const http::Request& r) {
  const auto* v = r.Value<std::string>(&kCSRFKey);
  return v ? *v : std::string();
}

void SetForm(http::Request& r, http::Form form) { r.SetValue(&kFormKey, std::move(form)); }

const http::Form& FormOf(const http::Request& r) {
  static const http::Form kEmpty;
  const auto* v = r.Value<http::Form>(&kFormKey);
  return v ? *v : kEmpty;
}

std::optional<std::int64_t> FormNumber(const http::Request& r, std::string_view name) {
  return base::ParseNumber(FormOf(r).Value(name));
}

void SetBody(http::Request& r, std::string body) { r.SetValue(&kBodyKey, std::move(body)); }

const std::string& BodyOf(const http::Request& r) {
  static const std::string kEmpty;
  const auto* v = r.Value<std::string>(&kBodyKey);
  return v ? *v : kEmpty;
}

void SetRequestContext(http::Request& r, base::Context ctx) {
  r.SetValue(&kContextKey, std::move(ctx));
}

base::Context RequestContext(const http::Request& r) {
  const auto* v = r.Value<base::Context>(&kContextKey);
  return v ? *v : base::Context();
}

void AttachSessionCache(http::Request& r) { r.SetValue(&kSessionKey, SessionCache{}); }

SessionCache* SessionCacheOf(const http::Request& r) {
  // The request holds the cache as a value it made itself (never const), which the lookups of
  // one request fill in on first use.
  return const_cast<SessionCache*>(r.Value<SessionCache>(&kSessionKey));
}

}  // namespace zolmer::control
