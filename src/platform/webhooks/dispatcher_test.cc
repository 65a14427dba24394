/*
 * Runs a Dispatcher against an in-memory store and a local HTTP server and checks what was sent,
 * what was stored and which outcome was observed. The fixture wires the parts together: a test
 * queues an event for an endpoint, DeliverOnce or Burst claims it, and answer_ or a FakeClient
 * decides what comes back. Store and dispatcher read the same fake clock, so retries come due when
 * a test advances it; the Run test switches the dispatcher to the system clock. Outcomes arrive
 * through a callback guarded by mu_, since Run works on a second thread.
 */
#include "platform/webhooks/dispatcher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "base/utf8.h"
#include "platform/outbound/testing/http_peer.h"
#include "platform/webhooks/testing/memory_repository.h"

namespace zolmer::platform::webhooks {
namespace {

using outbound::testing::HttpPeer;
using outbound::testing::PeerRequest;
using outbound::testing::PeerResponse;
using testing::MemoryRepository;

// Computes the signature with OpenSSL directly, so the test does not lean on the signing code it
// checks. SHA-256 gives 32 bytes, which fill out exactly.
std::string ReferenceHMAC(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Answers from a function instead of the network, so a test can choose an error text or count
// calls. The context is ignored: a cancelled one does not stop Do.
class FakeClient : public outbound::Client {
 public:
  using Fn = std::function<base::Result<outbound::Response>(const outbound::Request&)>;
  explicit FakeClient(Fn fn) : fn_(std::move(fn)) {}
  base::Result<outbound::Response> Do(const base::Context&, const outbound::Request& r) override {
    return fn_(r);
  }

 private:
  Fn fn_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : clock_(base::Time::Unix(1'900'000'000)),
        repo_(std::make_shared<MemoryRepository>(clock_.AsClock())),
        ws_(repo_->NewWorkspace()),
        peer_([this](const PeerRequest& r) { return answer_(r); }) {
    dispatcher_.repository = repo_;
    dispatcher_.allow_private = true;
    dispatcher_.now = clock_.AsClock();
    // Under Run this is called on another thread, so it takes mu_ before touching outcomes_ and
    // then wakes the waiting test.
    dispatcher_.observe = [this](std::string_view outcome) {
      std::lock_guard lock(mu_);
      outcomes_.emplace_back(outcome);
      cv_.notify_all();
    };
  }

  CreatedEndpoint Endpoint(std::string path = "/hook") {
    auto got = repo_->CreateWebhookEndpoint(ws_, peer_.URL(path), {"key.*"});
    EXPECT_TRUE(got.has_value());
    return *got;
  }

  void Enqueue(const std::string& event_id, const std::string& payload = R"({"event":"x"})") {
    ASSERT_TRUE(repo_->EnqueueWebhook(ws_, event_id, "key.create", payload).has_value());
  }

  // Returns a copy that can be compared without holding mu_. Calling this with mu_ held would
  // deadlock.
  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  // Members are built in this order and destroyed in reverse: repo_ needs clock_, ws_ needs repo_,
  // and peer_ must start after answer_ and go before it because its handler reads answer_ at each
  // request.
  base::FakeClock clock_;
  std::shared_ptr<MemoryRepository> repo_;
  std::string ws_;
  std::function<PeerResponse(const PeerRequest&)> answer_ = [](const PeerRequest&) {
    return PeerResponse{.status = 200};
  };
  HttpPeer peer_;
  Dispatcher dispatcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
};

TEST_F(DispatcherTest, SignsAndSendsTheDelivery) {
  auto ep = Endpoint("/hook?team=1");
  // A JSON writer that escapes <, & and > would change these bytes, so the body check below proves
  // that the payload is sent as it was queued.
  const std::string payload = R"({"type":"key.create","id":"evt_1","data":{"k":"<&>"}})";
  Enqueue("evt_1", payload);
  ASSERT_TRUE(dispatcher_.DeliverOnce(base::Context::Background()).has_value());

  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const PeerRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook?team=1");
  EXPECT_EQ(r.body, payload);
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderValue("User-Agent"), "Zolmer-Webhooks/1");
  EXPECT_EQ(r.HeaderValue("X-Zolmer-Event"), "key.create");
  auto stored = repo_->Stored(ep.endpoint.id, "evt_1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(r.HeaderValue("X-Zolmer-Delivery"), stored->id);
  EXPECT_EQ(r.HeaderValue("X-Zolmer-Timestamp"), "1900000000");
  // The receiver's check: recompute from the timestamp header and the raw body.
  EXPECT_EQ(r.HeaderValue("X-Zolmer-Signature"),
            "v1=" + ReferenceHMAC(ep.secret, r.HeaderValue("X-Zolmer-Timestamp") + "." + r.body));

  EXPECT_EQ(stored->status, kDelivered);
  EXPECT_EQ(stored->response_code, 200);
  EXPECT_EQ(stored->delivered_at, clock_.Now());
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"delivered"});

  auto idle = dispatcher_.DeliverOnce(base::Context::Background());
  ASSERT_FALSE(idle.has_value());
  EXPECT_TRUE(idle.error().Is(kNoDeliveryDue));
}

TEST_F(DispatcherTest, TheAnswerDecidesTheOutcome) {
  HttpPeer elsewhere([](const PeerRequest&) { return PeerResponse{}; });
  // The 2xx codes here deliver even when the body is endless or cut short, while 302, 404 and 500
  // leave the delivery pending for a retry.
  struct Case {
    const char* name;
    PeerResponse answer;
    const char* status;
    int code;
    std::string error;
  } cases[] = {
      {"500", {.status = 500}, "pending", 500, "endpoint returned HTTP 500"},
      {"302",
       {.status = 302, .headers = {{"Location", elsewhere.URL()}}},
       "pending",
       302,
       "endpoint returned HTTP 302"},
      {"404", {.status = 404, .body = "nope"}, "pending", 404, "endpoint returned HTTP 404"},
      {"204", {.status = 204}, "delivered", 204, ""},
      {"202 with an endless body", {.status = 202, .endless_body = true}, "delivered", 202, ""},
      {"200 cut short",
       {.status = 200, .body = std::string(50, 'x'), .cut_body_after = 5},
       "delivered",
       200,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto ep = Endpoint("/case" + std::to_string(n));
    answer_ = [&c](const PeerRequest&) { return c.answer; };
    const std::string event = "evt_" + std::to_string(n++);
    Enqueue(event);
    ASSERT_TRUE(dispatcher_.DeliverOnce(base::Context::Background()).has_value()) << c.name;
    auto d = repo_->Stored(ep.endpoint.id, event);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->status, c.status) << c.name;
    EXPECT_EQ(d->response_code, c.code) << c.name;
    EXPECT_EQ(d->last_error, c.error) << c.name;
    if (d->status == kPending) {
      // The clock stands still in this test, so the first failed attempt comes due exactly 2
      // seconds from now.
      EXPECT_EQ(d->next_attempt, clock_.Now() + std::chrono::seconds(2)) << c.name;
      EXPECT_EQ(Outcomes().back(), "retry") << c.name;
    } else {
      EXPECT_EQ(Outcomes().back(), "delivered") << c.name;
    }
    // Left in place, this endpoint would match the next event too, and DeliverOnce could pick the
    // wrong one of two deliveries.
    ASSERT_TRUE(repo_->DeleteWebhookEndpoint(ws_, ep.endpoint.id).has_value());
  }
  EXPECT_EQ(elsewhere.Connections(), 0) << "a redirect is never followed";
}

TEST_F(DispatcherTest, RetriesEightTimesAndDisablesAfterFiveFailedDeliveries) {
  answer_ = [](const PeerRequest&) { return PeerResponse{.status = 503}; };
  auto ep = Endpoint();
  for (int i = 0; i < 5; ++i) Enqueue("evt_" + std::to_string(i));

  // The waits between attempts of one delivery: 2, 4, ... 128 seconds.
  std::vector<base::Duration> waits;
  // Holds the next_attempt already counted, so a wait is recorded once although the loop looks
  // every second.
  base::Time last = clock_.Now();
  // Attempts fall due at 0, 2, 6, 14, 30, 62, 126 and 254 seconds. One-second steps hit these
  // times exactly, so next_attempt minus the current time is the full wait. The inner loop empties
  // the queue and ends on kNoDeliveryDue.
  for (int round = 0; round < 200; ++round) {
    while (dispatcher_.DeliverOnce(base::Context::Background())) {
    }
    auto first = repo_->Stored(ep.endpoint.id, "evt_0");
    if (first->status == kPending && first->next_attempt != last) {
      waits.push_back(first->next_attempt - clock_.Now());
      last = first->next_attempt;
    }
    clock_.Advance(std::chrono::seconds(1));
  }
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<base::Duration>{seconds(2), seconds(4), seconds(8), seconds(16),
                                                seconds(32), seconds(64), seconds(128)}));
  // 200 rounds of one second do not reach the eighth attempt (2+4+...+128 = 254 s).
  clock_.Advance(std::chrono::minutes(2));
  // The clock is now at 320 seconds, past 254, so the eighth attempt of each delivery goes out
  // here.
  while (dispatcher_.DeliverOnce(base::Context::Background())) {
  }

