#include "relay/policy.h"

#include "base/bcrypt.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/time.h"
#include "http/basic_auth.h"
#include "http/recorder.h"
#include "net/blocking.h"
#include "platform/ratelimit/limiter.h"
#include "relay/relay.h"
#include "relay/sso.h"
#include "relay/webhook_sig.h"
#include "requestmeta/requestmeta.h"

namespace zolmer::relay {
namespace {

constexpr auto kLimiterTimeout = std::chrono::milliseconds(100);

net::Task<bool> Refuse(Relay& relay, http::ResponseWriter& w, std::string_view decision,
                       std::string text, int status) {
  relay.telemetry().PolicyDecision(decision);
  co_await http::Error(w, std::move(text), status);
  co_return false;
}

net::Task<bool> BasicAuthOK(const Policy& p, const http::Request& r) {
  auto creds = http::BasicAuth(r);
  if (!creds) co_return false;
  if (!p.basic_user.empty() && !base::ConstantTimeEqual(creds->user, p.basic_user)) {
    co_return false;
  }
  // bcrypt takes tens of milliseconds by design: never on an I/O thread.
  const std::string hash = p.basic_hash;
  const std::string password = std::move(creds->password);
  co_return co_await net::Blocking(
      [&hash, &password] { return base::BcryptCompare(hash, password).has_value(); });
}

// The realm as a quoted string ("zolmer" when empty); quotes and backslashes are escaped and
// control characters dropped, so a realm cannot break the header.
std::string QuotedRealm(std::string_view realm) {
  if (realm.empty()) realm = "zolmer";
  std::string out = "\"";
  for (char c : realm) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<base::IPAddr> PolicyClientIP(const http::Request& r) {
  const base::IPAddr ip = requestmeta::ClientAddr(r);
  if (!ip.valid()) return std::nullopt;
  return ip.Unmap();
}

std::string PolicyClientIPText(const http::Request& r) {
  const auto ip = PolicyClientIP(r);
  return ip ? ip->String() : std::string();
}

bool IPIn(const base::IPAddr& addr, const std::vector<base::IPPrefix>& networks) {
  // A zone names the interface a link-local peer came in on, not a network: it is left out.
  const base::IPAddr a = addr.Unmap().WithoutZone();
  for (const auto& n : networks) {
    if (n.Contains(a)) return true;
    // A network written in the IPv4-mapped form covers the plain IPv4 addresses it maps.
    if (a.is4() && n.addr().Is4In6() && n.bits() >= 96) {
      auto v4 =
          base::IPPrefix::Parse(n.addr().Unmap().String() + "/" + std::to_string(n.bits() - 96));
      if (v4 && v4->Contains(a)) return true;
    }
  }
  return false;
}

bool RateWindows::Allow(std::string_view name, std::string_view ip, std::int64_t limit,
                        Clock::time_point now) {
  std::string key;
  key.reserve(name.size() + 1 + ip.size());
  key.append(name).append("\n").append(ip);
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = index_.find(key);
  if (it != index_.end()) {
    Entry& e = *it->second;
    if (now - e.window < kWindow) {
      if (e.count >= limit) return false;
      ++e.count;
      return true;
    }
    // A new window: the entry becomes the newest.
    e.count = 1;
    e.window = now;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }
  while (index_.size() >= max_ && !order_.empty()) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back({key, 1, now});
  index_.emplace(std::move(key), std::prev(order_.end()));
  return true;
}

void RateWindows::SweepLocked(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().window > kKeep) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

std::size_t RateWindows::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

net::Task<bool> RateOK(Relay& relay, const std::string& name, const std::string& ip,
                       std::int64_t limit) {
  if (limit <= 0 || ip.empty()) co_return true;
  if (platform::ratelimit::Limiter* limiter = relay.distributed_limiter()) {
    const std::string key = name + "\n" + ip;
    const base::Time now = base::Time::FromSystem(relay.Now());
    auto allowed = co_await net::Blocking([limiter, &key, limit, now] {
      const base::Context ctx = base::Context().WithTimeout(kLimiterTimeout);
      return limiter->Allow(ctx, key, limit, std::chrono::seconds(60), now);
    });
    if (allowed) co_return *allowed;
    // The shared count is out of reach: this replica takes its share of the limit.
    const std::int64_t replicas = relay.limiter_replicas();
    // (Rounded up without adding first: the limit may be as large as the type holds.)
    limit = limit / replicas + (limit % replicas != 0 ? 1 : 0);
  }
  co_return relay.rate_windows().Allow(name, ip, limit, relay.Now());
}

namespace {

// The checks of EnforcePolicy; the policy it looked up is left in policy.
net::Task<bool> CheckPolicy(Relay& relay, http::ResponseWriter& w, http::Request& r,
                            const std::string& name, std::unique_ptr<http::Body>& kept_body,
                            std::shared_ptr<const Policy>& policy) {
  PolicyProvider* provider = relay.policy_provider();
  if (provider == nullptr) {
    relay.telemetry().PolicyDecision(kAllowNoPolicy);
    co_return true;
  }
  policy = co_await provider->PolicyFor(name);
  if (!policy) {
    relay.telemetry().PolicyDecision(kAllowNoPolicy);
    co_return true;
  }
  const Policy& p = *policy;
  const std::optional<base::IPAddr> ip = PolicyClientIP(r);

  if (!p.ip_deny.empty() && ip && IPIn(*ip, p.ip_deny)) {
    co_return co_await Refuse(relay, w, kDenyIP, "forbidden: your address is not allowed", 403);
  }
  if (!p.ip_allow.empty() && (!ip || !IPIn(*ip, p.ip_allow))) {
    co_return co_await Refuse(relay, w, kDenyIP, "forbidden: your address is not allowed", 403);
  }
  // Sign-on comes before counting: visitors sent to sign in are not counted.
  if (p.oidc.on()) {
    const bool signed_in = co_await SSOGate(relay, w, r, name, p.oidc);
    if (!signed_in) {
      relay.telemetry().PolicyDecision(kDenySSO);
      co_return false;
    }
  }
  if (p.rate_limit > 0) {
    // (g++ 12 mishandles temporaries of a conditional expression inside co_await.)
    std::string ip_text;
    if (ip) ip_text = ip->String();
    const bool within = co_await RateOK(relay, name, ip_text, p.rate_limit);
    if (!within) {
      w.header().Set("Retry-After", "60");
      co_return co_await Refuse(relay, w, kDenyRate, "rate limit exceeded", 429);
    }
  }
  if (!p.webhook_provider.empty() && !p.webhook_secret.empty()) {
    auto body = co_await http::ReadAll(*r.body, kMaxWebhookBody);
    // Whatever was read goes on to the service as it was checked; a body too long to check is
    // refused rather than passed on cut short.
    const bool verified =
        body.has_value() && VerifyWebhookSig(p.webhook_provider, p.webhook_secret, r.header, *body,
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 relay.Now().time_since_epoch())
                                                 .count());
    if (body) {
      r.content_length = static_cast<std::int64_t>(body->size());
      r.chunked = false;
      kept_body = std::make_unique<http::StringBody>(std::move(*body));
      r.body = kept_body.get();
    }
    if (!verified) {
      co_return co_await Refuse(relay, w, kDenyWebhook, "webhook signature verification failed",
                                401);
    }
  }
  if (!p.basic_hash.empty()) {
    const bool authenticated = co_await BasicAuthOK(p, r);
    if (!authenticated) {
      w.header().Set("WWW-Authenticate", "Basic realm=" + QuotedRealm(p.realm));
      co_return co_await Refuse(relay, w, kDenyBasicAuth, "authentication required", 401);
    }
  }
  relay.telemetry().PolicyDecision(kAllow);
  co_return true;
}

}  // namespace

std::shared_ptr<const Policy> CompilePolicy(Policy p) {
  p.req_ops = ParseHeaderOps(p.req_headers);
  p.resp_ops = ParseHeaderOps(p.resp_headers);
  return std::make_shared<const Policy>(std::move(p));
}

std::optional<PolicyCheck> PolicyWithoutProvider(Relay& relay) {
  if (relay.policy_provider() != nullptr) return std::nullopt;
  relay.telemetry().PolicyDecision(kAllowNoPolicy);
  return PolicyCheck{};
}

net::Task<PolicyCheck> EnforcePolicy(Relay& relay, http::ResponseWriter& w, http::Request& r,
                                     const std::string& name,
                                     std::unique_ptr<http::Body>& kept_body) {
  PolicyCheck check;
  check.allowed = co_await CheckPolicy(relay, w, r, name, kept_body, check.policy);
  co_return check;
}

}  // namespace zolmer::relay
