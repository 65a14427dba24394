// MemStore: billing subscriptions and events, the usage ledger, entitlement overrides, product
// analytics and the relay's configuration reads.
#include <algorithm>
#include <mutex>
#include <set>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"
#include "base/quote.h"

namespace zolmer::account {

namespace billing = platform::billing;
namespace entitlements = platform::entitlements;

namespace {

// Used when a past-due event brings no grace deadline of its own: seven days, counted from the
// event's time.
constexpr base::Duration kPastDueGrace = std::chrono::hours(24 * 7);

// The workspace an event is for: by account id when it has one, otherwise by payment customer id
// (oldest workspace first), looking at the workspaces' own customer ids and then at the customer
// ids of their subscriptions to the event's product.
Account* EventAccountLocked(MemStore::State& s, const billing::Event& e, std::string_view product) {
  // An account id settles the matter: if it is unknown the result is null, and the customer id is
  // not tried.
  if (!e.account_id.empty()) return s.FindAccountLocked(e.account_id);
  // Workspaces without a payment customer hold an empty customer id, so an empty one here would
  // match them.
  if (e.customer_id.empty()) return nullptr;
  if (const Account* a = s.AccountByCustomerLocked(e.customer_id)) {
    // The customer lookup returns a const pointer, so the workspace is fetched again by id to get
    // one that can be changed.
    return s.FindAccountLocked(a->id);
  }
  Account* best = nullptr;
  for (const auto& [key, sub] : s.subscriptions) {
    if (sub.product != product || sub.customer_id != e.customer_id) continue;
    Account* a = s.FindAccountLocked(sub.account_id);
    if (a == nullptr) continue;
    // Equal creation times are settled by the smaller id, so the choice does not depend on the
    // map's iteration order.
    if (best == nullptr || a->created_at < best->created_at ||
        (a->created_at == best->created_at && a->id < best->id)) {
      best = a;
    }
  }
  return best;
}

}  // namespace

// Applies one event under a single exclusive lock: it finds the workspace, orders the event
// against the last one applied, edits a local copy of the subscription, then stores the copy, the
// event id and an audit entry together. The failing returns come before the first write, so a
// rejected event leaves the store as it was and can be sent again.
base::Result<billing::ApplyResult> MemStore::ApplyBillingTransition(const base::Context&,
                                                                    const billing::Event& in) {
  if (in.id.empty() || in.payload_hash.empty()) return base::Fail(billing::kEventPayloadConflict);
  std::unique_lock lock(s_->mu);
  // A repeated id with the same payload hash is a redelivery and changes nothing; the same id with
  // another hash is refused, since two different events cannot share an id.
  if (auto seen = s_->billing_events.find(in.id); seen != s_->billing_events.end()) {
    if (seen->second != in.payload_hash) return base::Fail(billing::kEventPayloadConflict);
    return billing::ApplyResult{.duplicate = true};
  }
  billing::Event e = in;
  const std::string product = e.product.empty() ? std::string(kTunnelsProduct) : e.product;
  Account* a = EventAccountLocked(*s_, e, product);
  if (a == nullptr) return base::Fail(billing::kSubscriptionNotFound);

  const base::Time now = s_->Now();
  // Must be read before the next line fills in the time, because the ordering step below treats
  // events without a time differently.
  const bool untimed = e.occurred_at.IsZero();
  if (untimed) e.occurred_at = now;
  if (e.provider.empty()) e.provider = "stripe";
  e.product = product;
  const bool tunnels = e.product == kTunnelsProduct;

  const std::string sub_key = JoinKey(a->id, e.product);
  billing::Subscription sub;
  if (auto it = s_->subscriptions.find(sub_key); it != s_->subscriptions.end()) {
    sub = it->second;
  } else {
    // A first event starts from a cancelled free subscription. Its last_event_at is zero, so
    // neither ordering check below applies to it.
    sub = billing::Subscription{.account_id = a->id,
                                .product = e.product,
                                .plan = "free",
                                .status = std::string(billing::kCancelled)};
  }
  // If the last event was applied at T and the clock still reads T or earlier, the new one is
  // placed one tick after T. Without this the check below could drop it as old.
  if (untimed && !sub.last_event_at.IsZero() && !now.After(sub.last_event_at)) {
    // An event without a time of its own counts as newer than the last one applied.
    e.occurred_at = sub.last_event_at + base::Duration(1);
  }
  // Events are ordered by time, then by id compared as text. With the last event "evt_5" at 10:00,
  // "evt_3" at 10:00 is skipped, "evt_7" at 10:00 is applied, and anything from 9:59 is skipped
  // whatever its id.
  if (!sub.last_event_at.IsZero() &&
      (e.occurred_at < sub.last_event_at ||
       (e.occurred_at == sub.last_event_at && e.id <= sub.last_event_id))) {
    // The skipped event's id is recorded too, so sending it again is answered as a duplicate.
    s_->billing_events.emplace(e.id, e.payload_hash);
    return billing::ApplyResult{
        .applied = true, .ignored_out_of_order = true, .subscription = std::move(sub)};
  }

  // Fields the event leaves empty keep their stored values, so an event may carry just what
  // changed.
  if (!e.plan.empty()) sub.plan = e.plan;
  if (sub.plan.empty()) sub.plan = "free";
  if (!e.status.empty()) {
    if (!billing::ValidStatus(e.status)) {
      // Only the local copy has changed so far, so returning here stores nothing, not even the
      // event id.
      return base::Fail("invalid billing status " + base::Quote(e.status));
    }
    sub.status = e.status;
  } else {
    // Without a status the plan decides: "free" gives cancelled, and any other plan, such as
    // "pro", gives active.
    sub.status = sub.plan == "free" ? billing::kCancelled : billing::kActive;
  }
  sub.provider = e.provider;
  // Payment ids on the workspace belong to its tunnels subscription; events of other products
  // keep theirs on their own subscription.
  if (!e.customer_id.empty()) {
    sub.customer_id = e.customer_id;
    if (tunnels) a->stripe_customer = e.customer_id;
  }
  // A cancellation clears the stored subscription id when it brings none; with any other status a
  // missing id leaves the stored one alone.
  if (!e.subscription_id.empty() || sub.status == billing::kCancelled) {
    sub.subscription_id = e.subscription_id;
    if (tunnels) a->stripe_subscription = e.subscription_id;
  }
  if (!e.current_period_end.IsZero()) sub.current_period_end = e.current_period_end;
  // An explicit deadline wins. Otherwise a past-due event that occurred on 1 June gets grace until
  // 8 June, even if it is processed later. For other statuses the earlier deadline stays in the
  // record.
  if (!e.grace_until.IsZero()) {
    sub.grace_until = e.grace_until;
  } else if (sub.status == billing::kPastDue) {
    sub.grace_until = e.occurred_at + kPastDueGrace;
  }
  sub.last_event_id = e.id;
  sub.last_event_at = e.occurred_at;
  sub.updated_at = now;

  // Stored as a copy, because the local one is still needed for the effective plan, the audit
  // entry and the result.
  s_->subscriptions.insert_or_assign(sub_key, sub);
  s_->billing_events.emplace(e.id, e.payload_hash);
  // The subscription keeps the plan it was sold with, while the workspace gets the plan in effect
  // now, which also depends on status and time.
  const std::string effective = billing::EffectivePlan(now, sub);
  if (tunnels) a->plan_name = effective;
  std::string action;
  // Cancellation is tested first, so it is logged as a downgrade whatever the plan. A "pro" plan
  // in effect is logged as an upgrade, also when it was already "pro"; the rest are named after
  // their status.
  if (sub.status == billing::kCancelled) {
    action = "billing.downgrade";
  } else if (effective == "pro") {
    action = "billing.upgrade";
  } else {
    action = "billing." + sub.status;
  }
  s_->AddAuditLocked(a->id, e.provider, action, sub.plan, "", "");
  return billing::ApplyResult{.applied = true, .subscription = std::move(sub)};
}

// Converts the older event form, runs it through ApplyBillingTransition and reduces the outcome to
// a bool, so both entry points share the same duplicate and ordering rules.
base::Result<bool> MemStore::ApplyBillingEvent(const BillingEvent& be) {
  return BillingEventOutcome(ApplyBillingTransition(base::Context(), BillingTransitionOf(be)));
}

// Returns the stored record as it is, without working out the effective plan or filling in a
// default product.
base::Result<billing::Subscription> MemStore::BillingSubscription(const base::Context&,
                                                                  std::string_view account_id,
                                                                  std::string_view product) {
  const std::string key = JoinKey(account_id, product);
  std::shared_lock lock(s_->mu);
  auto it = s_->subscriptions.find(key);
  if (it == s_->subscriptions.end()) return base::Fail(billing::kSubscriptionNotFound);
  return it->second;
}

// Replaces the whole subscription with the given one, without the duplicate and ordering checks
// that events go through. The last event's id and time are replaced as well, so later events are
// ordered against the values passed in here.
base::Result<void> MemStore::ReconcileBillingSubscription(const base::Context&,
                                                          const billing::Subscription& in) {
  std::unique_lock lock(s_->mu);
  Account* a = s_->FindAccountLocked(in.account_id);
  if (a == nullptr) return base::Fail(billing::kSubscriptionNotFound);
  if (in.product.empty() || !billing::ValidStatus(in.status)) {
    return base::Fail("invalid subscription");
  }
  billing::Subscription sub = in;
  sub.updated_at = s_->Now();
  s_->subscriptions.insert_or_assign(JoinKey(sub.account_id, sub.product), sub);
  // The workspace mirrors its tunnels subscription, so the plan and both payment ids are
  // overwritten together, and an empty id clears the old one.
  if (sub.product == kTunnelsProduct) {
    a->plan_name = billing::EffectivePlan(s_->Now(), sub);
    a->stripe_customer = sub.customer_id;
    a->stripe_subscription = sub.subscription_id;
  }
  s_->AddAuditLocked(a->id, "billing-reconcile", "billing.reconcile", sub.product, "",
                     "provider=" + sub.provider + " status=" + sub.status);
  return {};
}

// Writes a ledger entry and adds its quantity to the monthly counter under one lock. The source id
// makes it repeatable: sending 100 bytes twice under one source leaves the counter at 100.
base::Result<void> MemStore::RecordUsage(const UsageRecord& r) {
  if (r.source_id.empty() || r.quantity < 0) return base::Fail(kNotFound);
  // The month comes from when the usage occurred, so a record that arrives late still counts in
  // its own month.
  const std::string counter = UsageKey(r.account_id, MonthOf(r.occurred_at));
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(r.account_id) == nullptr) return base::Fail(kNotFound);
  // An identical record is accepted again without being added; a different record under a used
  // source id is a conflict.
  if (auto it = s_->usage_sources.find(r.source_id); it != s_->usage_sources.end()) {
    if (it->second == r) return {};
    return base::Fail(kIdempotencyConflict);
  }
  s_->usage_sources.emplace(r.source_id, r);
  // A missing counter is created at zero, and the addition stops at the type's limit instead of
  // wrapping round.
  std::int64_t& total = s_->usage[counter];
  total = SaturatingAdd(total, r.quantity);
  return {};
}