  EXPECT_EQ(peer_.Requests().size(), 40u);
  for (int i = 0; i < 5; ++i) {
    auto d = repo_->Stored(ep.endpoint.id, "evt_" + std::to_string(i));
    EXPECT_EQ(d->status, kFailed);
    EXPECT_EQ(d->attempts, 8);
  }
  auto disabled = repo_->StoredEndpoint(ep.endpoint.id);
  EXPECT_TRUE(disabled->disabled);
  // The count is of deliveries given up, not of attempts: 40 failed requests add up to 5.
  EXPECT_EQ(disabled->failure_count, 5);
  Enqueue("evt_after");
  EXPECT_FALSE(repo_->Stored(ep.endpoint.id, "evt_after").has_value());
}

TEST_F(DispatcherTest, PrivateDestinationsAreRefusedWithoutConnecting) {
  dispatcher_.allow_private = false;
  auto ep = Endpoint("/hook");
  Enqueue("evt_1");
  ASSERT_TRUE(dispatcher_.DeliverOnce(base::Context::Background()).has_value())
      << "a refused destination is a failed attempt, not an error";
  EXPECT_EQ(peer_.Connections(), 0);
  auto d = repo_->Stored(ep.endpoint.id, "evt_1");
  EXPECT_EQ(d->status, kPending);
  // No answer arrived, so the code is 0, yet the attempt is recorded and retried.
  EXPECT_EQ(d->response_code, 0);
  EXPECT_EQ(d->last_error, "Post \"" + peer_.URL("/hook") +
                               "\": webhook destination resolved to a private or reserved address");
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"retry"});
}

