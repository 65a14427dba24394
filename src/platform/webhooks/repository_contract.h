/*
 * Checks a webhook store purely through the Repository interface, so the same tests hold for
 * different implementations. RepositoryUnderTest carries the store and the points on which stores
 * may differ; the fixture builds one around a fake clock and wraps the calls in helpers that
 * report unexpected errors. Most tests follow the life of a delivery: create an endpoint, enqueue
 * an event, claim the delivery, complete it, then read the lists to see what was kept. Claims and
 * completions take their time as an argument, while creation and queuing use the fake clock, so a
 * test can look ahead without moving the clock.
 */
#pragma once

// The behaviour every webhook Repository must show, as a typed test suite. A store's test plugs
// its implementation in with a factory type whose static New(clock) returns a fresh, empty store
// that reads the time from clock:
//
//   struct MyStore {
//     static zolmer::platform::webhooks::RepositoryUnderTest New(zolmer::base::Clock clock);
//   };
//   // inside namespace zolmer::platform::webhooks, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, WebhookRepositoryContract, ::testing::Types<MyStore>);

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::platform::webhooks {

// What a factory hands to the suite. The optional members describe permitted differences between
// stores; their defaults stand for a store that keeps payload bytes, holds claims without limit
// and accepts a URL repeatedly.
struct RepositoryUnderTest {
  std::shared_ptr<Repository> repository;
  // Tests call this several times and rely on getting a different id each time.
  std::function<std::string()> new_workspace;  // makes a workspace and returns its id
  base::Error not_found;                       // the store's answer for an unknown workspace
  // How the store gives back a payload it was handed: empty means byte for byte. A store that
  // keeps the JSON value rather than its bytes answers in its own rendering of that value.
  std::function<std::string(const std::string&)> stored_payload;
  // How long a claim holds a delivery: empty means until it is completed. A store with a lease
  // hands a processing delivery out again once its lease has run out.
  std::optional<base::Duration> claim_lease;
  // Whether a workspace may register one URL only once.
  bool one_endpoint_per_url = false;
};

// The base class depends on a template parameter, so the tests have to reach these helpers through
// this->. gtest makes a new fixture for each test, and with it a new store and clock.
template <typename Factory>
class WebhookRepositoryContract : public ::testing::Test {
 protected:
  using Seconds = std::chrono::seconds;

  WebhookRepositoryContract()
      : t0_(base::Time::Date(2031, 3, 4, 5, 6, 7)),
        clock_(t0_),
        under_(Factory::New(clock_.AsClock())) {}

  Repository& repo() { return *under_.repository; }
  // Gives the payload to expect from a claim, so comparisons hold for stores that render the JSON
  // anew.
  std::string Stored(const std::string& payload) const {
    return under_.stored_payload ? under_.stored_payload(payload) : payload;
  }
  base::Time Now() const { return clock_.Now(); }
  void Advance(int seconds) { clock_.Advance(Seconds(seconds)); }

  // A new endpoint; without a URL, the first one is "https://hooks.example.com/in" and each
  // later one gets a URL of its own.
  CreatedEndpoint Create(const std::string& account, std::vector<std::string> events,
                         std::string url = "") {
    // The counter moves on for default URLs alone: the second endpoint gets a path ending in
    // "/in/2", the third "/in/3". Distinct URLs keep stores with one_endpoint_per_url from
    // refusing an endpoint that a test needs for other reasons.
    if (url.empty()) {
      url = "https://hooks.example.com/in";
      if (++endpoints_ > 1) url += "/" + std::to_string(endpoints_);
    }
    auto got = repo().CreateWebhookEndpoint(account, url, events);
    // gtest evaluates the streamed message when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // The empty record lets the calling test run on after the reported failure without reading a
    // result that holds no value.
    return got ? *got : CreatedEndpoint{};
  }

  void Enqueue(const std::string& account, const std::string& event_id, const std::string& type,
               std::string payload = R"({"ok":true})") {
    auto got = repo().EnqueueWebhook(account, event_id, type, payload);
    EXPECT_TRUE(got.has_value()) << got.error().message();
  }

  // Separates "nothing due", which becomes an empty optional, from other errors, which fail the
  // test. The time given may lie before or after the fixture's clock.
  std::optional<ClaimedDelivery> Claim(base::Time at) {
    auto got = repo().ClaimWebhookDelivery(base::Context::Background(), at);
    if (!got) {
      EXPECT_TRUE(got.error().Is(kNoDeliveryDue)) << got.error().message();
      return std::nullopt;
    }
    return *got;
  }

  // For completions that must succeed; tests that expect a refusal call the repository directly.
  void Complete(const Delivery& d, int status, const std::string& error, base::Time at) {
    auto got = repo().CompleteWebhookDelivery(d, status, error, at);
    EXPECT_TRUE(got.has_value()) << got.error().message();
  }

  std::vector<Delivery> Deliveries(const std::string& account, int limit = 100, int offset = 0) {
    auto got = repo().WebhookDeliveries(account, limit, offset);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::vector<Delivery>{};
  }

  // Searches the account's own list, so an endpoint of another account comes back empty as well.
  std::optional<Endpoint> FindEndpoint(const std::string& account, const std::string& id) {
    auto got = repo().WebhookEndpoints(account);
    EXPECT_TRUE(got.has_value());
    if (!got) return std::nullopt;
    for (const auto& e : *got) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }

  // Fails one claimed delivery for good: eight failed attempts, each claimed when due.
  void FailForGood(const std::string& event_id) {
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      // An hour is longer than the longest wait of 128 seconds, so the delivery is due at each
      // step. One call therefore moves the clock by eight hours.
      clock_.Advance(std::chrono::hours(1));
      auto c = Claim(Now());
      ASSERT_TRUE(c.has_value()) << "attempt " << attempt;
      // The claim takes the earliest due delivery of the whole store, so callers must have nothing
      // else due during these hours.
      ASSERT_EQ(c->delivery.event_id, event_id);
      Complete(c->delivery, 500, "endpoint returned HTTP 500", Now());
    }
  }

  int endpoints_ = 0;
  // Initialised in this order: the clock starts at t0_, and the factory needs the clock.
  base::Time t0_;
  base::FakeClock clock_;
  RepositoryUnderTest under_;
};

