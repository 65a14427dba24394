// The billing page, plan changes with and without the payment provider (a local stand-in for
// its API), and the provider's webhook signed here with OpenSSL's HMAC.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include "account/rules.h"
#include "base/encoding.h"
#include "control/pages_billing.h"
#include "control/testing.h"
#include "http/form.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::control {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;
using testing::Browser;
using testing::Console;
using testing::kPassword;
using testing::Reply;
// WithProvider gives this to the server and SignatureNow signs with it by default. The two have to
// agree, or the webhook tests that expect success would get a bad signature.
constexpr const char* kWebhookSecret = "whsec_for_tests";

using testing::Shows;

// Computes the hex HMAC-SHA256 of the time, a dot and the body, which is what the webhook checks.
// For t "100" and body "{}" the signed text is "100.{}", so changing either part changes the
// result.
std::string Sign(std::string_view secret, std::string_view t, std::string_view body) {
  const std::string msg = std::string(t) + "." + std::string(body);
  // Large enough for any digest OpenSSL offers; HMAC sets len to the bytes really written, 32 for
  // SHA-256, and only those are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Returns a whole header line. The time is read once and used both in the t field and in the
// signed text, since two readings could differ and spoil the signature. Passing another secret
// gives a well-formed signature that does not match.
std::string SignatureNow(std::string_view body, std::string_view secret = kWebhookSecret) {
  const std::string t = std::to_string(base::Now().Unix());
  return "Stripe-Signature: t=" + t + ",v1=" + Sign(secret, t, body);
}

// The payment provider's API, answering what the test sets.
class StandIn {
 public:
  // The answers are read under the mutex because the peer may serve a request while the test is
  // replacing one. A target other than the checkout path gets the portal answer, so an unexpected
  // call does not fail here; tests check the target in Requests().
  StandIn()
      : peer_([this](const PeerRequest& r) {
          std::lock_guard lock(mu_);
          if (r.target == "/v1/checkout/sessions") return checkout_;
          return portal_;
        }) {}
  // Holds for later checkout requests until it is replaced again; the portal's answer is not
  // affected.
  void Checkout(PeerResponse r) {
    std::lock_guard lock(mu_);
    checkout_ = std::move(r);
  }
  void Portal(PeerResponse r) {
    std::lock_guard lock(mu_);
    portal_ = std::move(r);
  }
  std::vector<PeerRequest> Requests() const { return peer_.Requests(); }
  std::string Origin() const { return peer_.URL(""); }

  static PeerResponse URL(std::string url) {
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = R"({"url":")" + url + "\"}"};
  }

 private:
  std::mutex mu_;
  PeerResponse checkout_ = URL("https://checkout.example/c/1");
  PeerResponse portal_ = URL("https://portal.example/p/1");
  // Must stay the last member. Members are built in this order and destroyed in reverse, so the
  // mutex and both answers exist before the peer can call the handler and are still there while it
  // shuts down.
  HttpPeer peer_;
};

// Default options plus a provider whose API calls go to the local peer. Only the peer's address is
// copied, so the StandIn has to outlive the Console; the tests declare it first for that reason.
ServerOptions WithProvider(const StandIn& s, std::string webhook_secret = kWebhookSecret) {
  ServerOptions o = Console::DefaultOptions();
  o.stripe = StripeConfig{"sk_test_key", "price_pro", std::move(webhook_secret)};
  o.stripe_api_origin = s.Origin();
  return o;
}

// A signed-in browser of a member with the role in the owner's workspace.
Browser AsRole(Console& c, const account::Account& owner, const std::string& email,
               const std::string& role) {
  // An address can be invited once per test here: value() throws if the store refuses the member,
  // which ends the test at the real cause instead of at a failed sign-in later.
  auto m = c.store->AddMember(owner.id, email, role).value();
  EXPECT_TRUE(c.store->AcceptInvite(m.invite_token, "member password 1").has_value());
  auto identity = c.store->IdentityByEmail(email).value();
  (void)c.store->SetEmailVerified(identity.id, base::Now());
  return c.SignedIn(email, "member password 1");
}

