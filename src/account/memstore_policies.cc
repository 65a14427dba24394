// MemStore: route policies, custom domains and the audit log.
#include <algorithm>
#include <mutex>

#include "account/audit.h"
#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/bcrypt.h"
#include "base/strings.h"

namespace zolmer::account {

namespace {

// The name's current policy as the workspace may build on it: its own policy, or none. A policy
// of another workspace blocks the change (kNotFound) unless the caller holds the name now, in
// which case it is a leftover of an earlier holder and is replaced, never merged.
base::Result<std::optional<RoutePolicy>> OwnPolicyLocked(const MemStore::State& s,
                                                         std::string_view account_id,
                                                         std::string_view name) {
  // Comes first, so a policy cannot be created for a workspace that does not exist, even under a
  // name nobody has used.
  if (s.FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  auto owner = s.policy_owner.find(name);
  if (owner == s.policy_owner.end()) return std::optional<RoutePolicy>();
  if (owner->second != account_id) {
    // Reporting no policy makes the caller start from an empty one, so the earlier holder's
    // password hash, webhook secret and other settings do not pass to the new holder.
    if (s.HoldsNameLocked(account_id, name)) return std::optional<RoutePolicy>();
    return base::Fail(kNotFound);
  }
  auto p = s.policies.find(name);
  if (p == s.policies.end()) return std::optional<RoutePolicy>();
  return std::optional<RoutePolicy>(p->second);
}

// Writes the policy and its owner together. The caller holds the exclusive lock, and the two maps
// must agree because OwnPolicyLocked decides by the owner before it reads the policy.
void StorePolicyLocked(MemStore::State& s, std::string_view account_id, RoutePolicy p) {
  // Copied because the name is needed as a key twice, while p is moved into the map by the first
  // insert.
  const std::string name = p.name;
  s.policies.insert_or_assign(name, std::move(p));
  s.policy_owner.insert_or_assign(name, std::string(account_id));
}

// Stores the policy while it is configured and removes the name's policy otherwise.
void KeepIfConfiguredLocked(MemStore::State& s, std::string_view account_id, RoutePolicy p) {
  // A setter that blanks the last remaining setting thus removes the entry and its hold on the
  // name, instead of leaving an empty policy behind.
  if (p.Configured()) {
    StorePolicyLocked(s, account_id, std::move(p));
  } else {
    s.DropPolicyLocked(p.name);
  }
}

}  // namespace

// Replaces the login, the address lists and the rate limit as a whole. The webhook, header and
// sign-on settings have setters of their own and are carried over from the current policy.
base::Result<RoutePolicy> MemStore::SetRoutePolicy(
    std::string_view account_id, std::string_view name_in, std::string_view basic_user,
    std::string_view basic_password, const std::vector<std::string>& ip_allow,
    const std::vector<std::string>& ip_deny, std::int64_t rate_limit_rpm) {
  // The new policy is built from the input alone, before the lock. A negative rate limit becomes
  // 0.
  RoutePolicy p{.name = NormalizeName(name_in),
                .basic_user = std::string(base::TrimSpace(basic_user)),
                .ip_allow = CleanCIDRs(ip_allow),
                .ip_deny = CleanCIDRs(ip_deny),
                .rate_limit_rpm = std::max<std::int64_t>(rate_limit_rpm, 0)};
  std::string new_hash;
  // bcrypt is slow, so it runs before the lock is taken. An empty password leaves new_hash empty,
  // which means below that no new password was given.
  if (!basic_password.empty()) {
    auto hash = base::BcryptHash(basic_password);
    if (!hash) return base::Fail(hash.error());
    new_hash = std::move(*hash);
  }

  std::unique_lock lock(s_->mu);
  auto current = OwnPolicyLocked(*s_, account_id, p.name);
  if (!current) return base::Fail(current.error());
  if (!new_hash.empty()) {
    p.basic_hash = std::move(new_hash);
  } else if (!p.basic_user.empty() && *current) {
    p.basic_hash = (*current)->basic_hash;
  }
  if (*current) {
    const RoutePolicy& old = **current;
    p.webhook_provider = old.webhook_provider;
    p.webhook_secret = old.webhook_secret;
    p.req_headers = old.req_headers;
    p.resp_headers = old.resp_headers;
    p.oidc = old.oidc;
  }
  // Passed as a copy, because p is also the return value.
  StorePolicyLocked(*s_, account_id, p);
  return p;
}

// Like the two setters after it, this reads the current policy, changes its own fields and writes
// it back under one exclusive lock. Without that, two setters running at once could undo each
// other's change.
base::Result<void> MemStore::SetRouteOIDC(std::string_view account_id, std::string_view name_in,
                                          const OIDCConfig& oidc) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  auto current = OwnPolicyLocked(*s_, account_id, name);
  if (!current) return base::Fail(current.error());
  RoutePolicy p = current->value_or(RoutePolicy{});
  // A policy that starts out empty has no name yet, and the helpers that store or drop it use
  // p.name as the key.
  p.name = name;
  p.oidc = oidc;
  KeepIfConfiguredLocked(*s_, account_id, std::move(p));
  return {};
}

base::Result<void> MemStore::SetRouteHeaders(std::string_view account_id, std::string_view name_in,
                                             std::string_view request_rules,
                                             std::string_view response_rules) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  auto current = OwnPolicyLocked(*s_, account_id, name);
  if (!current) return base::Fail(current.error());
  RoutePolicy p = current->value_or(RoutePolicy{});
  p.name = name;
  // Rules of blank space only become empty, which clears them and may leave the policy
  // unconfigured, so that it is dropped.
  p.req_headers = base::TrimSpace(request_rules);
  p.resp_headers = base::TrimSpace(response_rules);
  KeepIfConfiguredLocked(*s_, account_id, std::move(p));
  return {};
}

