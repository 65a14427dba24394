/*
 * Checks which requests the queue accepts, the exact bytes it stores, its limits per name and
 * overall, and expiry. The tests go through a fixture that builds the requests and whose clock is
 * a plain variable, so time passes only when a test adds to it.
 */
#include "relay/capture.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "net/run.h"

using namespace std::chrono_literals;

namespace zolmer::relay {
namespace {

// The store reads `now` through `this`, so adding to `now` ages what is already queued.
struct Queue {
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1700000000));
  CaptureStore store{[this] { return now; }};

  bool Add(const std::string& name, const std::string& method, std::string body,
           std::int64_t declared = -2) {
    http::StringBody b(body);
    http::Request r;
    r.method = method;
    r.raw_path = "/hook";
    r.raw_query = "a=1";
    r.host = name + ".example";
    // -2 means the body's real size, which leaves -1 free to stand for an unknown length.
    r.content_length = declared == -2 ? static_cast<std::int64_t>(body.size()) : declared;
    // Of these four headers only X-Signature may reach the stored request; the false length shows
    // that the store writes its own.
    r.header.Add("Content-Length", "999");
    r.header.Add("Transfer-Encoding", "identity");
    r.header.Add("X-Signature", "sha256=x");
    r.header.Add("Connection", "keep-alive");
    // The pointer to a local is fine because RunSync finishes Add before this returns.
    r.body = &b;
    return CaptureStore::Capturable(r) && net::RunSync(store.Add(name, r));
  }
};

TEST(CaptureTest, QueuesSmallWritesOnly) {
  Queue q;
  EXPECT_TRUE(q.Add("app", "POST", "0123456789"));
  EXPECT_TRUE(q.Add("app", "DELETE", ""));
  EXPECT_FALSE(q.Add("app", "GET", ""));
  EXPECT_FALSE(q.Add("app", "HEAD", ""));
  EXPECT_FALSE(q.Add("app", "POST", "x", -1));  // length unknown (chunked)
  EXPECT_TRUE(q.Add("app", "PUT", std::string(1 << 20, 'a')));
  EXPECT_FALSE(q.Add("app", "PUT", std::string((1 << 20) + 1, 'a')));
  EXPECT_EQ(q.store.Count("app"), 3u);
  const auto drained = q.store.Drain("app");
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(q.store.Count("app"), 0u);
  EXPECT_EQ(drained[0].raw,
            "POST /hook?a=1 HTTP/1.1\r\nHost: app.example\r\nX-Signature: sha256=x\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_EQ(drained[1].method, "DELETE");
  EXPECT_EQ(drained[2].path, "/hook?a=1");
}

TEST(CaptureTest, PerNameLimitsAndExpiry) {
  Queue q;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Add("app", "POST", "x"));
  EXPECT_FALSE(q.Add("app", "POST", "x"));   // 51st
  EXPECT_TRUE(q.Add("other", "POST", "x"));  // another name has its own queue
  q.now += 31min;
  EXPECT_EQ(q.store.Count("app"), 0u);  // older than 30 minutes: dropped
  EXPECT_TRUE(q.store.Drain("app").empty());
  // 8 MiB of raw bytes per name.
  const std::string mib(1 << 20, 'b');
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.Add("big", "POST", mib));
  // Headers count as well: after seven requests slightly less than 1 MiB is left, too little for
  // this body but plenty for the small one.
  EXPECT_FALSE(q.Add("big", "POST", mib));
  EXPECT_TRUE(q.Add("big", "POST", "small"));
}

TEST(CaptureTest, TheWholeQueueIsBounded) {
  Queue q;
  const std::string mib(1 << 20, 'c');
  // 7 requests of 1 MiB fit each name; 36 names would hold 252 MiB.
  int queued = 0;
  for (int name = 0; name < 40; ++name) {
    for (int i = 0; i < 7; ++i) queued += q.Add("n" + std::to_string(name), "POST", mib) ? 1 : 0;
  }
  // With their headers 255 requests fit in 256 MiB, not 256: 36 names with seven each and three of
  // the 37th.
  EXPECT_LT(queued, 40 * 7);
  EXPECT_LE(q.store.total_bytes(), CaptureStore::kMaxBytesTotal);
  // Draining makes room again.
  q.store.Drain("n0");
  EXPECT_TRUE(q.Add("fresh", "POST", mib));
}

// Requests of names nobody queues for, asks for or drains again still expire: the room they took
// in the whole queue comes back.
TEST(CaptureTest, ExpiredRequestsOfForgottenNamesFreeTheWholeQueue) {
  Queue q;
  const std::string mib(1 << 20, 'd');
  for (int name = 0; name < 40; ++name) {
    for (int i = 0; i < 7; ++i) q.Add("gone" + std::to_string(name), "POST", mib);
  }
  ASSERT_FALSE(q.Add("fresh", "POST", mib));  // full
  q.now += 31min;
  // The last sweep is 31 minutes back, so this Add prunes all names before it checks the total.
  EXPECT_TRUE(q.Add("fresh", "POST", mib));
  EXPECT_LT(q.store.total_bytes(), 2u << 20);
  EXPECT_EQ(q.store.Count("gone0"), 0u);
}

}  // namespace
}  // namespace zolmer::relay