// Rebuilds the monthly counter from the ledger: the matching entries are summed and the sum
// replaces the stored value. With no matching entries the counter becomes zero.
base::Result<std::int64_t> MemStore::ReconcileUsage(std::string_view account_id,
                                                    std::string_view product,
                                                    std::string_view metric,
                                                    std::string_view month) {
  std::unique_lock lock(s_->mu);
  std::int64_t sum = 0;
  for (const auto& [source, r] : s_->usage_sources) {
    if (r.account_id == account_id && r.product == product && r.metric == metric &&
        MonthOf(r.occurred_at) == month) {
      sum = SaturatingAdd(sum, r.quantity);
    }
  }
  s_->usage.insert_or_assign(UsageKey(account_id, month), sum);
  return sum;
}

base::Result<void> MemStore::PutEntitlementOverride(const base::Context&,
                                                    const entitlements::Override& o) {
  if (!entitlements::ValidOverride(o)) return base::Fail(entitlements::kInvalidOverride);
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(o.account_id) == nullptr) return base::Fail(kNotFound);
  // The key is workspace, product and name, so a second override for the same three replaces the
  // first.
  s_->overrides.insert_or_assign(JoinKey(o.account_id, o.product, o.name), o);
  return {};
}

base::Result<std::vector<entitlements::Override>> MemStore::EntitlementOverrides(
    const base::Context&, std::string_view account_id, std::string_view product, base::Time now) {
  std::vector<entitlements::Override> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [key, o] : s_->overrides) {
      // A zero expiry means the override does not end. One that expires exactly at now is already
      // left out.
      if (o.account_id == account_id && o.product == product &&
          (o.expires_at.IsZero() || o.expires_at.After(now))) {
        out.push_back(o);
      }
    }
  }
  // The entries are copies, so sorting can run after the lock is released. It gives callers an
  // order that does not depend on the map.
  std::sort(out.begin(), out.end(),
            [](const entitlements::Override& a, const entitlements::Override& b) {
              return a.name < b.name;
            });
  return out;
}

