#include <atomic>

#include "account/errors.h"
#include "account/memstore.h"
#include "platform/outbound/testing/http_peer.h"
#include "platform/webhooks/dispatcher.h"
#include "platform/webhooks/repository_contract.h"

namespace zolmer::account {
namespace {

struct MemStoreWebhooks {
  static platform::webhooks::RepositoryUnderTest New(base::Clock clock) {
    auto store = NewMemStore({.now = std::move(clock)});
    auto n = std::make_shared<std::atomic<int>>(0);
    return {
        store,
        [store, n] { return store->CreateAccount("", "ws-" + std::to_string(++*n), "pro")->id; },
        kNotFound};
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::webhooks {
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, WebhookRepositoryContract,
                               ::testing::Types<account::MemStoreWebhooks>);
}  // namespace zolmer::platform::webhooks

namespace zolmer::account {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;

// The dispatcher over the store, sending to a receiver on loopback: signed requests arrive, and
// a disabled endpoint's due delivery does not end the burst.
TEST(MemStoreWebhookDispatchTest, ABurstSendsSignedEventsPastADeadEndpoint) {
  base::FakeClock clock(base::Time::Unix(1'950'000'000));
  auto store = NewMemStore({.now = clock.AsClock()});
  HttpPeer peer(
      [](const PeerRequest& r) { return PeerResponse{.status = r.target == "/dead" ? 500 : 204}; });
  platform::webhooks::Dispatcher dispatcher{
      .repository = store, .allow_private = true, .now = clock.AsClock()};
  auto ws = store->CreateAccount("", "acme", "pro");
  ASSERT_TRUE(ws.has_value());
  auto dead = store->CreateWebhookEndpoint(ws->id, peer.URL("/dead"), {"key.*"});
  ASSERT_TRUE(dead.has_value());

  // Five events fail for good at the dead endpoint, which is then disabled, while a sixth, queued
  // later, waits for its next attempt: it is the earliest due delivery when the next burst starts.
  auto burst = [&] {
    dispatcher.Burst(base::Context::Background());
    clock.Advance(std::chrono::hours(1));
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->EnqueueWebhook(ws->id, "old-" + std::to_string(i), "key.create", "{}"));
  }
  for (int i = 0; i < 3; ++i) burst();
  ASSERT_TRUE(store->EnqueueWebhook(ws->id, "late", "key.create", "{}"));
  for (int i = 0; i < 5; ++i) burst();
  auto endpoints = store->WebhookEndpoints(ws->id);
  ASSERT_TRUE(endpoints.has_value());
  ASSERT_EQ(endpoints->size(), 1u);
  ASSERT_TRUE(endpoints->at(0).disabled);
  const std::size_t dead_requests = peer.Requests().size();

  auto live = store->CreateWebhookEndpoint(ws->id, peer.URL("/live"), {"key.create"});
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(store->EnqueueWebhook(ws->id, "new", "key.create", R"({"id":"new"})"));
  EXPECT_EQ(dispatcher.Burst(base::Context::Background()), 2) << "one delivered, then idle";

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), dead_requests + 1);
  const PeerRequest& r = requests.back();
  EXPECT_EQ(r.target, "/live");
  EXPECT_EQ(r.body, R"({"id":"new"})");
  EXPECT_EQ(
      r.HeaderValue("X-Zolmer-Signature"),
      "v1=" + platform::webhooks::Sign(live->secret, r.HeaderValue("X-Zolmer-Timestamp"), r.body));
  auto deliveries = store->WebhookDeliveries(ws->id, 100, 0);
  ASSERT_TRUE(deliveries.has_value());
  EXPECT_EQ(deliveries->size(), 7u);
  for (const auto& d : *deliveries) {
    EXPECT_EQ(d.status, d.event_id == "new" ? "delivered" : "failed") << d.event_id;
  }
}

}  // namespace
}  // namespace zolmer::account
