// Browser sessions, permissions, step-up, the per-session stashes, audit and outbound events.
#include <fmt/format.h>

#include "account/sha256.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "control/request_values.h"
#include "control/rules.h"
#include "control/server.h"
#include "http/cookie.h"
#include "platform/authorization/authorization.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::control {
namespace {

// Sets both the stored record's expiry and the cookie's, so that browser and store give the
// session up together.
constexpr base::Duration kSessionLifetime = std::chrono::hours(24 * 30);
constexpr base::Duration kStepUpMaxAge = std::chrono::minutes(10);
constexpr std::size_t kMaxUserAgentBytes = 256;

// The raw token, "" when the cookie is absent. The name is chosen by IsHTTPS, as it is when the
// cookie is set and cleared; the three must agree.
std::string CookieValue(const http::Request& r) {
  auto v = http::FirstCookie(r.header, SessionCookieName(IsHTTPS(r)));
  return v ? std::move(*v) : std::string();
}

std::string UTC(base::Time t) { return base::FormatRFC3339Nano(t); }

}  // namespace

// Prefixes ending in a slash match sub-paths alone: "/keys/new" returns "/keys", while "/keys"
// itself falls through to "/settings". "/domains" and "/access" match themselves too.
std::string StepUpReturnPath(std::string_view path) {
  if (path.starts_with("/keys/")) return "/keys";
  if (path.starts_with("/domains")) return "/domains";
  if (path.starts_with("/team/")) return "/team";
  if (path.starts_with("/billing/")) return "/billing";
  if (path.starts_with("/access")) return "/access";
  return "/settings";
}

std::string NewEventID() {
  // 16 random bytes make 32 hex digits. The text below is used just when the random source fails,
  // and gives a longer id taken from the clock.
  if (auto b = base::RandomBytes(16)) return base::HexEncode(*b);
  // The time text in the long form: "2006-01-02 15:04:05.999999999 +0000 UTC".
  std::string t = base::FormatRFC3339Nano(base::Now());
  if (auto pos = t.find('T'); pos != std::string::npos) t[pos] = ' ';
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return base::HexEncode(t + " +0000 UTC");
}

// The browser gets the raw token and the store gets what SessionStorageToken makes of it. The
// cookie comes last: if the random source or PutSession fails, the method returns before touching
// the header, so no browser is handed a token without a record.
base::Result<void> Server::NewSessionWithMFA(Response& w, const http::Request& r,
                                             std::string_view account_id, std::string_view email,
                                             bool mfa, std::string_view role) {
  auto token_bytes = base::RandomBytes(32);
  if (!token_bytes)
    return base::Fail(base::Error::Prefix("generate session token", token_bytes.error()));
  auto id_bytes = base::RandomBytes(16);
  if (!id_bytes) return base::Fail(base::Error::Prefix("generate session id", id_bytes.error()));
  std::string token = base::HexEncode(*token_bytes);

  // The account id stands in for the identity unless the store keeps identities and finds this
  // email.
  std::string identity_id(account_id);
  if (auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_)) {
    if (auto ident = sec->IdentityByEmail(email)) identity_id = ident->id;
  }

  base::Time now = Now();
  account::Session s;
  s.token = SessionStorageToken(token);
  s.id = base::HexEncode(*id_bytes);
  s.identity_id = identity_id;
  s.account_id = std::string(account_id);
  s.email = std::string(email);
  s.role = std::string(role);
  s.created_at = s.last_seen_at = s.authenticated_at = now;
  s.expires_at = s.absolute_expires_at = now + kSessionLifetime;
  // Left unset after a password-only sign-in, so the session claims no second factor.
  if (mfa) s.mfa_at = now;
  s.ip_address = ClientIP(r);
  std::string_view ua = r.header.Get("User-Agent");
  s.user_agent = std::string(ua.substr(0, std::min(ua.size(), kMaxUserAgentBytes)));
  if (auto put = store_->PutSession(s); !put) {
    return base::Fail(base::Error::Prefix("store session", put.error()));
  }

  http::Cookie c;
  c.name = std::string(SessionCookieName(IsHTTPS(r)));
  c.value = token;
  c.path = "/";
  c.http_only = true;
  c.secure = IsHTTPS(r);
  c.same_site = http::SameSite::kStrict;
  c.expires = (Now() + kSessionLifetime).Unix();
  http::SetCookie(w.header(), c);
  return {};
}

// With a cache, the store is asked at most once per request; a miss is remembered as well as a
// hit. Without one, the record lands in scratch. The pointer aims into the cache or scratch, so it
// must not outlive either. Null means no cookie or no stored session.
const account::Session* Server::LookUpSession(const http::Request& r,
                                              std::optional<account::Session>& scratch) {
  SessionCache* cache = SessionCacheOf(r);
  std::optional<account::Session>& slot = cache ? cache->session : scratch;
  if (!cache || !cache->looked_up) {
    slot.reset();
    const std::string value = CookieValue(r);
    if (!value.empty()) slot = store_->GetSession(SessionStorageToken(value));
    if (cache) cache->looked_up = true;
  }
  return slot ? &*slot : nullptr;
}

std::optional<account::Session> Server::Session(const http::Request& r) {
  std::optional<account::Session> scratch;
  const account::Session* s = LookUpSession(r, scratch);
  if (!s) return std::nullopt;
  if (scratch) return scratch;  // no cache: the record is ours
  return *s;
}

account::Session Server::Ident(const http::Request& r) {
  auto s = Session(r);
  return s ? std::move(*s) : account::Session{};
}