// gtest needs this declaration ahead of the first TYPED_TEST_P of the suite.
TYPED_TEST_SUITE_P(WebhookRepositoryContract);

TYPED_TEST_P(WebhookRepositoryContract, CreateNormalisesFiltersAndShowsTheSecretOnce) {
  auto& repo = this->repo();
  const std::string ws = this->under_.new_workspace();
  auto created = repo.CreateWebhookEndpoint(ws, "https://hooks.example.com/a?x=1",
                                            {" Key.Create ", "key.create", "mail.*"});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const Endpoint& e = created->endpoint;
  EXPECT_FALSE(e.id.empty());
  EXPECT_EQ(e.account_id, ws);
  EXPECT_EQ(e.url, "https://hooks.example.com/a?x=1");
  // " Key.Create " is trimmed and lowercased, which makes it equal to "key.create"; the repeat is
  // dropped and the order is kept.
  EXPECT_EQ(e.events, (std::vector<std::string>{"key.create", "mail.*"}));
  EXPECT_FALSE(e.disabled);
  EXPECT_EQ(e.failure_count, 0);
  EXPECT_EQ(e.created_at, this->t0_);
  EXPECT_TRUE(e.secret.empty()) << "the endpoint record never carries the secret";
  EXPECT_TRUE(created->secret.starts_with(kSecretPrefix)) << created->secret;
  EXPECT_EQ(created->secret.size(), kSecretPrefix.size() + 43);

  auto second = this->Create(ws, {"a.b"});
  EXPECT_NE(second.endpoint.id, e.id);
  EXPECT_NE(second.secret, created->secret);

  auto listed = repo.WebhookEndpoints(ws);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& l : *listed) EXPECT_TRUE(l.secret.empty());

  // These are refused for having no filter, no dot, no text, or too much of it. The last set also
  // holds a valid filter, so one bad entry refuses the whole request.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"nodot"}, {""}, {"   "}, {"ok.event", std::string(99, 'a') + ".b"},  // 101 bytes
  };
  for (const auto& filters : bad) {
    auto got = repo.CreateWebhookEndpoint(ws, "https://hooks.example.com/", filters);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kInvalidEndpoint)) << got.error().message();
  }
  // 98 + 2 = 100 bytes sits exactly on the limit. The URL is that of the refused calls, so a store
  // with one endpoint per URL passes only if those calls registered nothing.
  auto hundred =
      repo.CreateWebhookEndpoint(ws, "https://hooks.example.com/", {std::string(98, 'a') + ".c"});
  EXPECT_TRUE(hundred.has_value()) << "100 bytes is still a filter";

  auto same_url = repo.CreateWebhookEndpoint(ws, "https://hooks.example.com/a?x=1", {"a.b"});
  if (this->under_.one_endpoint_per_url) {
    EXPECT_FALSE(same_url.has_value()) << "a URL is registered once per workspace";
  } else {
    EXPECT_TRUE(same_url.has_value());
  }
  auto unknown = repo.CreateWebhookEndpoint("no-such-workspace", "https://x.example/", {"a.b"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(this->under_.not_found)) << unknown.error().message();
}