base::Result<void> MemStore::SetRouteWebhook(std::string_view account_id, std::string_view name_in,
                                             std::string_view provider, std::string_view secret) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  auto current = OwnPolicyLocked(*s_, account_id, name);
  if (!current) return base::Fail(current.error());
  RoutePolicy p = current->value_or(RoutePolicy{});
  p.name = name;
  p.webhook_provider = base::TrimSpace(provider);
  // Stored exactly as given, unlike the provider, since trimming would change a secret that begins
  // or ends with a space.
  p.webhook_secret = secret;
  KeepIfConfiguredLocked(*s_, account_id, std::move(p));
  return {};
}

// Removes the whole policy of a name. It also succeeds when there is nothing to remove or when the
// policy belongs to another workspace, which is then left alone.
base::Result<void> MemStore::ClearRoutePolicy(std::string_view account_id,
                                              std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::unique_lock lock(s_->mu);
  auto owner = s_->policy_owner.find(name);
  if (owner == s_->policy_owner.end()) return {};
  // The current holder of a name may also clear what an earlier holder left, matching the rule in
  // OwnPolicyLocked.
  if (owner->second == account_id || s_->HoldsNameLocked(account_id, name)) {
    s_->DropPolicyLocked(name);
  }
  return {};
}

// Looks up by name alone, with no check of the workspace, and returns a copy that stays usable
// after the lock is gone.
std::optional<RoutePolicy> MemStore::RoutePolicyByName(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::shared_lock lock(s_->mu);
  auto it = s_->policies.find(name);
  if (it == s_->policies.end()) return std::nullopt;
  return it->second;
}

std::vector<RoutePolicy> MemStore::RoutePoliciesForAccount(std::string_view account_id) {
  std::vector<RoutePolicy> out;
  {
    std::shared_lock lock(s_->mu);
    // Ownership is recorded in policy_owner, so the walk starts there and fetches each policy by
    // name.
    for (const auto& [name, owner] : s_->policy_owner) {
      if (owner != account_id) continue;
      if (auto p = s_->policies.find(name); p != s_->policies.end()) out.push_back(p->second);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const RoutePolicy& a, const RoutePolicy& b) { return a.name < b.name; });
  return out;
}

