#pragma once

// The small rules every holder of account records shares: ids, API keys, scopes, plans, names,
// months, request hashes, token policies and password checks.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::account {

// The token scopes, in this order.
inline constexpr std::array<std::string_view, 10> kAllScopes = {
    "api:read",       "tunnels:publish",  "provisioning:write", "keys:write", "domains:write",
    "policies:write", "automation:write", "webhooks:write",     "mail:read",  "mail:write"};

inline constexpr std::string_view kScopeAgent = "agent";
inline constexpr std::string_view kScopeReadonly = "readonly";
inline constexpr std::string_view kScopePublish = "publish";

// The product whose plan is a workspace's plan.
inline constexpr std::string_view kTunnelsProduct = "tunnels";

// The plan of a name in the default catalog; unknown or empty names give "free".
Plan PlanByName(std::string_view name);
const Plan& FreePlan();
const Plan& ProPlan();

// A domain left pending for longer than this no longer holds its host against other workspaces,
// so a claim nobody proves cannot keep the real owner out.
inline constexpr base::Duration kPendingDomainHold = std::chrono::hours(24 * 7);

// The usage month "YYYY-MM" of now (system clock) or of t, in UTC.
std::string CurrentMonth();
std::string MonthOf(base::Time t);

// 3 to 30 bytes of lower-case letters, digits and hyphens, not starting or ending with a hyphen.
// The text is taken as given: callers trim it.
bool ValidSlug(std::string_view slug);
// After trimming and lower-casing: at most 253 characters, two or more dot-separated labels of
// letters, digits and inner hyphens (1 to 63 each), the last one 2 to 63 letters.
bool ValidDomainHost(std::string_view host);

// "agent" and "readonly" stay; everything else becomes "publish".
std::string NormalizeKeyScope(std::string_view scope);

// A new API key: "zolmer_" and the unpadded base64url text of 32 random bytes (50 characters),
// its first 14 characters and HashKey of it.
struct RawKey {
  std::string raw;
  std::string prefix;
  std::string hash;
};
base::Result<RawKey> NewRawKey();
// The lower-case hexadecimal SHA-256 of the raw key.
std::string HashKey(std::string_view raw);

// 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> RandID();

// Trimmed of surrounding white space and lower-cased: public names, slugs, routes and e-mails.
std::string NormalizeName(std::string_view s);

// The lower-case hexadecimal SHA-256 of the bytes (method, "\n", path, "\n", body).
std::string RequestHash(std::string_view bytes);

// A service-token policy: known scopes, deduplicated and sorted (at least one), and networks as
// canonical CIDR texts, deduplicated and sorted. kInvalidTokenPolicy otherwise.
struct TokenPolicy {
  std::vector<std::string> scopes;
  std::vector<std::string> networks;
};
base::Result<TokenPolicy> NormalizeTokenPolicy(const std::vector<std::string>& scopes,
                                               const std::vector<std::string>& networks);

// The legacy scope of a service token: "publish" when its scopes hold "tunnels:publish", else
// "readonly".
std::string LegacyScopeFor(const std::vector<std::string>& scopes);

// Whether bcrypt accepts password for hash. An empty hash never matches but still costs one
// comparison, so an unknown user takes as long as a wrong password.
bool PasswordMatches(std::string_view hash, std::string_view password);

// The network lists of route policies: entries trimmed, blank ones and ones that are neither a
// CIDR network nor a bare address dropped; networks kept as written, addresses given "/32" or
// "/128". Order and duplicates are kept.
std::vector<std::string> CleanCIDRs(const std::vector<std::string>& entries);

// "admin" and "member" stay; everything else becomes "member".
std::string NormalizeRole(std::string_view role);

// How long a session may stay unused: ZOLMER_SESSION_IDLE_TIMEOUT when it parses as a duration of
// at least one minute, otherwise 30 minutes. Read at every call.
base::Duration SessionIdleTimeout();
inline constexpr std::string_view kSessionIdleTimeoutEnv = "ZOLMER_SESSION_IDLE_TIMEOUT";

// The older provider event as the billing transition it stands for: the payment provider's event on
// the tunnels product.
platform::billing::Event BillingTransitionOf(const BillingEvent& e);

// A billing transition's outcome as ApplyBillingEvent reports it: whether it applied, a payload
// conflict as kIdempotencyConflict, an unknown subscription as kNotFound.
base::Result<bool> BillingEventOutcome(base::Result<platform::billing::ApplyResult> applied);

}  // namespace zolmer::account