TYPED_TEST_P(WebhookRepositoryContract, EndpointsAreListedPerWorkspaceOldestFirst) {
  const std::string a = this->under_.new_workspace();
  const std::string b = this->under_.new_workspace();
  // The clock moves between the creations to give each endpoint its own created_at, which makes
  // the expected order definite. The endpoint of b falls between the two of a and must not appear
  // in their list.
  auto first = this->Create(a, {"x.y"});
  this->Advance(1);
  auto other = this->Create(b, {"x.y"});
  this->Advance(1);
  auto third = this->Create(a, {"x.y"});
  auto listed = this->repo().WebhookEndpoints(a);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first.endpoint.id);
  EXPECT_EQ((*listed)[1].id, third.endpoint.id);
  EXPECT_EQ((*listed)[1].created_at, this->t0_ + std::chrono::seconds(2));
  // A workspace without endpoints gives an empty list, not an error.
  auto none = this->repo().WebhookEndpoints(this->under_.new_workspace());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TYPED_TEST_P(WebhookRepositoryContract, EnqueueMatchesFiltersOncePerEndpointAndEvent) {
  const std::string ws = this->under_.new_workspace();
  auto keys = this->Create(ws, {"key.*"});
  auto exact = this->Create(ws, {"key.create"});
  auto mail = this->Create(ws, {"mail.sent"});
  const std::string other_ws = this->under_.new_workspace();
  this->Create(other_ws, {"key.*"});

  // "key.*" matches "key.create" and also "key.", where nothing follows the dot. It matches
  // neither "key", which lacks the dot, nor "keys.create", whose first part differs. With the
  // repeat of ev-1 ignored, three deliveries remain: two for ev-1 and one for ev-2.
  this->Enqueue(ws, "ev-1", "key.create", R"({"n":1})");
  this->Enqueue(ws, "ev-1", "key.create", R"({"n":2})");  // the same event again
  this->Enqueue(ws, "ev-2", "key.", R"({"n":3})");
  this->Enqueue(ws, "ev-3", "key", R"({"n":4})");
  this->Enqueue(ws, "ev-4", "keys.create", R"({"n":5})");
  auto none = this->repo().EnqueueWebhook("no-such-workspace", "ev-9", "key.create", "{}");
  EXPECT_TRUE(none.has_value()) << "no matching endpoint is not an error";

  auto list = this->Deliveries(ws);
  // A multiset keeps repeated pairs, so a delivery queued twice for one endpoint would show up; a
  // set would hide it.
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& d : list) {
    got.insert({d.endpoint_id, d.event_id});
    EXPECT_EQ(d.status, kPending);
    EXPECT_EQ(d.attempts, 0);
    EXPECT_EQ(d.response_code, 0);
    EXPECT_EQ(d.account_id, ws);
    EXPECT_EQ(d.next_attempt, this->t0_);
    EXPECT_EQ(d.created_at, this->t0_);
    EXPECT_TRUE(d.delivered_at.IsZero());
    EXPECT_TRUE(d.last_error.empty());
    EXPECT_TRUE(d.payload.empty()) << "lists leave the payload out";
  }
  const std::multiset<std::pair<std::string, std::string>> want = {
      {keys.endpoint.id, "ev-1"}, {exact.endpoint.id, "ev-1"}, {keys.endpoint.id, "ev-2"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(this->Deliveries(other_ws).size(), 0u);
  (void)mail;

  // The payload of the first enqueue is the one sent.
  std::set<std::string> payloads;
  while (auto c = this->Claim(this->Now())) payloads.insert(c->delivery.payload);
  // Three claims give two payloads because both endpoints receive the same ev-1. A payload with n
  // = 2 would mean that the repeated enqueue had replaced the first.
  EXPECT_EQ(payloads,
            (std::set<std::string>{this->Stored(R"({"n":1})"), this->Stored(R"({"n":3})")}));
}

TYPED_TEST_P(WebhookRepositoryContract, ClaimTakesTheEarliestDueDeliveryOnce) {
  const std::string ws = this->under_.new_workspace();
  auto ep = this->Create(ws, {"a.*"});
  EXPECT_FALSE(this->Claim(this->Now()).has_value()) << "an empty queue";
  this->Enqueue(ws, "first", "a.x", R"({"payload": 1})");
  this->Advance(5);
  this->Enqueue(ws, "second", "a.x", R"({"payload": 2})");

  // "first" is due at t0_ and "second" five seconds later, so one second before t0_ neither may be
  // claimed.
  EXPECT_FALSE(this->Claim(this->t0_ - std::chrono::seconds(1)).has_value()) << "not yet due";
  auto c = this->Claim(this->Now());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->delivery.event_id, "first");
  EXPECT_EQ(c->delivery.status, kProcessing);
  // The attempt is counted when the delivery is claimed, not when its result is reported.
  EXPECT_EQ(c->delivery.attempts, 1);
  EXPECT_EQ(c->delivery.payload, this->Stored(R"({"payload": 1})"));
  EXPECT_EQ(c->delivery.event_type, "a.x");
  EXPECT_EQ(c->endpoint.id, ep.endpoint.id);
  EXPECT_EQ(c->endpoint.url, "https://hooks.example.com/in");
  EXPECT_EQ(c->endpoint.secret, ep.secret) << "the dispatcher gets the secret";

  auto next = this->Claim(this->Now());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->delivery.event_id, "second");
  const auto lease = this->under_.claim_lease;
  // With a lease, the next claim is tried at the very moment it ends, which still counts as held;
  // one microsecond later the delivery may go out again. Without a lease, a whole day must change
  // nothing.
  const base::Time held = lease ? this->Now() + *lease : this->Now() + std::chrono::hours(24);
  EXPECT_FALSE(this->Claim(held).has_value()) << "processing deliveries are not claimed again";
  for (const auto& d : this->Deliveries(ws)) EXPECT_EQ(d.status, kProcessing);
  if (lease) {
    // A claim whose holder vanished is handed out again once its lease has run out, as a new
    // attempt; the holder's late report no longer counts.
    auto again = this->Claim(held + std::chrono::microseconds(1));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->delivery.event_id, "first");
    EXPECT_EQ(again->delivery.attempts, 2);
    // This copy still says attempt 1 while the stored delivery is at attempt 2. Accepting it would
    // let the earlier holder settle a delivery that someone else is now sending.
    auto late = this->repo().CompleteWebhookDelivery(c->delivery, 200, "", held);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().Is(kWebhookNotFound));
    // The refused report must leave the current claim intact, so its holder can still complete it.
    this->Complete(again->delivery, 204, "", held);
  }
}

