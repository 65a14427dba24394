/*
 * Decides which plan a subscription is worth at a given moment and turns subscriptions into JSON
 * text and back. The writer and the reader share one set of keys: the reader rejects a key it does
 * not know, so a field added to one side must be added to the other. Parsing stops at the first
 * problem and returns an error instead of a partly filled subscription.
 */
#include "platform/billing/billing.h"

#include <array>

#include "base/json.h"
#include "base/quote.h"

namespace zolmer::platform::billing {

const base::Error kEventPayloadConflict = base::Error::New("billing: event id payload conflict");
const base::Error kSubscriptionNotFound =
    base::Error::New("billing: account or subscription not found");

bool ValidStatus(std::string_view status) {
  static constexpr std::array kAll = {kActive,    kTrial,     kGrace,      kPastDue,
                                      kCancelled, kSuspended, kManualGrant};
  for (auto s : kAll) {
    if (status == s) return true;
  }
  return false;
}

entitlements::PlanID EffectivePlan(base::Time now, const Subscription& s) {
  if (s.status == kActive || s.status == kTrial || s.status == kManualGrant) return s.plan;
  if (s.status == kGrace || s.status == kPastDue) {
    // The deadline itself is already too late: with grace_until at 12:00 the plan holds until just
    // before 12:00 and becomes "free" at 12:00. An unset deadline gives no grace at all.
    if (!s.grace_until.IsZero() && now.Before(s.grace_until)) return s.plan;
  }
  return "free";
}

std::string SubscriptionToJson(const Subscription& s) {
  // The ordered object keeps insertion order, so the assignments below fix the order of keys in
  // the text.
  base::OrderedJson j = base::OrderedJson::object();
  j["accountId"] = s.account_id;
  j["provider"] = s.provider;
  j["customerId"] = s.customer_id;
  j["subscriptionId"] = s.subscription_id;
  j["product"] = s.product;
  j["plan"] = s.plan;
  j["status"] = s.status;
  // A zero time is written out as "0001-01-01T00:00:00Z" instead of being left out, and reads back
  // as zero.
  j["currentPeriodEnd"] = base::FormatRFC3339Nano(s.current_period_end);
  j["graceUntil"] = base::FormatRFC3339Nano(s.grace_until);
  j["lastEventId"] = s.last_event_id;
  j["lastEventAt"] = base::FormatRFC3339Nano(s.last_event_at);
  j["updatedAt"] = base::FormatRFC3339Nano(s.updated_at);
  return base::JsonEncode(j);
}

base::Result<Subscription> SubscriptionFromJson(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::JsonNotObject(*parsed, "billing.Subscription"));
  Subscription s;
  struct TextField {
    const char* key;
    std::string Subscription::*field;
  };
  // Maps each JSON key to the member it fills, so one loop handles all text fields; a key must
  // match a row exactly, including case.
  static constexpr TextField kText[] = {
      {"accountId", &Subscription::account_id},
      {"provider", &Subscription::provider},
      {"customerId", &Subscription::customer_id},
      {"subscriptionId", &Subscription::subscription_id},
      {"product", &Subscription::product},
      {"plan", &Subscription::plan},
      {"status", &Subscription::status},
      {"lastEventId", &Subscription::last_event_id},
  };
  struct TimeField {
    const char* key;
    base::Time Subscription::*field;
  };
  static constexpr TimeField kTimes[] = {
      {"currentPeriodEnd", &Subscription::current_period_end},
      {"graceUntil", &Subscription::grace_until},
      {"lastEventAt", &Subscription::last_event_at},
      {"updatedAt", &Subscription::updated_at},
  };
  for (const auto& [key, value] : parsed->items()) {
    auto wrong_type = [&](const char* want) {
      return base::Fail("json: cannot unmarshal " + std::string(value.type_name()) +
                        " into field " + key + " of type " + want);
    };
    bool known = false;
    for (const auto& f : kText) {
      if (key != f.key) continue;
      known = true;
      // The key already counts as known here, so null is accepted and the member keeps its
      // default.
      if (value.is_null()) break;
      if (!value.is_string()) return wrong_type("string");
      s.*f.field = value.get<std::string>();
    }
    for (const auto& f : kTimes) {
      if (key != f.key) continue;
      known = true;
      if (value.is_null()) break;
      if (!value.is_string()) return wrong_type("time");
      // A full timestamp is required: a bare date such as "2025-04-08" fails, and the error is
      // prefixed with the key.
      auto t = base::ParseRFC3339(value.get<std::string>());
      if (!t) return base::Fail(base::Error::Prefix("field " + key, t.error()));
      s.*f.field = *t;
    }
    // Reached only when neither table has the key, so a misspelling such as "accountid" is an
    // error and not a silently empty field.
    if (!known) return base::Fail("json: unknown field " + base::Quote(key));
  }
  return s;
}

}  // namespace zolmer::platform::billing
