#pragma once

// The inside of MemStore, shared by its memstore_*.cc files. Not for other components.
//
// Functions whose names end in "Locked" expect the caller to hold mu (shared for const ones,
// exclusive otherwise). The lock is not re-entrant: an operation never calls another public
// operation while it holds it.

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "account/memstore.h"
#include "account/records.h"
#include "base/clock.h"
#include "platform/audit/break_glass.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::account {

// Hashes std::string and std::string_view alike, so maps are searched without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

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
};

}  // namespace zolmer::account
