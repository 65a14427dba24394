// The billing page, plan changes through the payment provider, and its webhook.
#include "control/pages_billing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "account/errors.h"
#include "account/rules.h"
#include "account/sha256.h"
#include "base/json.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "control/stripe.h"
#include "platform/authorization/authorization.h"

namespace zolmer::control {

namespace {

// The code draws the billing page with its traffic chart, sends plan changes to Stripe, and
// applies the events Stripe posts back. With a provider configured, choosing the paid plan only
// leads to checkout, and the plan itself arrives later through the webhook. The webhook checks the
// signature on the raw body, reads the JSON strictly, turns known event types into one
// BillingEvent and hands it to the store. The Stripe client is created in RegisterBillingRoutes,
// and the handlers take its absence as "no provider".
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a member of an object into out: absent and null leave out as it is; a value of another
// type fails, as a strict decoder would.
bool ReadText(const base::Json& obj, std::string_view key, std::string& out) {
  // An absent or null member counts as success, so callers that need a value must test for empty
  // afterwards, as the webhook does with the event id and the customer.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const base::Json& obj, std::string_view key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The parser keeps non-negative integers as unsigned, so ordinary timestamps take this branch.
  // 9223372036854775808 is one above the signed maximum and fails here instead of turning
  // negative.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  // A number with a fraction part, such as 1.0, is not an integer to the parser and fails too.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// The event's object, when it is one.
const base::Json* EventObject(const base::Json& envelope) {
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) return nullptr;
  auto obj = data->find("object");
  if (obj == data->end() || !obj->is_object()) return nullptr;
  // The pointer leads into the envelope, so it is valid only as long as the parsed document lives
  // unchanged.
  return &*obj;
}

}  // namespace

tmpl::Value ToValue(const MonthUsage& m) {
  return tmpl::Map{
      {"Label", m.Label}, {"Month", m.Month}, {"Bytes", m.Bytes}, {"Pct", m.Pct}, {"Now", m.Now}};
}

std::vector<MonthUsage> UsageHistory(account::Store& store, std::string_view account_id, int count,
                                     base::Time now) {
  std::vector<MonthUsage> out;
  // Leaving early also protects out.back() at the end, which needs at least one entry.
  if (count <= 0) return out;
  const base::CivilTime c = now.Civil();
  // Months are counted as one running number so that stepping back crosses years by plain
  // subtraction. February 2024 is 2024 * 12 + 1 = 24289, and two months earlier is 24287, which
  // splits into year 2023 and month 11, December counted from zero.
  const std::int64_t current = c.year * 12 + (c.month - 1);
  std::int64_t max = 0;
  for (int n = count - 1; n >= 0; --n) {
    const std::int64_t index = current - n;
    // Division in C++ rounds toward zero, so negative numbers are shifted first to round down. For
    // index -1 this gives year -1 and month 11, which keeps the month a valid position in
    // kMonthNames.
    const std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
    const int month = static_cast<int>(index - year * 12);
    MonthUsage m;
    m.Month = fmt::format("{:04d}-{:02d}", year, month + 1);
    m.Label = std::string(kMonthNames[month]);
    m.Bytes = store.UsageForMonth(account_id, m.Month);
    max = std::max(max, m.Bytes);
    out.push_back(std::move(m));
  }
  // With no traffic at all the percentages stay 0 and the division by zero is avoided. Otherwise
  // they round down: 1 byte against a largest month of 3 gives 33. A negative figure counts as 0.
  if (max > 0) {
    for (MonthUsage& m : out) {
      // Computed in a wider type: the product of a large month and 100 overflows 64 bits.
      m.Pct = static_cast<std::int64_t>(static_cast<__int128>(std::max<std::int64_t>(m.Bytes, 0)) *
                                        100 / max);
    }
  }
  // The loop counts down to n = 0, so the last entry is the month of now.
  out.back().Now = true;
  return out;
}

std::string StripeBillingStatus(std::string_view s) {
  if (s == "active") return "active";
  if (s == "trialing") return "trial";
  if (s == "past_due" || s == "unpaid") return "past_due";
  if (s == "paused") return "suspended";
  // Stripe spells it "canceled" while the status used here is "cancelled", so the two must not be
  // mixed up when comparing.
  if (s == "canceled" || s == "incomplete_expired") return "cancelled";
  return "grace";
}

void Server::RegisterBillingRoutes(Routes& routes) {
  // The client exists only when a Stripe configuration was given. The origin can be replaced
  // through the options, which lets calls go somewhere other than the public API.
  if (stripe_) {
    stripe_client_ = std::make_shared<const StripeClient>(
        *stripe_, options_.stripe_api_origin.empty() ? std::string(kStripeAPIOrigin)
                                                     : options_.stripe_api_origin);
  }
  auto page = [this](void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    return [this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    };
  };
  // Looking at the page needs a session only, while the two posts below also ask for step-up.
  routes.Handle("/billing", AllowMethods(Guard(page(&Server::HandleBilling)), {"GET", "HEAD"}));
  routes.Handle("/billing/plan",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleBillingPlan))), {"POST"}));
  routes.Handle("/billing/portal",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleBillingPortal))), {"POST"}));
  // Stripe calls this without a session, so there is no guard. The signature check inside the
  // handler takes its place.
  routes.Handle(
      "/stripe/webhook",
      AllowMethods([this](Response& w, http::Request& r) { HandleStripeWebhook(w, r); }, {"POST"}));
}

