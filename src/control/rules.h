#pragma once
// The fixed rules of the control plane's request pipeline: which methods are safe, which paths
// skip the integrity checks, time and body limits per path, the origin and CSRF token checks and
// the rate-limit policies.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace zolmer::control {

// GET, HEAD and OPTIONS, exactly.
bool IsSafeMethod(std::string_view method);
// Paths whose unsafe requests carry their own authentication and skip the same-origin and CSRF
// checks: "/admin/break-glass/..." and exactly "/admin/suspend", "/admin/unsuspend",
// "/stripe/webhook", "/internal/v1/mail/admit", "/internal/v1/mail/ingest".
bool IntegrityExempt(std::string_view path);
// An automation API call with a bearer key: path under "/api/v1/" and an Authorization header
// longer than 6 bytes that begins with "Bearer " exactly.
bool APIBearerRequest(std::string_view path, std::string_view authorization);

// The time limit of a request.
base::Duration TimeoutForPath(std::string_view path, std::string_view method);
// The largest body an unsafe request to path may carry, in bytes.
std::size_t BodyLimitForPath(std::string_view path);

// Whether an Origin or Referer value names this request's own origin: a URL without user
// information, with a host, whose scheme is the request's ("https" or "http") and whose host
// (with port) is the request's Host, both compared without regard to case. Empty and "null"
// never match.
bool MatchesRequestOrigin(std::string_view scheme, std::string_view host, std::string_view origin);

// A new CSRF token: 32 random bytes as unpadded base64url (43 characters).
base::Result<std::string> NewCSRFToken();
// Whether the text decodes as unpadded base64url to exactly 32 bytes.
bool ValidCSRFToken(std::string_view token);
// Both valid, of equal length and equal (compared in constant time).
bool SameToken(std::string_view a, std::string_view b);

// Why bcrypt refused a password, as the rest of a sentence about it ("must be at most 72 bytes
// long", "must not contain a NUL character"), or "" for any other error: it reads only the first
// 72 bytes and stops at a NUL byte.
std::string_view BcryptRefusal(const base::Error& e);
// Why a password that is long enough still cannot be stored (as BcryptRefusal), or "" when it can.
std::string_view UnstorablePassword(std::string_view password);

// What a rate-limit policy counts by.
enum class RateSubject {
  kClientAddress,
  kLoginEmail,   // the form value email, trimmed and lower-cased; skipped when empty
  kInviteToken,  // the client address, "|" and the form value token
  kActor,        // the live browser session, else the client address
};

struct RatePolicy {
  std::string_view name;
  int limit;
  base::Duration window;
  RateSubject subject;
};

// The policies that an unsafe request to path is checked against, in order; a path without its
// own row falls under "mutation".
std::span<const RatePolicy> RatePoliciesFor(std::string_view path);
// The bucket key of a policy and subject: the name, ":" and the lower-case hex SHA-256 of the
// subject, so that no address or e-mail is kept in memory as it stands.
std::string RateBucketKey(std::string_view policy, std::string_view subject);
// The Retry-After value for a wait: whole seconds, rounded, at least 1.
std::string RetryAfter(base::Duration wait);
// The RateLimit-Policy value: the limit, ";w=" and the window in seconds ("5;w=3600").
std::string RateLimitPolicyValue(const RatePolicy& p);

}  // namespace zolmer::control