TYPED_TEST_P(WebhookRepositoryContract, CompleteAppliesTheRetryRule) {
  const std::string ws = this->under_.new_workspace();
  auto ep = this->Create(ws, {"a.*"});
  this->Enqueue(ws, "e", "a.b");
  base::Time at = this->Now();
  // The wait doubles with each failed attempt: 2 seconds to the power of the attempt number. There
  // is no eighth entry because the eighth failure is final.
  const int waits[] = {2, 4, 8, 16, 32, 64, 128};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    auto c = this->Claim(at);
    ASSERT_TRUE(c.has_value()) << attempt;
    EXPECT_EQ(c->delivery.attempts, attempt);
    // Status 0 stands for an attempt without an HTTP answer. It follows the same schedule as a
    // 503: attempt 3 waits 8 seconds either way.
    this->Complete(c->delivery, attempt == 3 ? 0 : 503, "attempt failed", at);
    auto d = this->Deliveries(ws).at(0);
    EXPECT_EQ(d.status, kPending);
    EXPECT_EQ(d.response_code, attempt == 3 ? 0 : 503);
    EXPECT_EQ(d.last_error, "attempt failed");
    EXPECT_EQ(d.next_attempt, at + std::chrono::seconds(waits[attempt - 1]));
    // One nanosecond early finds nothing, and the next turn claims at exactly next_attempt, so the
    // due time itself counts as due. A store that rounds times has to round them in a way that
    // keeps this true.
    EXPECT_FALSE(this->Claim(d.next_attempt - std::chrono::nanoseconds(1)).has_value());
    at = d.next_attempt;
  }
  auto last = this->Claim(at);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->delivery.attempts, 8);
  this->Complete(last->delivery, 500, "endpoint returned HTTP 500", at);
  auto failed = this->Deliveries(ws).at(0);
  EXPECT_EQ(failed.status, kFailed);
  EXPECT_EQ(failed.attempts, 8);
  EXPECT_TRUE(failed.delivered_at.IsZero());
  EXPECT_FALSE(this->Claim(at + std::chrono::hours(48)).has_value()) << "failed is final";
  // Eight failed attempts of one delivery raise the endpoint's count by one.
  EXPECT_EQ(this->FindEndpoint(ws, ep.endpoint.id)->failure_count, 1);

  this->Enqueue(ws, "ok", "a.b");
  auto c = this->Claim(this->Now() + std::chrono::hours(48));
  ASSERT_TRUE(c.has_value());
  // An hour later than the claim, so delivered_at can be told apart from the claim time. Where a
  // lease is shorter than that, the report must still be accepted, as nobody else has claimed the
  // delivery since.
  const base::Time done_at = this->Now() + std::chrono::hours(49);
  this->Complete(c->delivery, 204, "", done_at);
  for (const auto& d : this->Deliveries(ws)) {
    if (d.event_id != "ok") continue;
    EXPECT_EQ(d.status, kDelivered);
    EXPECT_EQ(d.delivered_at, done_at);
    EXPECT_EQ(d.response_code, 204);
    EXPECT_TRUE(d.last_error.empty());
  }
  // The count was 1 after the failed delivery above, so 0 proves that the success cleared it.
  EXPECT_EQ(this->FindEndpoint(ws, ep.endpoint.id)->failure_count, 0) << "a success resets";

  // Two altered copies follow: the first keeps the endpoint and event but carries a foreign id,
  // the second keeps the id but names an unknown event. Both are refused as not found.
  Delivery stranger = c->delivery;
  stranger.id = "not-the-stored-id";
  auto refused = this->repo().CompleteWebhookDelivery(stranger, 200, "", done_at);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kWebhookNotFound));
  Delivery gone = c->delivery;
  gone.event_id = "never-queued";
  auto missing = this->repo().CompleteWebhookDelivery(gone, 200, "", done_at);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kWebhookNotFound));
}

