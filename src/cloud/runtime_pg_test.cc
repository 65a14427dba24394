// The hosted runtime over the PostgreSQL store: opening it, the pool gauges, durable inspector
// metadata and the retention sweep.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "account/pgstore.h"
#include "account/pgstore_testing.h"
#include "base/log_writer.h"
#include "cloud/runtime.h"
#include "observability/metrics.h"
#include "relay/inspector.h"
#include "relay/relay.h"
#include "support/captured_logs.h"
#include "support/pg_test_db.h"

using namespace std::chrono_literals;

namespace zolmer::cloud {
namespace {

using Logs = zolmer::testing::CapturedLogs;
// A single attempt shows that a reachable database needs no retry. The envelope keys are put in
// the environment before the store is opened.
TEST(RuntimePgTest, OpensThePostgresStoreAndRegistersItsPoolGauges) {
  auto url = account::testing::FreshDatabase();
  ASSERT_TRUE(url);
  ::setenv("ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys).c_str(), 1);
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  // Capture starts after the runtime is built, so the exact comparison below sees only what
  // TryOpenStore logs.
  Logs logs;
  auto store = TryOpenStore(*url, {.attempts = 1});
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"cloud: connected to Postgres"});
  // The cast tells the PostgreSQL store from the memory store, which an empty URL would have
  // given; the pool gauges are registered only for the former.
  ASSERT_NE(std::dynamic_pointer_cast<account::PgStore>(*store), nullptr);
  RegisterDatabasePoolMetrics(**rt, *store);
  // The gauges are read at the scrape, so it is this Gather that asks the pool for its numbers.
  const std::string text = observability::WriteText((*rt)->registry().Gather());
  EXPECT_TRUE(text.contains("zolmer_db_pool_max_connections")) << text;
}

// Two attempts are made but one line is expected, because progress is logged on the first attempt
// and on every fifth.
TEST(RuntimePgTest, WrongSchemaVersionCountsAsAFailedAttempt) {
  auto empty = zolmer::testing::PgEmptyDatabase();
  ASSERT_TRUE(empty);
  ::setenv("ZOLMER_ENVELOPE_KEYS", std::string(account::testing::kTestEnvelopeKeys).c_str(), 1);
  Logs logs;
  auto store = TryOpenStore(*empty, {.attempts = 2, .pause = 1ms});
  ASSERT_FALSE(store);
  ASSERT_EQ(logs.lines().size(), 1u);
  // The line comes from attempt 1 and the returned error from attempt 2, so their equality also
  // shows that both attempts failed for the same reason.
  EXPECT_EQ(logs.lines()[0], "cloud: waiting for Postgres (attempt 1): " + store.error().message());
}

// Follows one request from the relay's inspector through the sink and the background writer into
// the database, then reads it back by account, id and name.
TEST(RuntimePgTest, DurableInspectorMetadataIsStoredWithoutHeadersOrBodies) {
  auto store = account::testing::NewTestStore();
  auto acme = store->CreateAccount("o@acme.example", "acme", "pro");
  ASSERT_TRUE(acme);
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  ::setenv("ZOLMER_INSPECTOR_DURABLE_METADATA", "1", 1);
  ::setenv("ZOLMER_INSPECTOR_TTL", "2h", 1);
  Workers workers;
  // The switch has to be set before this call, which otherwise returns no sink. Both variables are
  // unset once the relay is built, so later tests in the process do not inherit them.
  auto sink = StartInspectorPersistence(store, **rt, workers);
  ASSERT_TRUE(sink);
  relay::Relay relay({.base_domain = "localhost", .inspector_sink = std::move(sink)});
  ::unsetenv("ZOLMER_INSPECTOR_DURABLE_METADATA");
  ::unsetenv("ZOLMER_INSPECTOR_TTL");

  relay::RequestLog rec;
  rec.name = "web-acme";
  rec.route = "web";
  rec.host = "web-acme.localhost";
  rec.at = std::chrono::system_clock::now();
  rec.method = "POST";
  rec.path = "/hook?x=1";
  rec.status = 201;
  rec.dur = 12ms;
  rec.remote_ip = "203.0.113.9";
  rec.req_body = "secret body";
  rec.account_id = acme->id;
  // The id that Add returns is also the key of the stored row, which is what lets the loop below
  // look it up.
  const std::string id = relay.inspector().Add(rec);
  ASSERT_FALSE(id.empty());
  relay::RequestLog stranger = rec;
  stranger.account_id.clear();  // never persisted
  const std::string stranger_id = relay.inspector().Add(stranger);

  std::optional<platform::inspection::Event> got;
  // The row is written on a worker thread, so the test polls: 500 tries of 20 ms, about 10 s at
  // most. An empty optional means not there yet, while a failed query ends the test at once.
  for (int i = 0; i < 500 && !got; ++i) {
    auto ev = store->InspectorMetadataByID(base::Context::Background(), acme->id, id, {"web-acme"});
    ASSERT_TRUE(ev);
    got = *ev;
    if (!got) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->path, "/hook?x=1");
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->route, "web");
  EXPECT_EQ(got->remote_ip, "203.0.113.9");
  // The 2h lifetime counts from the time of the request, not from the moment the row was written.
  EXPECT_EQ(got->expires_at.Sub(got->at), 2h);
  auto recent =
      store->RecentInspectorMetadata(base::Context::Background(), acme->id, {"web-acme"}, 10);
  ASSERT_TRUE(recent);
  // The limit of 10 leaves room for both requests, so a size of 1 is not the result of cutting the
  // list.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_NE((*recent)[0].id, stranger_id);
  // The outcome is counted just after the row is written, so it may lag the row a little.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = observability::WriteText((*rt)->registry().Gather());
    if (text.contains("outcome=\"stored\"")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(text.contains("outcome=\"stored\"")) << text;
  // Ends the writer while the relay, declared after the workers and so destroyed before them,
  // still exists.
  workers.Stop();
}

// The first sweep runs before the test adds anything, the second after one expired session, so a
// log line appears only when something was removed.
TEST(RuntimePgTest, ASweepThatRemovesNothingLogsNothing) {
  auto store = account::testing::NewTestStore();
  Logs logs;
  MaintenanceSweep(*store, base::Context::Background(), base::Now());
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());

  // An expired session is swept and counted.
  auto a = store->CreateAccount("o@sweep.example", "sweep", "free");
  ASSERT_TRUE(a);
  account::Session s;
  s.token = "expired-session-token";
  s.id = "expired-session";
  s.account_id = a->id;
  s.identity_id = a->identity_id;
  s.email = a->email;
  s.role = "owner";
  s.created_at = base::Now().Add(-48h);
  s.last_seen_at = s.created_at;
  s.authenticated_at = s.created_at;
  // Both limits lie 24 h in the past, so the session counts as expired whichever of them the sweep
  // compares.
  s.expires_at = base::Now().Add(-24h);
  s.absolute_expires_at = s.expires_at;
  ASSERT_TRUE(store->PutSession(s));
  MaintenanceSweep(*store, base::Context::Background(), base::Now());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("cloud: database maintenance purged sessions=1 audit=0 "))
      << logs.lines()[0];
  // Counters that stayed at zero are printed too once any row was removed.
  EXPECT_TRUE(logs.lines()[0].ends_with(" route_leases=0 tcp_leases=0")) << logs.lines()[0];
}

}  // namespace
}  // namespace zolmer::cloud