// Claims a host for one of the workspace's routes, in pending state. The workspace must exist,
// have a plan with custom domains and hold the route, and the host must be free or held by a stale
// claim.
base::Result<Domain> MemStore::AddDomain(std::string_view account_id, std::string_view host_in,
                                         std::string_view route_in) {
  const std::string host = NormalizeName(host_in);
  if (!ValidDomainHost(host)) return base::Fail(kInvalidDomain);
  const std::string route = NormalizeName(route_in);

  std::unique_lock lock(s_->mu);
  const Account* a = s_->FindAccountLocked(account_id);
  if (a == nullptr) return base::Fail(kNotFound);
  if (!PlanByName(s_->SnapshotLocked(*a).plan_name).custom_domains) {
    return base::Fail(kPlanFeature);
  }
  if (!s_->HoldsNameLocked(account_id, route)) return base::Fail(kNotFound);
  if (auto held = s_->domain_by_host.find(host); held != s_->domain_by_host.end()) {
    auto existing = s_->domains.find(held->second);
    // A claim gives way only if it belongs to another workspace, was never moved out of pending
    // and is older than kPendingDomainHold. This stops a host from being blocked forever by
    // someone who does not verify it. A workspace adding its own host again gets kDomainTaken
    // however old the claim is.
    const bool stale = existing != s_->domains.end() && existing->second.account_id != a->id &&
                       existing->second.status == kDomainPending &&
                       s_->Now().Sub(existing->second.created_at) > kPendingDomainHold;
    if (!stale) return base::Fail(kDomainTaken);
    // Both entries must go: emplace does not overwrite, so an old host entry would go on pointing
    // to the erased domain.
    s_->domains.erase(existing);
    s_->domain_by_host.erase(held);
  }
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  Domain d{.id = *id,
           .account_id = a->id,
           .host = host,
           .route = route,
           .status = std::string(kDomainPending),
           .created_at = s_->Now()};
  s_->domain_by_host.emplace(host, d.id);
  // The host index and the domain are added under one lock, because DomainByHost relies on each
  // index entry having its domain.
  s_->domains.emplace(d.id, d);
  return d;
}