TYPED_TEST_P(WebhookRepositoryContract, FiveFailedDeliveriesInARowDisableTheEndpoint) {
  const std::string ws = this->under_.new_workspace();
  auto ep = this->Create(ws, {"a.*"});
  // No success comes between the failures, so the count climbs by one per delivery. Four leave the
  // endpoint enabled, and the fifth disables it.
  for (int i = 1; i <= 4; ++i) {
    this->Enqueue(ws, "fail-" + std::to_string(i), "a.b");
    this->FailForGood("fail-" + std::to_string(i));
  }
  EXPECT_EQ(this->FindEndpoint(ws, ep.endpoint.id)->failure_count, 4);
  EXPECT_FALSE(this->FindEndpoint(ws, ep.endpoint.id)->disabled);
  this->Enqueue(ws, "fail-5", "a.b");
  this->FailForGood("fail-5");
  auto disabled = this->FindEndpoint(ws, ep.endpoint.id);
  EXPECT_EQ(disabled->failure_count, 5);
  EXPECT_TRUE(disabled->disabled);

  // Enqueue expects success here: a disabled endpoint is passed over without an error, and no
  // delivery is stored for it.
  this->Enqueue(ws, "after", "a.b");
  for (const auto& d : this->Deliveries(ws)) EXPECT_NE(d.event_id, "after");
}

