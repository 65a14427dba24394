#pragma once

// The inside of MemStore, shared by its memstore_*.cc files. Not for other components.
//
// Functions whose names end in "Locked" expect the caller to hold mu (shared for const ones,
// exclusive otherwise). The lock is not re-entrant: an operation never calls another public
// operation while it holds it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "account/memstore.h"
#include "account/records.h"
#include "base/clock.h"
#include "base/text_map.h"
#include "platform/audit/break_glass.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"
#include "platform/identity/oidc.h"
#include "platform/identity/passkey.h"
#include "platform/identity/records.h"
#include "platform/routing/directory.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::account {

using base::TextHash;
using base::TextMap;

// Keys made of several parts joined by one zero byte.
std::string JoinKey(std::string_view a, std::string_view b);
std::string JoinKey(std::string_view a, std::string_view b, std::string_view c);
// The usage counter of a workspace and month: "id|YYYY-MM".
std::string UsageKey(std::string_view account_id, std::string_view month);

// a + b, held at the limits of the type instead of overflowing.
inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// A workspace keeps its newest kAuditRetained audit events.
inline constexpr std::size_t kAuditRetained = 500;

// An open one-time identity token; the token itself is never stored, only its digest as the key.
struct IdentityToken {
  std::string identity_id;
  std::string purpose;  // "verify_email" or "reset_password"
  base::Time expires_at;
};

// The fixed window of one rate-limiter key, and the window length it was counted with, so that a
// bucket whose window has ended can be dropped.
struct RateBucket {
  base::Time start;
  std::int64_t count = 0;
  base::Duration window{};
};

// The rate-limiter buckets are swept of ended windows once their number has doubled since the last
// sweep, and never below this many.
inline constexpr std::size_t kRateBucketSweepMin = 1024;

struct MemStore::State {
  explicit State(base::Clock clock) : clock(std::move(clock)) {}

  base::Time Now() const { return base::NowFrom(clock); }

  mutable std::shared_mutex mu;
  const base::Clock clock;

  // Workspaces, by id, and their unique slugs and owner e-mails.
  TextMap<Account> accounts;
  TextMap<std::string> by_slug;
  TextMap<std::string> by_email;
  // API keys and service tokens, by HashKey of the raw key.
  TextMap<Key> keys;
  // Public names to their holder, and each holder's names.
  TextMap<std::string> names;
  TextMap<std::set<std::string>> names_by_account;
  // Route policies by name, and the workspace each belongs to (present together).
  TextMap<RoutePolicy> policies;
  TextMap<std::string> policy_owner;
  // Audit chains by workspace, oldest first, and the hash the oldest retained event follows.
  TextMap<std::deque<AuditEvent>> audit;
  TextMap<std::string> audit_anchors;
  // Members by id, and by e-mail (unique in the whole store).
  TextMap<Member> members;
  TextMap<std::string> member_by_email;
  // Custom domains by id, and by host (unique in the whole store).
  TextMap<Domain> domains;
  TextMap<std::string> domain_by_host;
  // Browser sessions by storage token.
  TextMap<Session> sessions;
  // Bytes per workspace and month, by UsageKey.
  TextMap<std::int64_t> usage;
  // Payload hashes of the billing events seen, by event id.
  TextMap<std::string> billing_events;
  // Subscriptions by JoinKey(account, product).
  TextMap<platform::billing::Subscription> subscriptions;
  // The usage ledger by source id.
  TextMap<UsageRecord> usage_sources;
  // Entitlement overrides by JoinKey(account, product, name).
  TextMap<platform::entitlements::Override> overrides;
  TextMap<ServiceAccount> service_accounts;
  // Idempotency reservations by JoinKey(scope, key).
  TextMap<IdempotencyRecord> idempotency;
  TextMap<platform::audit::BreakGlassRequest> break_glass;

  // Identity security (memstore_identity.cc). One-time tokens by HashOpaqueToken of the token.
  TextMap<IdentityToken> identity_tokens;
  // Second-factor state by identity id.
  TextMap<platform::identity::MFAConfig> mfa;
  // Passkeys by identity id, then by credential id (bytes); and the identity that holds each
  // credential id, which no other identity may take.
  TextMap<std::map<std::string, platform::identity::WebAuthnCredential>> passkeys;
  TextMap<std::string> passkey_owner;
  // WebAuthn ceremonies by id.
  TextMap<platform::identity::WebAuthnCeremony> ceremonies;
  // Organisation sign-on settings by workspace, and its ceremonies by state digest.
  TextMap<platform::identity::OrganizationOIDCConfig> oidc_configs;
  TextMap<platform::identity::OIDCCeremony> oidc_ceremonies;

  // Privacy jobs by id, and the finished export documents by job id (memstore_privacy.cc).
  TextMap<account::PrivacyJob> privacy_jobs;
  TextMap<std::string> privacy_artifacts;

  // The route directory and the rate limiter (memstore_cluster.cc).
  TextMap<platform::routing::Lease> route_leases;
  std::map<int, platform::routing::TCPLease> tcp_leases;
  TextMap<RateBucket> rate_buckets;
  std::size_t rate_sweep_at = kRateBucketSweepMin;

  // Outbound webhooks (memstore_webhooks.cc): endpoints by id, deliveries by
  // JoinKey(endpoint id, event id).
  TextMap<platform::webhooks::Endpoint> webhook_endpoints;
  TextMap<platform::webhooks::Delivery> webhook_deliveries;

  const Account* FindAccountLocked(std::string_view id) const;
  Account* FindAccountLocked(std::string_view id);
  // A copy of the stored workspace whose plan is the effective plan of its "tunnels"
  // subscription at the store's time, when it has one.
  Account SnapshotLocked(const Account& stored) const;
  // Whether a workspace owner or any member has the (normalised) e-mail.
  bool EmailTakenLocked(std::string_view email) const;
  // Whether the workspace holds the (normalised) name now.
  bool HoldsNameLocked(std::string_view account_id, std::string_view name) const;
  void DropNameLocked(std::string_view name);
  void DropPolicyLocked(std::string_view name);
  // Appends an event to the workspace's chain, keeping the newest kAuditRetained.
  void AddAuditLocked(std::string_view account_id, std::string_view actor, std::string_view action,
                      std::string_view target, std::string_view ip, std::string_view detail);
  // The oldest workspace whose payment customer id is customer_id, or null.
  const Account* AccountByCustomerLocked(std::string_view customer_id) const;

  // Removes the workspace and everything that belongs to it; false when there is none.
  bool DeleteAccountLocked(std::string_view id);
  // The identity view of an owner or member, or nothing.
  std::optional<platform::identity::Identity> IdentityLocked(std::string_view identity_id) const;
  // Whether a workspace or a member still stands for the identity.
  bool IdentityReferencedLocked(std::string_view identity_id) const;
  // Forgets what identity security keeps for one identity: one-time tokens, the second factor,
  // passkeys and WebAuthn ceremonies.
  void DropIdentityDataLocked(std::string_view identity_id);
  // Forgets the workspace's sign-on settings and ceremonies, leases, webhook endpoints and
  // deliveries, and its export documents.
  void DropWorkspacePlatformDataLocked(std::string_view account_id);
};

}  // namespace zolmer::account
