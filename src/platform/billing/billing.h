#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::platform::billing {

// The state of a subscription, as the billing provider reports it.
using Status = std::string;
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kTrial = "trial";
inline constexpr std::string_view kGrace = "grace";
inline constexpr std::string_view kPastDue = "past_due";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kManualGrant = "manual_grant";

// Whether status is one of the seven values above, exactly (case-sensitive; empty is not valid).
bool ValidStatus(std::string_view status);

// One workspace's subscription to one product. In JSON the fields are written under
// accountId, provider, customerId, subscriptionId, product, plan, status, currentPeriodEnd,
// graceUntil, lastEventId, lastEventAt and updatedAt.
struct Subscription {
  std::string account_id;
  std::string provider;
  std::string customer_id;
  std::string subscription_id;
  entitlements::Product product;
  entitlements::PlanID plan;
  Status status;
  base::Time current_period_end;  // zero when unknown
  base::Time grace_until;         // zero when unknown
  std::string last_event_id;      // the last applied provider event
  base::Time last_event_at;
  base::Time updated_at;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// The JSON object of a subscription, times in RFC 3339 with nanoseconds.
std::string SubscriptionToJson(const Subscription& s);
// Reads that object strictly: exact keys only, an unknown key or a value of the wrong type is an
// error, null leaves a field at its zero value.
base::Result<Subscription> SubscriptionFromJson(std::string_view text);

// A provider event, normalised. The same id always comes with the same payload hash.
struct Event {
  std::string id;
  std::string type;
  std::string payload_hash;
  std::string provider;
  std::string account_id;
  std::string customer_id;
  std::string subscription_id;
  entitlements::Product product;
  entitlements::PlanID plan;
  Status status;
  base::Time occurred_at;
  base::Time current_period_end;  // zero when absent
  base::Time grace_until;         // zero when absent

  friend bool operator==(const Event&, const Event&) = default;
};

// What applying an event did.
struct ApplyResult {
  bool applied = false;               // the event id is now recorded
  bool duplicate = false;             // seen before with the same payload: nothing changed
  bool ignored_out_of_order = false;  // not newer than the last applied event: recorded only
  Subscription subscription;          // the subscription after the call

  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

extern const base::Error kEventPayloadConflict;  // "billing: event id payload conflict"
extern const base::Error kSubscriptionNotFound;  // "billing: account or subscription not found"

// Where subscriptions and applied events live (the stores implement it).
class Repository {
 public:
  virtual ~Repository() = default;
  // Records the event once and moves the subscription when the event is newer than the last one
  // applied; kEventPayloadConflict for a known id with another payload hash.
  virtual base::Result<ApplyResult> ApplyBillingTransition(const base::Context& ctx,
                                                           const Event& event) = 0;
  virtual base::Result<Subscription> BillingSubscription(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view product) = 0;
  // Overwrites the stored subscription with an authoritative one.
  virtual base::Result<void> ReconcileBillingSubscription(const base::Context& ctx,
                                                          const Subscription& s) = 0;
};

// The plan a subscription entitles to at now: its plan while active, on trial or granted by hand;
// during "grace" or "past_due" its plan only strictly before a set grace_until; "free" otherwise.
entitlements::PlanID EffectivePlan(base::Time now, const Subscription& s);

}  // namespace zolmer::platform::billing