TYPED_TEST_P(WebhookRepositoryContract, ADisabledEndpointsDueDeliveryIsFailedAndTheClaimGoesOn) {
  const std::string ws = this->under_.new_workspace();
  auto dying = this->Create(ws, {"a.*"});
  // A delivery of the endpoint that stays queued while five others fail for good.
  this->Enqueue(ws, "queued", "a.b");
  this->Advance(1);
  {
    auto c = this->Claim(this->Now());
    ASSERT_TRUE(c.has_value());
    // Due again just after the five failures below, and before anything queued after them.
    this->Complete(c->delivery, 500, "x", this->t0_ + std::chrono::hours(45));
  }
  // Five calls of eight hours bring the clock to 40 hours and 1 second past t0_. "queued" is due
  // at 45 hours and 2 seconds, so FailForGood does not run into it.
  for (int i = 1; i <= 5; ++i) {
    this->Enqueue(ws, "fail-" + std::to_string(i), "a.b");
    this->FailForGood("fail-" + std::to_string(i));
  }
  ASSERT_TRUE(this->FindEndpoint(ws, dying.endpoint.id)->disabled);

  // Now, 140 hours in, "queued" is overdue and comes before "fresh" in the queue. The claim has to
  // meet it first, mark it failed and carry on to the healthy endpoint.
  this->clock_.Advance(std::chrono::hours(100));
  auto healthy = this->Create(ws, {"a.*"});
  this->Enqueue(ws, "fresh", "a.b");
  auto c = this->Claim(this->Now());
  ASSERT_TRUE(c.has_value()) << "the claim must not stop at the disabled endpoint's delivery";
  EXPECT_EQ(c->delivery.event_id, "fresh");
  EXPECT_EQ(c->endpoint.id, healthy.endpoint.id);
  for (const auto& d : this->Deliveries(ws)) {
    if (d.event_id == "queued") {
      EXPECT_EQ(d.status, kFailed);
      EXPECT_EQ(d.attempts, 1) << "failing it is not an attempt";
    }
  }
}