std::vector<Domain> MemStore::DomainsForAccount(std::string_view account_id) {
  std::vector<Domain> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [id, d] : s_->domains) {
      if (d.account_id == account_id) out.push_back(d);
    }
  }
  std::sort(out.begin(), out.end(), [](const Domain& a, const Domain& b) {
    // Newest first, with the id as tie-break for domains created at the same time.
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  return out;
}

std::optional<Domain> MemStore::DomainByHost(std::string_view host_in) {
  const std::string host = NormalizeName(host_in);
  std::shared_lock lock(s_->mu);
  auto it = s_->domain_by_host.find(host);
  if (it == s_->domain_by_host.end()) return std::nullopt;
  // at() would throw for an index entry without a domain. AddDomain and DeleteDomain change both
  // maps under the exclusive lock, so readers do not see one without the other.
  return s_->domains.at(it->second);
}

base::Result<void> MemStore::SetDomainStatus(std::string_view account_id,
                                             std::string_view domain_id, std::string_view status) {
  std::unique_lock lock(s_->mu);
  auto it = s_->domains.find(domain_id);
  if (it == s_->domains.end() || it->second.account_id != account_id) {
    return base::Fail(kNotFound);
  }
  Domain& d = it->second;
  d.status = status;
  // Any status other than verified resets the time to zero, so a domain that loses its
  // verification does not keep the old date. Setting verified again moves the date to now.
  d.verified_at = status == kDomainVerified ? s_->Now() : base::Time();
  return {};
}

base::Result<void> MemStore::DeleteDomain(std::string_view account_id, std::string_view domain_id) {
  std::unique_lock lock(s_->mu);
  auto it = s_->domains.find(domain_id);
  if (it == s_->domains.end() || it->second.account_id != account_id) {
    return base::Fail(kNotFound);
  }
  // The index entry goes first because its key is read from the domain that the next statement
  // destroys.
  s_->domain_by_host.erase(it->second.host);
  s_->domains.erase(it);
  return {};
}

std::vector<std::string> MemStore::VerifiedDomainHosts() {
  std::vector<std::string> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [id, d] : s_->domains) {
      if (d.Verified()) out.push_back(d.host);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Appends an event to the workspace's hash chain. Each event stores the hash of the one before it,
// so a later change to an event no longer fits what follows. The caller holds the exclusive lock,
// which keeps two events from getting the same id and predecessor.
void MemStore::State::AddAuditLocked(std::string_view account_id, std::string_view actor,
                                     std::string_view action, std::string_view target,
                                     std::string_view ip, std::string_view detail) {
  auto& chain = audit[std::string(account_id)];
  // Ids start at 1 and follow the last event, not the length of the chain, so they keep rising
  // after old events are dropped.
  AuditEvent e{.id = chain.empty() ? 1 : chain.back().id + 1,
               .account_id = std::string(account_id),
               .at = Now().Truncate(std::chrono::microseconds(1)),
               .actor = AuditFieldText(actor),
               .action = AuditFieldText(action),
               .target = AuditFieldText(target),
               .ip = AuditFieldText(ip),
               .detail = AuditFieldText(detail),
               .prev_hash = chain.empty() ? std::string() : chain.back().event_hash};
  // Computed last, when every other field, including prev_hash, has its final value.
  e.event_hash = AuditEventHash(account_id, e.prev_hash, e);
  chain.push_back(std::move(e));
  if (chain.size() > kAuditRetained) {
    // The hash of the dropped event is kept as the anchor, so the oldest remaining event can still
    // be checked. If the limit were 3, adding event 4 would drop event 1 and keep its hash, which
    // is the prev_hash of event 2. One removal is enough, as each call adds one event.
    audit_anchors.insert_or_assign(std::string(account_id), chain.front().event_hash);
    chain.pop_front();
  }
}

void MemStore::AddAudit(std::string_view account_id, std::string_view actor,
                        std::string_view action, std::string_view target, std::string_view ip,
                        std::string_view detail) {
  std::unique_lock lock(s_->mu);
  s_->AddAuditLocked(account_id, actor, action, target, ip, detail);
}

std::vector<AuditEvent> MemStore::AuditForAccount(std::string_view account_id, int limit,
                                                  int offset) {
  if (limit <= 0 || offset < 0) return {};
  std::shared_lock lock(s_->mu);
  auto it = s_->audit.find(account_id);
  if (it == s_->audit.end()) return {};
  const auto& chain = it->second;
  const auto skip = static_cast<std::size_t>(offset);
  // Also protects the subtraction below, which is unsigned and would wrap around if skip were
  // larger than the size.
  if (skip >= chain.size()) return {};
  // With 10 events, an offset of 8 and a limit of 5, n is min(5, 2) = 2, and the loop returns the
  // two oldest events.
  const std::size_t n = std::min(static_cast<std::size_t>(limit), chain.size() - skip);
  std::vector<AuditEvent> out;
  out.reserve(n);
  // Walks from the back, so the newest event comes first and the offset counts from the newest.
  // The loop stops on the count n, which cannot lead past the oldest event.
  for (auto e = chain.rbegin() + static_cast<std::ptrdiff_t>(skip); out.size() < n; ++e) {
    out.push_back(*e);
  }
  return out;
}

// Returns the hash that the oldest retained event must name as its prev_hash. It is empty until
// the first event has been dropped, which matches the empty prev_hash of a chain's very first
// event.
base::Result<std::string> MemStore::AuditChainAnchor(const base::Context&,
                                                     std::string_view account_id) {
  std::shared_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  auto it = s_->audit_anchors.find(account_id);
  return it == s_->audit_anchors.end() ? std::string() : it->second;
}

}  // namespace zolmer::account