void Server::BillingMetric(std::string_view outcome) {
  // Metrics are optional, and callers need not check whether they are switched on.
  if (operations_) operations_->BillingEvent(outcome);
}

void Server::HandleBilling(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "billing");
  tmpl::Value base = ToValue(v);
  tmpl::Map data = base.as_map();
  tmpl::List history;
  for (const MonthUsage& m : UsageHistory(*store_, account.id, 6, Now())) {
    history.push_back(ToValue(m));
  }
  data.Set("HasStripe", stripe_client_ != nullptr);
  data.Set("HasSubscription", !account.stripe_customer.empty());
  // The flag comes from the return address given to checkout and only changes what the page shows.
  // Anyone can type it, so it must not be used to grant a plan.
  data.Set("Upgraded", FormOf(r).Value("upgraded") == "1");
  data.Set("UsageHistory", std::move(history));
  Render(w, r, "billing", data);
}

void Server::HandleBillingPlan(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kBillingManage)) {
    return Error(w, "your role can't change the plan", 403);
  }
  const std::string posted = FormOf(r).Value("plan");
  // The catalog's reading of the posted id ("Pro", " pro" and "pro" are all the pro plan), so
  // that no spelling of a paid plan slips past the provider.
  const std::string plan = account::PlanByName(posted).name;
  // With a provider, the paid plan goes to checkout and an existing customer goes to the portal.
  // What gets past this block is the free plan, or any plan when no provider is configured.
  if (stripe_client_) {
    const std::string origin = "https://" + base_;
    if (plan == account::ProPlan().name) {
      auto url = stripe_client_->CheckoutURL(account.id, account.email, account.stripe_customer,
                                             origin + "/billing?upgraded=1", origin + "/billing");
      if (!url) return Error(w, "could not start checkout: " + url.error().message(), 502);
      return Redirect(w, *url, 303);
    }
    if (!account.stripe_customer.empty()) {
      if (auto url = stripe_client_->PortalURL(account.stripe_customer, origin + "/billing")) {
        return Redirect(w, *url, 303);
      }
    }
    // Only the provider grants a paid plan while one is configured.
    if (plan != account::FreePlan().name) return Redirect(w, "/billing", 303);
  }
  // The audit entry is written only if the store accepted the plan. The user lands on the billing
  // page either way.
  if (store_->SetPlan(account.id, plan)) Audit(account, r, "billing.plan", plan, "");
  Redirect(w, "/billing", 303);
}

void Server::HandleBillingPortal(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kBillingManage)) {
    return Error(w, "your role can't change the plan", 403);
  }
  // The portal needs a customer known to Stripe. An account that never went through checkout is
  // sent back to the billing page instead of getting an error.
  if (stripe_client_ && !account.stripe_customer.empty()) {
    auto url = stripe_client_->PortalURL(account.stripe_customer, "https://" + base_ + "/billing");
    if (!url) return Error(w, "could not open the billing portal", 502);
    return Redirect(w, *url, 303);
  }
  Redirect(w, "/billing", 303);
}