TYPED_TEST_P(WebhookRepositoryContract, DeleteRemovesTheEndpointAndItsDeliveries) {
  const std::string ws = this->under_.new_workspace();
  const std::string other = this->under_.new_workspace();
  auto ep = this->Create(ws, {"a.*"});
  // Both endpoints match the event, so each gets a delivery, and the one kept shows that deletion
  // reaches no further than its own endpoint.
  auto keep = this->Create(ws, {"a.*"});
  this->Enqueue(ws, "e1", "a.b");
  ASSERT_EQ(this->Deliveries(ws).size(), 2u);

  // Another workspace gets the same answer as for an endpoint that does not exist, and the
  // endpoint stays: the owner's deletion below still succeeds.
  auto stranger = this->repo().DeleteWebhookEndpoint(other, ep.endpoint.id);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().Is(kWebhookNotFound));
  ASSERT_TRUE(this->repo().DeleteWebhookEndpoint(ws, ep.endpoint.id).has_value());
  auto again = this->repo().DeleteWebhookEndpoint(ws, ep.endpoint.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kWebhookNotFound));

  auto left = this->Deliveries(ws);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].endpoint_id, keep.endpoint.id);
  auto c = this->Claim(this->Now());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->endpoint.id, keep.endpoint.id);
}

TYPED_TEST_P(WebhookRepositoryContract, DeliveriesArePagedNewestFirst) {
  const std::string ws = this->under_.new_workspace();
  this->Create(ws, {"a.*"});
  for (int i = 0; i < 5; ++i) {
    this->Enqueue(ws, "e" + std::to_string(i), "a.b");
    // Gives each delivery its own created_at; with equal times the newest-first order would not be
    // settled.
    this->Advance(1);
  }
  auto all = this->Deliveries(ws);
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i].event_id, "e" + std::to_string(4 - i));
  // Newest first, the list runs e4, e3, e2, e1, e0. Offset 1 skips e4, and limit 2 takes e3 and
  // e2.
  auto page = this->Deliveries(ws, 2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].event_id, "e3");
  EXPECT_EQ(page[1].event_id, "e2");
  EXPECT_EQ(this->Deliveries(ws, 10, 4).size(), 1u);
  // An offset at or past the end gives an empty page, not an error.
  EXPECT_TRUE(this->Deliveries(ws, 10, 5).empty());
  EXPECT_TRUE(this->Deliveries(ws, 10, 50).empty());
}

TYPED_TEST_P(WebhookRepositoryContract, ConcurrentClaimsNeverShareADelivery) {
  const std::string ws = this->under_.new_workspace();
  this->Create(ws, {"a.*"});
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) this->Enqueue(ws, "e" + std::to_string(i), "a.b");
  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::thread> threads;
  // Read once before the threads start, so they all claim for the same moment, at which all 60
  // deliveries are due.
  const base::Time at = this->Now();
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto c = this->repo().ClaimWebhookDelivery(base::Context::Background(), at);
        // Any error ends the thread, not just an empty queue. If errors stopped the threads early,
        // the total below would fall short of 60.
        if (!c) return;
        // The claim is made before the lock is taken, so claims can overlap; the mutex guards the
        // vector alone.
        std::lock_guard lock(mu);
        claimed.push_back(c->delivery.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The set drops repeated ids. A total of 60 shows that no delivery was left behind, and an equal
  // set size shows that none was handed out twice.
  std::set<std::string> unique(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(unique.size(), claimed.size());
}

// A new TYPED_TEST_P must be named here as well, since gtest instantiates the tests in this list.
REGISTER_TYPED_TEST_SUITE_P(WebhookRepositoryContract, CreateNormalisesFiltersAndShowsTheSecretOnce,
                            EndpointsAreListedPerWorkspaceOldestFirst,
                            EnqueueMatchesFiltersOncePerEndpointAndEvent,
                            ClaimTakesTheEarliestDueDeliveryOnce, CompleteAppliesTheRetryRule,
                            FiveFailedDeliveriesInARowDisableTheEndpoint,
                            ADisabledEndpointsDueDeliveryIsFailedAndTheClaimGoesOn,
                            DeleteRemovesTheEndpointAndItsDeliveries, DeliveriesArePagedNewestFirst,
                            ConcurrentClaimsNeverShareADelivery);

}  // namespace zolmer::platform::webhooks
