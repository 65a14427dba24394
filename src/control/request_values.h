#pragma once
// Setters of the values the filter chain leaves on a request (the readers are in server.h).

#include <optional>
#include <string>

#include "account/records.h"
#include "base/context.h"
#include "http/form.h"
#include "http/request.h"

namespace zolmer::control {

void SetCSRFToken(http::Request& r, std::string token);
void SetForm(http::Request& r, http::Form form);
void SetBody(http::Request& r, std::string body);
void SetRequestContext(http::Request& r, base::Context ctx);

// The session lookup of one request, made at most once: the rate limiter's actor and the
// session guard share it.
struct SessionCache {
  bool looked_up = false;
  std::optional<account::Session> session;
};
// Gives the request its (empty) cache; requests without one look the session up every time.
void AttachSessionCache(http::Request& r);
SessionCache* SessionCacheOf(const http::Request& r);

}  // namespace zolmer::control