// Also nullopt when the session exists but its account can't be read from the store.
std::optional<account::Account> Server::Current(const http::Request& r) {
  std::optional<account::Session> scratch;
  const account::Session* s = LookUpSession(r, scratch);
  if (!s) return std::nullopt;
  auto a = store_->AccountByID(s->account_id);
  if (!a) return std::nullopt;
  return std::move(*a);
}

void Server::ClearSession(Response& w, const http::Request& r) {
  std::string value = CookieValue(r);
  if (!value.empty()) (void)store_->DeleteSession(SessionStorageToken(value));
  // The request still carries its cookie, so the cache is marked as looked up with no session;
  // otherwise later calls on this request could still see the old record.
  if (SessionCache* cache = SessionCacheOf(r)) {
    cache->looked_up = true;
    cache->session.reset();
  }
  http::Cookie c;
  c.name = std::string(SessionCookieName(IsHTTPS(r)));
  c.path = "/";
  c.http_only = true;
  c.secure = IsHTTPS(r);
  c.same_site = http::SameSite::kStrict;
  // A negative age is written as Max-Age=0, which makes a browser drop the cookie. Name and path
  // must match those it was set with, or the browser would keep the old one.
  c.max_age = -1;
  http::SetCookie(w.header(), c);
}

std::string Server::SessionToken(const http::Request& r) const {
  std::string value = CookieValue(r);
  return value.empty() ? std::string() : SessionStorageToken(value);
}

// The raw cookie value, which is also the key of the stashes below; SessionToken gives the store's
// key instead.
std::string Server::SessionMapKey(const http::Request& r) const { return CookieValue(r); }

// A request without a session is judged as the empty role.
bool Server::Can(const http::Request& r, std::string_view permission) {
  auto s = Session(r);
  return platform::authorization::Allowed(s ? s->role : std::string(), permission);
}

bool Server::StepUpFresh(const http::Request& r) {
  auto s = Session(r);
  if (!s) return false;
  // Read from the identity at each call rather than from the session, so turning MFA on also
  // affects sessions that are already open.
  bool require_mfa = false;
  if (auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_)) {
    if (auto ident = sec->IdentityByID(s->identity_id)) require_mfa = ident->mfa_enabled;
  }
  return s->Attributes().StepUpFresh(Now(), kStepUpMaxAge, require_mfa);
}

// Tries the account's own login first, then a member's; either one is enough.
bool Server::VerifyCredential(std::string_view email, std::string_view password) {
  if (store_->VerifyLogin(email, password)) return true;
  return store_->VerifyMemberLogin(email, password).has_value();
}

// Without a cookie the key is empty. The stash ignores such a Set and has nothing for such a Take,
// so visitors without a session can't share a message.
void Server::SetFlash(const http::Request& r, std::string text) {
  flash_.Set(CookieValue(r), std::move(text));
}

std::string Server::TakeFlash(const http::Request& r) {
  return flash_.Take(CookieValue(r)).value_or(std::string());
}

void Server::SetMFASetup(const http::Request& r, std::string secret) {
  mfa_setup_.Set(CookieValue(r), std::move(secret));
}

std::string Server::TakeMFASetup(const http::Request& r) {
  return mfa_setup_.Take(CookieValue(r)).value_or(std::string());
}

void Server::SetRecoveryCodes(const http::Request& r, std::vector<std::string> codes) {
  recovery_.Set(CookieValue(r), std::move(codes));
}

std::vector<std::string> Server::TakeRecoveryCodes(const http::Request& r) {
  return recovery_.Take(CookieValue(r)).value_or(std::vector<std::string>{});
}

std::string Server::RateActor(const http::Request& r, std::string_view ip) {
  // Only a session the store holds counts: any other cookie value would give its sender a
  // fresh bucket per request.
  std::string value = CookieValue(r);
  if (!value.empty() && Session(r)) return "session|" + value;
  return "ip|" + std::string(ip);
}

// The actor is the person signed in, with the account's address as fallback when there is no
// session or it has no email. The same action then goes out as a webhook event, after the audit
// entry is written.
void Server::Audit(const account::Account& account, const http::Request& r, std::string_view action,
                   std::string_view target, std::string_view detail) {
  std::string actor = account.email;
  if (auto s = Session(r); s && !s->email.empty()) actor = s->email;
  store_->AddAudit(account.id, actor, action, target, ClientIP(r), detail);
  EmitWebhook(account.id, actor, action, target);
}

void Server::EmitWebhook(std::string_view account_id, std::string_view actor,
                         std::string_view event_type, std::string_view target) {
  auto repo = std::dynamic_pointer_cast<platform::webhooks::Repository>(store_);
  if (!repo) return;
  // The same id goes into the payload and to the queue, so the two can be matched.
  std::string id = NewEventID();
  base::OrderedJson env;
  env["accountId"] = account_id;
  env["actor"] = actor;
  env["createdAt"] = UTC(Now());
  env["data"] = base::OrderedJson{{"target", target}};
  env["id"] = id;
  env["type"] = event_type;
  env["version"] = 1;
  // A failed enqueue is logged and not returned, so it does not fail the action being reported.
  if (auto q = repo->EnqueueWebhook(account_id, id, event_type, base::JsonEncode(env)); !q) {
    base::LogLine(fmt::format("webhook enqueue failed account_id={} event={} error={}", account_id,
                              event_type, q.error().message()));
  }
}

}  // namespace zolmer::control