// Keeps the store's order, newest first, so index 0 is the latest change. It looks at the newest
// 100 entries of the workspace, which is far more than these tests write.
std::vector<account::AuditEvent> Audits(Console& c, const account::Account& a,
                                        std::string_view action) {
  std::vector<account::AuditEvent> out;
  for (auto& e : c.store->AuditForAccount(a.id, 100, 0)) {
    if (e.action == action) out.push_back(e);
  }
  return out;
}

TEST(BillingPageTest, SixMonthsOldestFirst) {
  Console c;
  const account::Account a = c.AddWorkspace("bill@example.test", "bill", kPassword);
  // The six months up to this one.
  const base::CivilTime now = base::Now().Civil();
  std::vector<std::string> months;
  for (int n = 5; n >= 0; --n) {
    // Counts months from year 0, so that going back over a new year is plain subtraction. For
    // January 2026, 2026 * 12 + 0 is 24312; two months earlier is 24310, which divides into 2025
    // with remainder 10, giving "2025-11".
    std::int64_t index = now.year * 12 + (now.month - 1) - n;
    months.push_back(fmt::format("{:04d}-{:02d}", index / 12, index % 12 + 1));
  }
  // Each column is a percentage of the busiest month in the window. With 400 as the peak, 100
  // gives 25 and 201 gives 50.25, shown as 50; the months without usage give 0. Had the old month
  // below been counted, its million would have pushed these shares down to 0.
  ASSERT_TRUE(c.store->AddUsage(a.id, months[0], 100).has_value());
  ASSERT_TRUE(c.store->AddUsage(a.id, months[3], 400).has_value());
  ASSERT_TRUE(c.store->AddUsage(a.id, months[5], 201).has_value());
  // A month before the window is not shown.
  ASSERT_TRUE(c.store->AddUsage(a.id, "2001-01", 1'000'000).has_value());

  auto history = UsageHistory(*c.store, a.id, 6, base::Now());
  ASSERT_EQ(history.size(), 6u);
  const std::int64_t pct[] = {25, 0, 0, 100, 0, 50};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(history[i].Month, months[i]);
    EXPECT_EQ(history[i].Pct, pct[i]) << months[i];
    // Only the last column is the current month.
    EXPECT_EQ(history[i].Now, i == 5);
  }
  static const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_EQ(history[5].Label, kNames[now.month - 1]);

  Browser b = c.SignedIn("bill@example.test", kPassword);
  Reply page = b.Get("/billing");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Shows(page, "Bandwidth · last 6 months"));
  // Holds the position of the previous column in the page. Each column has to be found after it,
  // which proves the order on the page and not just in the data.
  std::size_t last = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string col = fmt::format("data-month=\"{}\" data-pct=\"{}\"", months[i], pct[i]);
    const auto at = page.body.find(col);
    ASSERT_NE(at, std::string::npos) << col;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_TRUE(Shows(page, "class=\"col now\" data-month=\"" + months[5] + "\""));
  EXPECT_FALSE(Shows(page, "Welcome to Pro"));
  // The banner depends only on the query being exactly "1"; the workspace is still on the free
  // plan here.
  EXPECT_TRUE(Shows(b.Get("/billing?upgraded=1"), "Welcome to Pro 🎉"));
  EXPECT_FALSE(Shows(b.Get("/billing?upgraded=true"), "Welcome to Pro"));
  // No provider: the upgrade button names no price and the portal button is absent.
  EXPECT_TRUE(Shows(page, ">Upgrade to Pro</button>"));
  EXPECT_FALSE(Shows(page, "Downgrade to Free"));
  EXPECT_FALSE(Shows(page, "Manage billing"));

  // A workspace without traffic: six empty columns, the current month last and marked.
  const account::Account quiet = c.store->CreateAccount("q@example.test", "quiet", "free").value();
  // With no usage the peak is 0, so this also covers the case where a percentage could not be had
  // by dividing by it.
  auto empty = UsageHistory(*c.store, quiet.id, 6, base::Now());
  ASSERT_EQ(empty.size(), 6u);
  for (const auto& m : empty) EXPECT_EQ(m.Pct, 0);
  EXPECT_TRUE(empty.back().Now);
  EXPECT_EQ(empty.back().Month, months[5]);
  // Across a year's end.
  auto jan = UsageHistory(*c.store, quiet.id, 3, base::Time::Unix(1'767'225'600));  // 2026-01-01
  ASSERT_EQ(jan.size(), 3u);
  // Counting back from the first second of 2026, three months start in November of the year
  // before.
  EXPECT_EQ(jan[0].Month, "2025-11");
  EXPECT_EQ(jan[0].Label, "Nov");
  EXPECT_EQ(jan[2].Month, "2026-01");
}

// With no provider configured there is nobody to pay, so the owner's post changes the plan in the
// store at once and leaves one audit entry naming the new plan.
TEST(BillingPlanTest, WithoutAProviderThePlanChangesAtOnce) {
  Console c;
  const account::Account a = c.AddWorkspace("own@example.test", "direct", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  Reply r = b.Post("/billing/plan", {{"plan", "pro"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/billing");
  EXPECT_EQ(c.store->AccountByID(a.id)->plan_name, "pro");
  auto audits = Audits(c, a, "billing.plan");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, "pro");
  EXPECT_EQ(audits[0].detail, "");
  EXPECT_TRUE(Shows(b.Get("/billing"), "Downgrade to Free"));

  // An id outside the catalog is the free plan.
  r = b.Post("/billing/plan", {{"plan", "platinum"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(c.store->AccountByID(a.id)->plan_name, "free");
  audits = Audits(c, a, "billing.plan");
  // The unknown id is still a recorded change, and the entry names the plan really set, "free",
  // not the "platinum" that was asked for.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].target, "free");

  // Neither an administrator nor a member holds billing.manage; the portal is refused alike.
  for (const char* role : {"admin", "member"}) {
    // The address is built from the role, so the two invitations do not collide in the one
    // workspace.
    Browser m = AsRole(c, a, std::string(role) + "@example.test", role);
    for (const char* path : {"/billing/plan", "/billing/portal"}) {
      // Both paths get the same form, so one loop covers them. The role is checked first in both:
      // the portal refuses with 403 even though no provider exists, where the owner is merely sent
      // back.
      Reply refused = m.Post(path, {{"plan", "pro"}});
      EXPECT_EQ(refused.status, 403) << role << " " << path;
      EXPECT_EQ(refused.body, "your role can't change the plan\n") << role << " " << path;
    }
  }
  EXPECT_EQ(c.store->AccountByID(a.id)->plan_name, "free");
  // Without a provider the portal only sends the owner back.
  r = b.Post("/billing/portal", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/billing");
}

// Every spelling of the paid plan goes to the provider's checkout and grants nothing by itself.
TEST(BillingPlanTest, WithAProviderThePaidPlanIsSoldOnlyThroughCheckout) {
  StandIn stripe;
  Console c(WithProvider(stripe));
  const account::Account a = c.AddWorkspace("own@example.test", "paying", kPassword);
  Browser b = c.SignedIn("own@example.test", kPassword);
  Reply page = b.Get("/billing");
  EXPECT_TRUE(Shows(page, "Upgrade to Pro — $12/mo"));

  int calls = 0;
  // These differ from the plan id only in case and outer spaces. Each has to be recognized as the
  // paid plan, since a spelling that slipped past the check could be granted without payment.
  for (const char* plan : {"pro", "Pro", " pro", "PRO\t"}) {
    Reply r = b.Post("/billing/plan", {{"plan", plan}});
    EXPECT_EQ(r.status, 303) << plan;
    EXPECT_EQ(r.Header("Location"), "https://checkout.example/c/1") << plan;
    ++calls;
    // Going to checkout changes nothing yet; the plan moves only when the webhook reports a
    // completed checkout.
    EXPECT_EQ(c.store->AccountByID(a.id)->plan_name, "free") << plan;
  }
  EXPECT_TRUE(Audits(c, a, "billing.plan").empty());
  auto requests = stripe.Requests();
  // One provider request per post shows that no spelling took another route.
  ASSERT_EQ(static_cast<int>(requests.size()), calls);
  const http::Values form = http::ParseQuery(requests.back().body).values;
  EXPECT_EQ(requests.back().target, "/v1/checkout/sessions");
  EXPECT_EQ(form.Get("success_url"), "https://zolmer.test/billing?upgraded=1");
  EXPECT_EQ(form.Get("cancel_url"), "https://zolmer.test/billing");
  // The checkout carries the account id, and the completed checkout's webhook hands it back in the
  // same field. That is how the payment finds its workspace.
  EXPECT_EQ(form.Get("client_reference_id"), a.id);
  // The workspace has no customer id yet, so the checkout is given the owner's address instead.
  EXPECT_EQ(form.Get("customer_email"), "own@example.test");
  EXPECT_FALSE(form.Has("customer"));

  // The provider's refusal and a proxy's HTML page are shown as the checkout's failure.
  stripe.Checkout({.status = 400,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = R"({"error":{"message":"No such price"}})"});
  Reply refused = b.Post("/billing/plan", {{"plan", "pro"}});
  EXPECT_EQ(refused.status, 502);
  // A JSON error from the provider has its message passed on to the owner.
  EXPECT_EQ(refused.body, "could not start checkout: stripe: No such price\n");
  stripe.Checkout({.status = 502,
                   .headers = {{"Content-Type", "text/html"}},
                   .body = "<html>Bad Gateway</html>"});
  refused = b.Post("/billing/plan", {{"plan", "Pro"}});
  EXPECT_EQ(refused.status, 502);
  // A body that is not JSON is reported by its status alone, so none of the HTML reaches the
  // reply.
  EXPECT_EQ(refused.body, "could not start checkout: stripe: bad response (502)\n");
  EXPECT_EQ(c.store->AccountByID(a.id)->plan_name, "free");

  // The free plan for a workspace that is no provider customer changes directly.
  Reply free = b.Post("/billing/plan", {{"plan", "free"}});
  EXPECT_EQ(free.status, 303);
  EXPECT_EQ(free.Header("Location"), "/billing");
  // Exactly one entry, from the switch to free just above: neither the four checkouts nor the two
  // failures recorded a plan change.
  ASSERT_EQ(Audits(c, a, "billing.plan").size(), 1u);
  // The portal needs a customer: without one the owner is sent back.
  Reply portal = b.Post("/billing/portal", {});
  EXPECT_EQ(portal.Header("Location"), "/billing");
}

TEST(BillingPlanTest, ACustomerChangesThroughThePortal) {
  StandIn stripe;
  Console c(WithProvider(stripe));
  const account::Account a = c.AddWorkspace("own@example.test", "customer", kPassword);
  // The checkout's webhook makes the workspace a provider customer on the pro plan.
  const std::string body = fmt::format(
      R"({{"id":"evt_c","type":"checkout.session.completed","created":{},"data":{{"object":{{"client_reference_id":"{}","customer":"cus_42","subscription":"sub_42"}}}}}})",
      base::Now().Unix(), a.id);
  // This browser is not signed in; the signature on the body is what makes the server accept the
  // event.
  Browser hook = c.NewBrowser();
  Reply applied = hook.Send("POST", "/stripe/webhook",
                            {SignatureNow(body), "Content-Type: application/json"}, body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The rest of the test depends on this customer id and plan, so it stops here if the webhook did
  // not set them.
  ASSERT_EQ(c.store->AccountByID(a.id)->stripe_customer, "cus_42");
  ASSERT_EQ(c.store->AccountByID(a.id)->plan_name, "pro");

  Browser b = c.SignedIn("own@example.test", kPassword);
  EXPECT_TRUE(Shows(b.Get("/billing"), "Manage billing →"));
  Reply portal = b.Post("/billing/portal", {});
  EXPECT_EQ(portal.status, 303);
  EXPECT_EQ(portal.Header("Location"), "https://portal.example/p/1");
  // Copied on purpose: Requests() returns a temporary vector, and a reference into it would dangle
  // after this statement.
  const PeerRequest sent = stripe.Requests().back();
  EXPECT_EQ(sent.target, "/v1/billing_portal/sessions");
  const http::Values form = http::ParseQuery(sent.body).values;
  EXPECT_EQ(form.Get("customer"), "cus_42");
  EXPECT_EQ(form.Get("return_url"), "https://zolmer.test/billing");

  // Downgrading goes through the portal too.
  Reply down = b.Post("/billing/plan", {{"plan", "free"}});
  // The portal answers with the same address as before, so the redirect shows that the downgrade
  // was handed to the provider instead of being made here.
  EXPECT_EQ(down.Header("Location"), "https://portal.example/p/1");
  // Checkout of a customer names the customer, not the address.
  (void)b.Post("/billing/plan", {{"plan", "pro"}});
  const http::Values checkout = http::ParseQuery(stripe.Requests().back().body).values;
  EXPECT_EQ(checkout.Get("customer"), "cus_42");
  EXPECT_FALSE(checkout.Has("customer_email"));

  // A portal that cannot be opened: the portal route says so, the plan change goes direct.
  stripe.Portal({.status = 500, .body = "oops"});
  Reply failed = b.Post("/billing/portal", {});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "could not open the billing portal\n");
  Reply direct = b.Post("/billing/plan", {{"plan", "free"}});
  EXPECT_EQ(direct.Header("Location"), "/billing");
  auto audits = Audits(c, a, "billing.plan");
  // One entry, from the direct change just above. The plan set by the webhook and the downgrade
  // sent to the portal were not recorded under this action.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, "free");
}

// Collects the billing outcomes the server reports so that a test can compare them with its
// replies. The mutex is there because the server may report from a different thread than the one
// that calls Take.
class CountingMetrics : public OperationalMetrics {
 public:
  void BillingEvent(std::string_view outcome) override {
    std::lock_guard lock(mu_);
    outcomes_.emplace_back(outcome);
  }
  void NotificationDelivery(std::string_view, std::string_view) override {}
  // Returns what was reported since the last call and leaves the list empty, so each request can
  // be checked by itself.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(outcomes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

TEST(StripeWebhookTest, Events) {
  StandIn stripe;
  auto metrics = std::make_shared<CountingMetrics>();
  // The callback attaches the metrics while the Console sets up its server. The test keeps its own
  // shared pointer to the same object and reads the outcomes through it.
  Console c(WithProvider(stripe), [&](Server& s) { s.WithOperationalMetrics(metrics); });
  const account::Account a = c.AddWorkspace("own@example.test", "hooks", kPassword);
  Browser hook = c.NewBrowser();
  // Signs at the moment of sending, so the signature is fresh even though the created times inside
  // the events are fixed numbers.
  auto send = [&](const std::string& body) {
    return hook.Send("POST", "/stripe/webhook", {SignatureNow(body)}, body);
  };
  // Each event a second after the one before, so that the store applies them in this order.
  std::int64_t created = 1'800'000'000;
  // Doubled braces stand for single ones in the format string. The counter goes up before use, so
  // the checkout gets 1'800'000'001 and the next event 1'800'000'002.
  auto event = [&](std::string id, std::string type, std::string object) {
    return fmt::format(R"({{"id":"{}","type":"{}","created":{},"data":{{"object":{}}}}})", id, type,
                       ++created, object);
  };
  const std::string checkout = event(
      "evt_1", "checkout.session.completed",
      R"({"client_reference_id":")" + a.id + R"(","customer":"cus_1","subscription":"sub_1"})");

  // The rows run in order against one store, and the first makes cus_1 known to the later ones.
  // They are also built in order, as a braced list is evaluated left to right, so created times
  // rise down the table. The same bytes sent twice are accepted again, but one extra space under
  // the same id is a conflict. Both evt_3 rows have different bodies and still get 400, so a
  // refused object does not turn its id into a conflict.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
    std::string outcome;  // "" when none is reported
  } cases[] = {
      {"checkout", checkout, 200, "", "applied"},
      {"duplicate", checkout, 200, "", "applied"},
      {"conflict", checkout + " ", 409, "event id conflict\n", "conflict"},
      {"not json", "{nope", 400, "bad payload\n", "invalid"},
      {"wrong id type", R"({"id":7,"type":"invoice.paid"})", 400, "bad payload\n", "invalid"},
      {"no id", R"({"type":"invoice.paid","data":{"object":{"customer":"cus_1"}}})", 400,
       "missing event id\n", "invalid"},
      {"checkout without reference",
       event("evt_2", "checkout.session.completed", R"({"customer":"cus_1"})"), 400,
       "bad checkout object\n", ""},
      {"invoice without object", R"({"id":"evt_3","type":"invoice.paid"})", 400,
       "bad invoice object\n", ""},
      {"invoice of wrong types", event("evt_3", "invoice.paid", R"({"customer":5})"), 400,
       "bad invoice object\n", ""},
      {"subscription without customer",
       event("evt_4", "customer.subscription.updated", R"({"id":"sub_1","status":"active"})"), 400,
       "bad subscription object\n", ""},
      {"unknown type", event("evt_5", "charge.refunded", R"({"id":"ch_1"})"), 200, "", "ignored"},
      {"unknown customer", event("evt_6", "invoice.paid", R"({"customer":"cus_nobody"})"), 500,
       "could not apply billing event\n", "error"},
      {"payment failed",
       event("evt_7", "invoice.payment_failed", R"({"customer":"cus_1","subscription":"sub_1"})"),
       200, "", "applied"},
      {"odd status",
       event(
           "evt_8", "customer.subscription.updated",
           R"({"id":"sub_1","customer":"cus_1","status":"weird","current_period_end":1900000000})"),
       200, "", "applied"},
  };
  for (const auto& k : cases) {
    Reply r = send(k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.body, k.text) << k.name;
    // Taken for each row, also when none is expected, so that a stray outcome is blamed on the row
    // that caused it.
    auto got = metrics->Take();
    if (k.outcome.empty()) {
      EXPECT_TRUE(got.empty()) << k.name;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{k.outcome}) << k.name;
    }
    // Checked after both rows, so the repeated event must leave the subscription exactly as the
    // first one did.
    if (k.name == "duplicate" || k.name == "checkout") {
      auto sub = c.store->BillingSubscription(base::Context(), a.id, "tunnels");
      ASSERT_TRUE(sub.has_value()) << k.name;
      EXPECT_EQ(sub->status, "active");
      EXPECT_EQ(sub->customer_id, "cus_1");
      EXPECT_EQ(sub->last_event_id, "evt_1");
    }
    if (k.name == "payment failed") {
      EXPECT_EQ(c.store->BillingSubscription(base::Context(), a.id, "tunnels")->status, "past_due");
    }
  }
  auto sub = c.store->BillingSubscription(base::Context(), a.id, "tunnels").value();
  // The last row sent the status "weird", which the server does not know. It becomes "grace",
  // while the period end is still taken from that event.
  EXPECT_EQ(sub.status, "grace");
  EXPECT_EQ(sub.current_period_end, base::Time::Unix(1'900'000'000));
  EXPECT_EQ(sub.plan, "pro");  // the events after the checkout keep its plan

  // Deleted: cancelled.
  Reply del = send(event("evt_9", "customer.subscription.deleted",
                         R"({"id":"sub_1","customer":"cus_1","status":"active"})"));
  EXPECT_EQ(del.status, 200) << del.body;
  // The event's object still says "active", so the cancellation comes from the event type and not
  // from the status field.
  EXPECT_EQ(c.store->BillingSubscription(base::Context(), a.id, "tunnels")->status, "cancelled");
}

TEST(StripeWebhookTest, Signatures) {
  StandIn stripe;
  auto metrics = std::make_shared<CountingMetrics>();
  Console c(WithProvider(stripe), [&](Server& s) { s.WithOperationalMetrics(metrics); });
  Browser hook = c.NewBrowser();
  // The type is one the server does not act on, so a good signature gives 200 and "ignored"
  // without touching any billing record. What remains under test is the signature check alone.
  const std::string body = R"({"id":"evt_s","type":"ping"})";
  const std::string now = std::to_string(base::Now().Unix());
  // The signature made with this time is correct for its text, so its age of 400 seconds is the
  // only reason for refusal.
  const std::string old = std::to_string(base::Now().Unix() - 400);
  // The rows are a good signature, no header at all, another secret, an old time, and a current
  // signature made over a different body.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{SignatureNow(body)}, 200},
      {{}, 400},
      {{SignatureNow(body, "another secret")}, 400},
      {{"Stripe-Signature: t=" + old + ",v1=" + Sign(kWebhookSecret, old, body)}, 400},
      {{"Stripe-Signature: t=" + now + ",v1=" + Sign(kWebhookSecret, now, "{}")}, 400},
  };
  for (const auto& k : cases) {
    Reply r = hook.Send("POST", "/stripe/webhook", k.headers, body);
    EXPECT_EQ(r.status, k.status) << (k.headers.empty() ? "" : k.headers[0]);
    // The reply text is the same for each refusal, so the sender cannot tell a wrong secret from
    // an old time; the metrics report "rejected" alike.
    if (k.status == 400) {
      EXPECT_EQ(r.body, "bad signature\n");
      EXPECT_EQ(metrics->Take(), std::vector<std::string>{"rejected"});
    } else {
      EXPECT_EQ(metrics->Take(), std::vector<std::string>{"ignored"});
    }
  }
  // More than 1 MiB is cut before the check, so a signature over the whole body fails.
  const std::string big =
      R"({"id":"evt_big","type":"ping","pad":")" + std::string((1 << 20) + 10, 'x') + "\"}";
  // At 1'048'586 filler bytes plus the JSON around them, this body lies above the handler's cut
  // but under the 2 MiB limit, so it does reach the signature check.
  Reply cut = hook.Send("POST", "/stripe/webhook", {SignatureNow(big)}, big);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "bad signature\n");
  // Past 2 MiB the pipeline refuses the body before the handler.
  const std::string huge(2 * (1 << 20) + 1, 'x');
  // One byte past 2 MiB. The 413 instead of the handler's 400 shows that the body was stopped
  // earlier.
  EXPECT_EQ(hook.Send("POST", "/stripe/webhook", {SignatureNow(huge)}, huge).status, 413);
  // Only POST.
  EXPECT_EQ(hook.Get("/stripe/webhook").status, 405);
}

TEST(StripeWebhookTest, OffWithoutAProviderAndWithoutASecret) {
  const std::string body = R"({"id":"evt_s","type":"ping"})";
  {
    Console c;
    Browser hook = c.NewBrowser();
    Reply r = hook.Send("POST", "/stripe/webhook", {SignatureNow(body)}, body);
    // Without a provider the path answers like a page that does not exist, whatever the signature.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  StandIn stripe;
  // Here the provider is configured but has no webhook secret. The route now exists, so the answer
  // is a refused signature and not a 404.
  Console c(WithProvider(stripe, ""));
  Browser hook = c.NewBrowser();
  Reply r = hook.Send("POST", "/stripe/webhook", {SignatureNow(body, "")}, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad signature\n");
}

// Pins how provider statuses translate into stored ones. Several inputs share a result, such as
// "past_due" and "unpaid", and the spelling changes from "canceled" to "cancelled". Matching is
// exact: "Active" with a capital, like an empty status, falls to "grace" and is not taken as
// active.
TEST(StripeBillingStatusTest, Mapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"active", "active"},
      {"trialing", "trial"},
      {"past_due", "past_due"},
      {"unpaid", "past_due"},
      {"paused", "suspended"},
      {"canceled", "cancelled"},
      {"incomplete_expired", "cancelled"},
      {"incomplete", "grace"},
      {"", "grace"},
      {"Active", "grace"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripeBillingStatus(in), want) << in;
}

}  // namespace
}  // namespace zolmer::control