TEST_F(DispatcherTest, LongErrorsAreCutAtACharacterBoundary) {
  // One ASCII byte and then two-byte characters: byte 500 falls inside a character.
  std::string message = "x";
  // The message is 1 + 300 * 2 = 601 bytes. The two-byte characters start at odd offsets, so one
  // spans bytes 499 and 500; keeping 500 bytes would split it, and the cut falls back to 499.
  for (int i = 0; i < 300; ++i) message += "\xc3\xa9";
  dispatcher_.client = std::make_shared<FakeClient>([&](const outbound::Request&) {
    return base::Result<outbound::Response>(std::unexpected(base::Error::New(message)));
  });
  auto ep = Endpoint();
  Enqueue("evt_1");
  ASSERT_TRUE(dispatcher_.DeliverOnce(base::Context::Background()).has_value());
  auto d = repo_->Stored(ep.endpoint.id, "evt_1");
  EXPECT_EQ(d->last_error.size(), 499u);
  EXPECT_TRUE(base::ValidUTF8(d->last_error));
  EXPECT_EQ(d->last_error, message.substr(0, 499));

  std::string ascii(600, 'e');
  dispatcher_.client = std::make_shared<FakeClient>([&](const outbound::Request&) {
    return base::Result<outbound::Response>(std::unexpected(base::Error::New(ascii)));
  });
  Enqueue("evt_2");
  // One second is less than the 2 that evt_1 has to wait, so the next claim takes evt_2.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(dispatcher_.DeliverOnce(base::Context::Background()).has_value());
  EXPECT_EQ(repo_->Stored(ep.endpoint.id, "evt_2")->last_error, ascii.substr(0, 500));
}

