#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "http/handler.h"
#include "relay/header_ops.h"
#include "relay/registry.h"

namespace zolmer::relay {

class Relay;

// Edge sign-on settings of a route: GitHub or Google, the OAuth client, and who may pass
// (addresses, or whole domains written "@example.com"; empty admits every signed-in user).
struct OIDCPolicy {
  std::string provider;  // "github" or "google", any letter case
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> allowed;

  // Sign-on is enforced exactly when provider, client id and secret are all set.
  bool on() const { return !provider.empty() && !client_id.empty() && !client_secret.empty(); }
};

// One route's edge policy.
struct Policy {
  std::string basic_user;  // empty: any user name
  std::string basic_hash;  // bcrypt hash of the password; empty: no basic authentication
  std::vector<base::IPPrefix> ip_allow;  // non-empty: only these networks pass
  std::vector<base::IPPrefix> ip_deny;
  std::int64_t rate_limit = 0;  // requests per minute per client address; 0 or less: none
  std::string realm;            // of the basic-auth challenge; empty: "zolmer"
  std::string webhook_provider;
  std::string webhook_secret;
  std::string req_headers;   // request header rules (ParseHeaderOps)
  std::string resp_headers;  // response header rules
  OIDCPolicy oidc;
  // The header rules as parsed once, when the policy was made (CompilePolicy); requests apply
  // these and never parse the texts again.
  std::vector<HeaderOp> req_ops;
  std::vector<HeaderOp> resp_ops;
};

// The policy as providers hand it out: its header rules parsed once.
std::shared_ptr<const Policy> CompilePolicy(Policy p);

// Supplies the policy of a public name; called from many requests at once. Expected to answer
// from memory; a provider that must reach a store does so off the I/O threads. Policies are made
// with CompilePolicy when they change, not per request.
class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;
  // The name's policy, or nullptr when it has none.
  virtual net::Task<std::shared_ptr<const Policy>> PolicyFor(std::string name) = 0;
};

// The policy decisions reported to telemetry, one per checked request.
inline constexpr std::string_view kAllowNoPolicy = "allow_no_policy";
inline constexpr std::string_view kDenyIP = "deny_ip";
inline constexpr std::string_view kDenySSO = "deny_sso";
inline constexpr std::string_view kDenyRate = "deny_rate";
inline constexpr std::string_view kDenyWebhook = "deny_webhook";
inline constexpr std::string_view kDenyBasicAuth = "deny_basic_auth";
inline constexpr std::string_view kAllow = "allow";

// The most body bytes a webhook check reads; a longer body is refused, never passed on cut short.
inline constexpr std::size_t kMaxWebhookBody = 4 << 20;

// The outcome of a request's policy check.
struct PolicyCheck {
  // False: the answer (refusal or sign-on redirect) has been written.
  bool allowed = true;
  // The route's policy as looked up for the check (null: none), so the rest of the request uses
  // the same one without a second lookup.
  std::shared_ptr<const Policy> policy;
};

// Checks the route's edge policy for a request: IP lists, sign-on, rate limit, webhook signature,
// basic authentication, in that order. A webhook check reads the body and puts it back through
// kept_body, which must outlive the request's handling.
net::Task<PolicyCheck> EnforcePolicy(Relay& relay, http::ResponseWriter& w, http::Request& r,
                                     const std::string& name,
                                     std::unique_ptr<http::Body>& kept_body);

// EnforcePolicy's outcome when the relay has no policy provider, decided at once (every request
// is allowed); nothing when there is a provider to ask.
std::optional<PolicyCheck> PolicyWithoutProvider(Relay& relay);

// The request's client address (the trusted-proxy decision, else the peer), IPv4-mapped
// addresses made IPv4; nothing when it cannot be told.
std::optional<base::IPAddr> PolicyClientIP(const http::Request& r);
// The same address as text ("" when it cannot be told), formatted once.
std::string PolicyClientIPText(const http::Request& r);

// Whether some network of the list holds the address; an IPv4 address and its IPv4-mapped form
// are the same address here, also for networks written in the mapped form.
bool IPIn(const base::IPAddr& addr, const std::vector<base::IPPrefix>& networks);

// RateWindows counts requests per (public name, client address) in fixed one-minute windows, in
// this process. Windows older than two minutes are swept as counting goes on, and the number of
// windows is bounded: at the bound the oldest window gives way, so a spray of addresses cannot
// exhaust memory.
class RateWindows {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 100'000;
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr auto kKeep = std::chrono::seconds(120);

  explicit RateWindows(std::size_t max_entries = kDefaultMaxEntries) : max_(max_entries) {}

  // Counts the request when it is within limit for the current window; a refused request is not
  // counted.
  bool Allow(std::string_view name, std::string_view ip, std::int64_t limit, Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::int64_t count = 0;
    Clock::time_point window;
  };
  void SweepLocked(Clock::time_point now);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // by window start, oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Whether a request of the name from ip is within limit: the relay's distributed limiter when it
// has one and it answers within 100 ms, else the local windows (with the per-replica share of
// the limit when the distributed limiter failed).
net::Task<bool> RateOK(Relay& relay, const std::string& name, const std::string& ip,
                       std::int64_t limit);

}  // namespace zolmer::relay