void Server::HandleStripeWebhook(Response& w, http::Request& r) {
  if (!stripe_client_) return Error(w, "404 page not found", 404);
  std::string_view body = BodyOf(r);
  // The signature covers the whole body, so one that is longer than the limit no longer matches
  // after the cut and is rejected below.
  if (body.size() > kStripeMaxBody) body = body.substr(0, kStripeMaxBody);
  // The check must run on the bytes as received and before parsing, since JSON written out again
  // could differ from what was signed.
  if (!VerifyWebhook(body, r.header.Get("Stripe-Signature"),
                     stripe_client_->config().webhook_secret, Now())) {
    BillingMetric("rejected");
    return Error(w, "bad signature", 400);
  }
  auto parsed = base::JsonParse(body);
  std::string id, type;
  std::int64_t created = 0;
  if (!parsed || !parsed->is_object() || !ReadText(*parsed, "id", id) ||
      !ReadText(*parsed, "type", type) || !ReadInt(*parsed, "created", created)) {
    BillingMetric("invalid");
    return Error(w, "bad payload", 400);
  }
  // ReadText lets a missing id pass, so it is caught here. The store needs the id to recognise an
  // event it has seen before.
  if (id.empty()) {
    BillingMetric("invalid");
    return Error(w, "missing event id", 400);
  }
  account::BillingEvent ev;
  ev.id = id;
  ev.type = type;
  ev.payload_hash = account::Sha256Hex(body);
  // An absent, zero or negative time leaves occurred_at at its default instead of recording 1970
  // as the date.
  if (created > 0) ev.occurred_at = base::Time::Unix(created);

  // The result may be null. Each known event type tests it first, while an ignored type never
  // needs the object.
  const base::Json* obj = EventObject(*parsed);
  // The reference is the account id that HandleBillingPlan gave to checkout, and it is required
  // here. Customer and subscription may be absent.
  if (type == "checkout.session.completed") {
    std::string ref;
    if (!obj || !ReadText(*obj, "client_reference_id", ref) ||
        !ReadText(*obj, "customer", ev.customer) ||
        !ReadText(*obj, "subscription", ev.subscription) || ref.empty()) {
      return Error(w, "bad checkout object", 400);
    }
    ev.account_id = ref;
    ev.plan = account::ProPlan().name;
    ev.status = "active";
  } else if (type == "invoice.paid" || type == "invoice.payment_failed") {
    // An invoice event sets no account id, so the customer is required to link it to an account.
    // The plan is left empty, and only the status is set.
    if (!obj || !ReadText(*obj, "customer", ev.customer) ||
        !ReadText(*obj, "subscription", ev.subscription) || ev.customer.empty()) {
      return Error(w, "bad invoice object", 400);
    }
    ev.status = type == "invoice.paid" ? "active" : "past_due";
  } else if (type == "customer.subscription.updated" || type == "customer.subscription.deleted") {
    std::string status;
    std::int64_t period_end = 0;
    if (!obj || !ReadText(*obj, "id", ev.subscription) ||
        !ReadText(*obj, "customer", ev.customer) || !ReadText(*obj, "status", status) ||
        !ReadInt(*obj, "current_period_end", period_end) || ev.customer.empty()) {
      return Error(w, "bad subscription object", 400);
    }
    // A deletion counts as cancelled whatever status the object still carries, and its period end
    // is not taken over.
    if (type == "customer.subscription.deleted") {
      ev.status = "cancelled";
    } else {
      ev.status = StripeBillingStatus(status);
      if (period_end > 0) ev.period_end = base::Time::Unix(period_end);
    }
  } else {
    // Answering 200 matters here: Stripe sends an event again after an error status, and repeating
    // a type that is not handled would achieve nothing.
    BillingMetric("ignored");
    w.WriteHeader(200);
    return;
  }

  auto applied = store_->ApplyBillingEvent(ev);
  if (!applied) {
    // The same id with conflicting content gets its own status and metric, apart from a store
    // failure, which answers 500 so that Stripe delivers the event again.
    if (applied.error().Is(account::kIdempotencyConflict)) {
      BillingMetric("conflict");
      return Error(w, "event id conflict", 409);
    }
    BillingMetric("error");
    return Error(w, "could not apply billing event", 500);
  }
  BillingMetric("applied");
  w.WriteHeader(200);
}

}  // namespace zolmer::control