// A store whose completions fail.
class BrokenStore : public MemoryRepository {
 public:
  using MemoryRepository::MemoryRepository;
  // Claims still work, so a delivery is sent first and the failure comes when its outcome is
  // reported.
  base::Result<void> CompleteWebhookDelivery(const Delivery&, int, std::string_view,
                                             base::Time) override {
    return base::Fail("store: connection lost");
  }
};

TEST_F(DispatcherTest, StorageErrorsComeBackAndAreObserved) {
  auto broken = std::make_shared<BrokenStore>(clock_.AsClock());
  const std::string ws = broken->NewWorkspace();
  ASSERT_TRUE(broken->CreateWebhookEndpoint(ws, peer_.URL(), {"key.*"}).has_value());
  ASSERT_TRUE(broken->EnqueueWebhook(ws, "e1", "key.create", "{}").has_value());
  ASSERT_TRUE(broken->EnqueueWebhook(ws, "e2", "key.create", "{}").has_value());
  dispatcher_.repository = broken;
  auto got = dispatcher_.DeliverOnce(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "store: connection lost");
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"storage_error"});
  EXPECT_EQ(dispatcher_.Burst(base::Context::Background()), 1) << "a storage error ends the burst";

  // Without a repository, DeliverOnce reports that nothing is due instead of using the empty
  // pointer.
  Dispatcher without;
  auto none = without.DeliverOnce(base::Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kNoDeliveryDue));
}

TEST_F(DispatcherTest, BurstsAreBounded) {
  std::atomic<int> sent{0};
  dispatcher_.client = std::make_shared<FakeClient>([&](const outbound::Request&) {
    ++sent;
    return base::Result<outbound::Response>(outbound::Response{.status = 200});
  });
  Endpoint();
  for (int i = 0; i < 150; ++i) Enqueue("evt_" + std::to_string(i));
  EXPECT_EQ(dispatcher_.Burst(base::Context::Background()), 100);
  EXPECT_EQ(sent.load(), 100);
  EXPECT_EQ(dispatcher_.Burst(base::Context::Background()), 51) << "50 and the empty claim";
  EXPECT_EQ(sent.load(), 150);
  EXPECT_EQ(dispatcher_.Burst(base::Context::Background()), 1) << "an empty queue: one claim";

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  Enqueue("late");
  // Cancelling before the call shows that the context is checked ahead of the first claim,
  // although "late" is due.
  cancel();
  EXPECT_EQ(dispatcher_.Burst(ctx), 0) << "an ended context claims nothing";
}

TEST_F(DispatcherTest, RunDeliversUntilTheContextEnds) {
  dispatcher_.now = {};  // the system clock, as in production
  // The store still reads clock_, so it is set to the present; the queued delivery is then due by
  // the clock the dispatcher uses.
  clock_.Set(base::Now());
  Endpoint();
  Enqueue("evt_1");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { dispatcher_.Run(ctx); });
  {
    std::unique_lock lock(mu_);
    // The first burst comes after one second; 30 leave room for a slow machine. EXPECT lets the
    // test go on to cancel and join: an ASSERT would return here and destroy a joinable thread,
    // which terminates the program.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !outcomes_.empty(); }));
  }
  cancel();
  runner.join();
  // The block above has released mu_ by now, which matters because Outcomes locks it again.
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"delivered"});
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

}  // namespace
}  // namespace zolmer::platform::webhooks