base::Result<ProductAnalyticsSnapshot> MemStore::ProductAnalytics(const base::Context&,
                                                                  base::Time now) {
  using std::chrono::hours;
  ProductAnalyticsSnapshot out;
  // The views point into ledger records, so the shared lock must be held for as long as they are
  // read. Sets count a workspace once however many records it has.
  std::set<std::string_view> active[3];
  const base::Duration windows[3] = {hours(24), hours(24 * 7), hours(24 * 30)};
  std::shared_lock lock(s_->mu);
  for (const auto& [id, a] : s_->accounts) {
    ++out.accounts;
    if (!a.email_verified_at.IsZero()) ++out.verified;
    if (!a.activated_at.IsZero()) ++out.activated;
  }
  for (const auto& [source, r] : s_->usage_sources) {
    if (r.product != kTunnelsProduct) continue;
    const base::Duration age = now.Sub(r.occurred_at);
    // A record dated after now has a negative age and would otherwise pass all three window tests.
    if (age < base::Duration::zero()) continue;
    for (int i = 0; i < 3; ++i) {
      // The windows overlap: usage three days old counts for 7 and 30 days but not for 1, and an
      // age of exactly 24 hours still counts for the first.
      if (age <= windows[i]) active[i].insert(r.account_id);
    }
  }
  out.active_1d = static_cast<std::int64_t>(active[0].size());
  out.active_7d = static_cast<std::int64_t>(active[1].size());
  out.active_30d = static_cast<std::int64_t>(active[2].size());
  for (const auto& [key, sub] : s_->subscriptions) {
    // The plan is worked out for the caller's now, so a lapsed subscription is not counted on the
    // strength of its stored plan.
    if (sub.product == kTunnelsProduct && billing::EffectivePlan(now, sub) != "free") ++out.paid;
  }
  return out;
}

