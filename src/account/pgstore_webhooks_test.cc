/*
 * Checks the PostgreSQL webhook queue against a real database: first through the contract suite
 * shared by webhook repositories, then through tests of what the contract suite's adapter does not
 * set up, such as secrets sealed under different keys and two stores on one database. In each test
 * a workspace gets an endpoint, events are enqueued against its filters, and deliveries are
 * claimed directly or through a dispatcher, after which the stored rows are read back. The tests
 * that depend on due times, retries or listing order run on a fake clock shared by their stores,
 * so time moves only where a test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "account/errors.h"
#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"
#include "platform/outbound/testing/http_peer.h"
#include "platform/webhooks/dispatcher.h"
#include "platform/webhooks/repository_contract.h"

namespace zolmer::account {
namespace {

// Adapter through which the contract suite builds its repository. Besides the store it supplies
// what the suite cannot know by itself: how to insert a workspace, which error means an unknown
// one, and the claim lease, which has to match kClaimLease in the store.
struct PgStoreWebhooks {
  static platform::webhooks::RepositoryUnderTest New(base::Clock clock) {
    std::shared_ptr<PgStore> store = testing::NewTestStore(std::move(clock));
    // The counter is held by shared_ptr because the lambda that captures it outlives this call and
    // may be copied. All copies then draw from one sequence, so the slugs ws-1, ws-2 and so on
    // never repeat within a store.
    auto n = std::make_shared<std::atomic<int>>(0);
    return {
        .repository = store,
        .new_workspace =
            [store, n] { return testing::InsertNewWorkspace(*store, "ws-" + std::to_string(++*n)); },
        .not_found = kNotFound,
        .stored_payload =
            [store](const std::string& payload) {
              // A jsonb column does not keep the text it was given: {"n":1} reads back as {"n":
              // 1}. Asking the database for its own rendering gives the suite the exact payload to
              // expect.
              return testing::SqlText(*store, "SELECT $1::jsonb::text", {payload});
            },
        .claim_lease = std::chrono::seconds(30),
        .one_endpoint_per_url = true};
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::webhooks {
// Stands in the suite's namespace because the macro refers to names generated where the suite was
// defined.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, WebhookRepositoryContract,
                               ::testing::Types<account::PgStoreWebhooks>);
}  // namespace zolmer::platform::webhooks

namespace zolmer::account {
namespace {

namespace webhooks = platform::webhooks;
using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;

TEST(PgStoreWebhooksTest, SecretsAreSealedAndPayloadsMustBeJSON) {
  auto store = testing::NewTestStore();
  const std::string ws = testing::InsertNewWorkspace(*store, "acme");
  auto created = store->CreateWebhookEndpoint(ws, "https://hooks.example.com/", {"a.*"});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const std::string stored = testing::SqlText(
      *store, "SELECT secret FROM webhook_endpoints WHERE id = $1", {created->endpoint.id});
  // The prefix names the key that sealed the value, and the next check makes sure the plaintext
  // secret appears nowhere in the column.
  EXPECT_TRUE(stored.starts_with("enc:k1:")) << stored;
  EXPECT_EQ(stored.find(created->secret), std::string::npos);

  for (const std::string bad : {"not json", "{\"a\":", R"({"a":"\u0000"})", "\xff"}) {
    auto got = store->EnqueueWebhook(ws, "e1", "a.b", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(webhooks::kInvalidEndpoint)) << got.error().message();
  }
  // The payload is valid here, so only the empty id or type can cause the refusal.
  for (auto [id, type] : {std::pair{"", "a.b"}, std::pair{"e1", ""}}) {
    auto got = store->EnqueueWebhook(ws, id, type, "{}");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(webhooks::kInvalidEndpoint));
  }
  // The endpoint's filter a.* matches a.b, so an empty list shows that the calls were refused and
  // not merely that no endpoint wanted the event.
  EXPECT_TRUE(store->WebhookDeliveries(ws, 10, 0)->empty());
}

// The endpoint whose secret was sealed under a key that is no longer configured: its delivery
// is counted as a failed attempt and the claim goes on to the next workspace's delivery.
TEST(PgStoreWebhooksTest, AnUnopenableSecretFailsItsAttemptAndTheClaimGoesOn) {
  auto url = testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  base::FakeClock clock(base::Time::Date(2031, 1, 2, 3, 4, 5));
  auto old_keys = testing::OpenTestStore(*url, clock.AsClock());
  ASSERT_TRUE(old_keys.has_value());
  auto rotated = testing::OpenStoreWithKeys(
      *url, "k2:ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=", clock.AsClock());
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();

  const std::string a = testing::InsertNewWorkspace(**old_keys, "alpha");
  const std::string b = testing::InsertNewWorkspace(**old_keys, "bravo");
  auto lost = (*old_keys)->CreateWebhookEndpoint(a, "https://a.example/", {"a.*"});
  ASSERT_TRUE(lost.has_value());
  ASSERT_TRUE((*old_keys)->EnqueueWebhook(a, "first", "a.b", "{}"));
  // Claims go by next_attempt first. The second makes "first" the older row, so the claim below
  // has to meet the unopenable secret before it reaches "second"; with equal times the random
  // delivery id would decide.
  clock.Advance(std::chrono::seconds(1));
  auto fine = (*rotated)->CreateWebhookEndpoint(b, "https://b.example/", {"a.*"});
  ASSERT_TRUE(fine.has_value());
  ASSERT_TRUE((*rotated)->EnqueueWebhook(b, "second", "a.b", "{}"));

  // One call, two rounds: the first commits the failed attempt of "first", the second claims
  // "second".
  auto c = (*rotated)->ClaimWebhookDelivery(base::Context::Background(), clock.Now());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->delivery.event_id, "second");
  EXPECT_EQ(c->endpoint.secret, fine->secret);

  auto listed = (*rotated)->WebhookDeliveries(a, 10, 0);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const webhooks::Delivery& failed = listed->at(0);
  EXPECT_EQ(failed.status, webhooks::kPending);
  EXPECT_EQ(failed.attempts, 1);
  // The claim raised attempts from 0 to 1 before the secret was tried, so the retry rule applies
  // its first wait, 2 s.
  EXPECT_EQ(failed.next_attempt, clock.Now() + std::chrono::seconds(2));
  EXPECT_TRUE(failed.last_error.starts_with("endpoint secret: ")) << failed.last_error;

  // The store that still has the key delivers it when it is due again.
  clock.Advance(std::chrono::seconds(2));
  auto retried = (*old_keys)->ClaimWebhookDelivery(base::Context::Background(), clock.Now());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->delivery.event_id, "first");
  // One attempt was spent by the store without the key, one by this claim. "second" does not
  // compete, as its 30-second lease is only 2 s old.
  EXPECT_EQ(retried->delivery.attempts, 2);
  EXPECT_EQ(retried->endpoint.secret, lost->secret);
}

// Two dispatchers over two pools on one database, sending to a receiver on loopback: each
// delivery arrives once and signed, a failing endpoint's delivery is retried after 2, 4 ... 128 s,
// and five deliveries that fail for good disable the endpoint.
TEST(PgStoreWebhooksTest, TwoDispatchersShareTheOutbox) {
  auto url = testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  base::FakeClock clock(base::Time::Date(2031, 5, 6, 7, 8, 9));
  auto one = testing::OpenTestStore(*url, clock.AsClock());
  auto two = testing::OpenTestStore(*url, clock.AsClock());
  ASSERT_TRUE(one.has_value() && two.has_value());

  // Guards seen, which the peer's handler writes while requests from both dispatchers arrive.
  std::mutex mu;
  std::map<std::string, int> seen;  // delivery id -> requests
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/ok") {
      std::lock_guard lock(mu);
      ++seen[r.HeaderValue("X-Zolmer-Delivery")];
    }
    return PeerResponse{.status = r.target == "/ok" ? 204 : 500};
  });
  const std::string ws = testing::InsertNewWorkspace(**one, "acme");
  auto ok = (*one)->CreateWebhookEndpoint(ws, peer.URL("/ok"), {"key.*"});
  ASSERT_TRUE(ok.has_value());
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE((*one)->EnqueueWebhook(ws, "e" + std::to_string(i), "key.create",
                                       R"({"n":)" + std::to_string(i) + "}"));
  }
  std::vector<std::thread> threads;
  // Each thread has its own store and pool, so only the row locks and leases in the database keep
  // the two from sending the same delivery.
  for (auto store : {*one, *two}) {
    threads.emplace_back([store, &clock] {
      webhooks::Dispatcher d{.repository = store, .allow_private = true, .now = clock.AsClock()};
      d.Burst(base::Context::Background());
    });
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  }
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kEvents));
  for (const auto& r : requests) {
    // Recomputed from the plaintext secret returned at creation, which shows that the claim opened
    // the sealed column correctly.
    EXPECT_EQ(r.HeaderValue("X-Zolmer-Signature"),
              "v1=" + webhooks::Sign(ok->secret, r.HeaderValue("X-Zolmer-Timestamp"), r.body));
    EXPECT_TRUE(r.body.starts_with(R"({"n": )")) << "the stored JSON value is what is sent";
  }
  auto done = (*two)->WebhookDeliveries(ws, 100, 0);
  ASSERT_TRUE(done.has_value());
  for (const auto& d : *done) EXPECT_EQ(d.status, webhooks::kDelivered);

  // A failing endpoint: its delivery's waits double from 2 s, and five deliveries failed for
  // good switch it off.
  clock.Advance(std::chrono::seconds(1));
  // Created a second after the /ok endpoint, so it comes second in WebhookEndpoints, which orders
  // by creation time; the checks at the end rely on that.
  auto dead = (*one)->CreateWebhookEndpoint(ws, peer.URL("/dead"), {"mail.*"});
  ASSERT_TRUE(dead.has_value());
  webhooks::Dispatcher d1{.repository = *one, .allow_private = true, .now = clock.AsClock()};
  webhooks::Dispatcher d2{.repository = *two, .allow_private = true, .now = clock.AsClock()};
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE((*one)->EnqueueWebhook(ws, "m0", "mail.sent", "{}"));
  std::vector<int> waits;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    // Odd attempts go through one store and even ones through the other, so the attempt count and
    // next due time must come from the database.
    const webhooks::Dispatcher& d = attempt % 2 ? d1 : d2;
    // A value means a delivery was taken and its attempt recorded, even though the receiver
    // answers 500.
    ASSERT_TRUE(d.DeliverOnce(base::Context::Background()).has_value()) << attempt;
    auto listed = (*one)->WebhookDeliveries(ws, 1, 0);
    ASSERT_TRUE(listed.has_value());
    const webhooks::Delivery& m = listed->at(0);
    ASSERT_EQ(m.event_id, "m0");
    EXPECT_EQ(m.attempts, attempt);
    if (attempt == 8) {
      EXPECT_EQ(m.status, webhooks::kFailed);
      break;
    }
    EXPECT_EQ(m.status, webhooks::kPending);
    waits.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(m.next_attempt - clock.Now()).count()));
    // The other dispatcher state is irrelevant here: the row is pending with a future
    // next_attempt, so there is nothing to claim.
    EXPECT_FALSE(d.DeliverOnce(base::Context::Background()).has_value()) << "not due yet";
    clock.Advance(m.next_attempt - clock.Now());
  }
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 64, 128}));
  // With m0 these four make the five failed deliveries that disable the endpoint.
  for (int i = 1; i <= 4; ++i) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE((*two)->EnqueueWebhook(ws, "m" + std::to_string(i), "mail.sent", "{}"));
    for (int attempt = 1; attempt <= 8; ++attempt) {
      // Five minutes exceeds the longest wait, 128 s, so the delivery is due on each pass.
      clock.Advance(std::chrono::minutes(5));
      ASSERT_TRUE(d1.DeliverOnce(base::Context::Background()).has_value());
    }
  }
  auto endpoints = (*two)->WebhookEndpoints(ws);
  ASSERT_TRUE(endpoints.has_value());
  ASSERT_EQ(endpoints->size(), 2u);
  EXPECT_FALSE(endpoints->at(0).disabled);
  EXPECT_TRUE(endpoints->at(1).disabled);
  // Counts deliveries that failed for good, not attempts: 5 deliveries of 8 attempts each give 5,
  // not 40.
  EXPECT_EQ(endpoints->at(1).failure_count, 5);
}

}  // namespace
}  // namespace zolmer::account
