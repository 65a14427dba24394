/*
 * Answers the pipeline's questions about a request from its path, method and a few header values,
 * mostly by fixed comparisons. Path rows are tried from top to bottom and end in a default, so a
 * new path gets the general time limit, body limit and "mutation" policy until it has a row.
 * RatePoliciesFor hands out the policies, whose names and subjects go into RateBucketKey and whose
 * limits go into RateLimitPolicyValue. The one piece of changing state is the per-thread batch of
 * random bytes behind NewCSRFToken; its tokens are later checked by ValidCSRFToken and SameToken.
 */
#include "control/rules.h"

#include <cmath>

#include "account/sha256.h"
#include "base/bcrypt.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace zolmer::control {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::size_t kCSRFBytes = 32;

// Two budgets apply to a login: one per client address, and a smaller one per e-mail that counts
// across addresses.
constexpr RatePolicy kLogin[] = {
    {"login-ip", 20, minutes(10), RateSubject::kClientAddress},
    {"login-account", 10, minutes(10), RateSubject::kLoginEmail},
};
constexpr RatePolicy kInvite[] = {{"invite-accept", 10, minutes(15), RateSubject::kInviteToken}};
constexpr RatePolicy kRegister[] = {{"register-ip", 5, hours(1), RateSubject::kClientAddress}};
constexpr RatePolicy kTeamInvite[] = {{"team-invite", 20, hours(1), RateSubject::kActor}};
constexpr RatePolicy kAdmin[] = {{"admin", 20, minutes(1), RateSubject::kClientAddress}};
constexpr RatePolicy kPassword[] = {{"password", 5, minutes(15), RateSubject::kActor}};
// Re-authentication tries a password: it gets a tight budget of its own rather than the general
// one for mutations.
constexpr RatePolicy kReauth[] = {{"reauth", 5, minutes(15), RateSubject::kActor}};
constexpr RatePolicy kMailBridge[] = {
    {"mail-bridge", 6000, minutes(1), RateSubject::kClientAddress}};
constexpr RatePolicy kMutation[] = {{"mutation", 120, minutes(1), RateSubject::kActor}};

}  // namespace

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool IntegrityExempt(std::string_view path) {
  return path.starts_with("/admin/break-glass/") || path == "/admin/suspend" ||
         path == "/admin/unsuspend" || path == "/stripe/webhook" ||
         path == "/internal/v1/mail/admit" || path == "/internal/v1/mail/ingest";
}

bool APIBearerRequest(std::string_view path, std::string_view authorization) {
  return path.starts_with("/api/v1/") && authorization.size() > 6 &&
         authorization.starts_with("Bearer ");
}

// Path rows win over the method, so a POST to "/stripe/webhook" gets 30 seconds rather than 15.
// The prefixes need their closing slash: "/dl" falls through to the method rule.
base::Duration TimeoutForPath(std::string_view path, std::string_view method) {
  if (path == "/healthz") return seconds(2);
  if (path.starts_with("/assets/") || path.starts_with("/dl/") || path == "/install.sh" ||
      path == "/install.ps1") {
    return minutes(5);
  }
  if (path == "/stripe/webhook") return seconds(30);
  return IsSafeMethod(method) ? seconds(30) : seconds(15);
}

std::size_t BodyLimitForPath(std::string_view path) {
  if (path == "/stripe/webhook") return 2 << 20;
  if (path == "/internal/v1/mail/ingest") return 10 << 20;
  if (path.starts_with("/api/requests/")) return 4 << 20;
  return 256 << 10;
}

bool MatchesRequestOrigin(std::string_view scheme, std::string_view host, std::string_view origin) {
  if (origin.empty() || origin == "null") return false;
  auto u = base::ParseURL(origin);
  if (!u || u->has_user || u->host.empty()) return false;
  const std::string_view want = scheme == "https" ? "https" : "http";
  return base::EqualFoldASCII(u->scheme, want) && base::EqualFoldASCII(u->host, host);
}

base::Result<std::string> NewCSRFToken() {
  // Tokens are cut from a batch of the secure random source per thread: asking the source for
  // each answer without a CSRF cookie showed in profiles. No byte is used twice, and each thread
  // draws its own batches.
  constexpr std::size_t kBatch = 64 * kCSRFBytes;
  thread_local std::string batch;
  thread_local std::size_t used = 0;
  // The batch starts empty, so a thread's first call fills it. It then serves 64 tokens: at used =
  // 2048, 2048 + 32 exceeds 2048 and a new batch is drawn. A failed draw leaves batch and used as
  // they were, so the next call tries again.
  if (used + kCSRFBytes > batch.size()) {
    auto b = base::RandomBytes(kBatch);
    if (!b) return base::Fail(b.error());
    batch = std::move(*b);
    used = 0;
  }
  const std::string_view bytes(batch.data() + used, kCSRFBytes);
  used += kCSRFBytes;
  return base::Base64URLRaw(bytes);
}

bool ValidCSRFToken(std::string_view token) {
  auto d = base::Base64Decode(token, base::Base64Alphabet::kURL, false);
  return d && d->size() == kCSRFBytes;
}

// The validity checks keep two empty or equally malformed strings from counting as a match.
bool SameToken(std::string_view a, std::string_view b) {
  return ValidCSRFToken(a) && ValidCSRFToken(b) && a.size() == b.size() &&
         base::ConstantTimeEqual(a, b);
}

// The spans point at constants with static storage, so callers may keep them. Paths are compared
// whole: "/login/" gets the "mutation" policy.
std::span<const RatePolicy> RatePoliciesFor(std::string_view path) {
  if (path == "/login") return kLogin;
  if (path == "/invite") return kInvite;
  if (path == "/register") return kRegister;
  if (path == "/team/invite") return kTeamInvite;
  if (path == "/admin/suspend" || path == "/admin/unsuspend" ||
      path == "/admin/break-glass/approve" || path == "/admin/break-glass/execute" ||
      path == "/admin/break-glass/request") {
    return kAdmin;
  }
  if (path == "/settings/password") return kPassword;
  if (path == "/reauth") return kReauth;
  if (path == "/internal/v1/mail/admit" || path == "/internal/v1/mail/ingest") return kMailBridge;
  return kMutation;
}

std::string RateBucketKey(std::string_view policy, std::string_view subject) {
  return std::string(policy) + ":" + account::Sha256Hex(subject);
}

// Waits under half a second would round to 0 and are raised to 1; 2.6 seconds gives "3".
std::string RetryAfter(base::Duration wait) {
  const double secs = std::chrono::duration<double>(wait).count();
  return std::to_string(std::max<std::int64_t>(1, std::llround(secs)));
}

std::string RateLimitPolicyValue(const RatePolicy& p) {
  return std::to_string(p.limit) +
         ";w=" + std::to_string(std::chrono::duration_cast<seconds>(p.window).count());
}

std::string_view BcryptRefusal(const base::Error& e) {
  if (e.Is(base::kBcryptPasswordTooLong)) return "must be at most 72 bytes long";
  if (e.Is(base::kBcryptPasswordHasNUL)) return "must not contain a NUL character";
  return "";
}

std::string_view UnstorablePassword(std::string_view password) {
  auto ok = base::BcryptCheckPassword(password);
  return ok ? std::string_view() : BcryptRefusal(ok.error());
}

}  // namespace zolmer::control