// Reads the workspace and its usage under one lock, so the relay decides on values from the same
// moment. A month without a counter reads as zero bytes.
base::Result<AccountGate> MemStore::RelayAccountGate(std::string_view account_id,
                                                     std::string_view month) {
  const std::string counter = UsageKey(account_id, month);
  std::shared_lock lock(s_->mu);
  const Account* a = s_->FindAccountLocked(account_id);
  if (a == nullptr) return base::Fail(kNotFound);
  auto used = s_->usage.find(counter);
  return AccountGate{.account = s_->SnapshotLocked(*a),
                     .bytes_used = used == s_->usage.end() ? 0 : used->second};
}

base::Result<std::optional<Domain>> MemStore::RelayDomain(std::string_view host_in) {
  const std::string host = NormalizeName(host_in);
  std::shared_lock lock(s_->mu);
  auto id = s_->domain_by_host.find(host);
  // An unknown host is a normal answer, an empty optional, and not an error.
  if (id == s_->domain_by_host.end()) return std::optional<Domain>();
  const Domain& d = s_->domains.at(id->second);
  // A domain routes only to a name its workspace still holds, never to a later holder's.
  if (!s_->HoldsNameLocked(d.account_id, d.route)) return std::optional<Domain>();
  return std::optional<Domain>(d);
}

// Needs both the policy and its recorded owner; if either is missing the relay gets an empty
// optional, as it does for an unknown name.
base::Result<std::optional<RoutePolicy>> MemStore::RelayRoutePolicy(std::string_view name_in) {
  const std::string name = NormalizeName(name_in);
  std::shared_lock lock(s_->mu);
  auto owner = s_->policy_owner.find(name);
  auto p = s_->policies.find(name);
  // A policy applies only while its workspace holds the name.
  if (owner == s_->policy_owner.end() || p == s_->policies.end() ||
      !s_->HoldsNameLocked(owner->second, name)) {
    return std::optional<RoutePolicy>();
  }
  return std::optional<RoutePolicy>(p->second);
}

}  // namespace zolmer::account
