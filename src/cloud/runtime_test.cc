/*
 * Runs the hosted runtime over the memory store and a database address that refuses connections,
 * so no server is needed. The meter tests share a fixture: bytes added to a relay's per-workspace
 * meters are turned by a tick into pending records, which then go to a ledger that can be switched
 * off. Those tests use a fake clock and mostly call the tick by hand, which makes quantities and
 * timestamps exact. The privacy test has a real worker thread, so it waits for a metric and stops
 * the workers before it reads the job.
 */
#include "cloud/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "account/memstore.h"
#include "base/log_writer.h"
#include "base/strings.h"
#include "observability/metrics.h"
#include "relay/inspector.h"
#include "relay/relay.h"
#include "support/captured_logs.h"
#include "support/scoped_env.h"

using namespace std::chrono_literals;

namespace zolmer::cloud {
namespace {

using Logs = zolmer::testing::CapturedLogs;
using zolmer::testing::ScopedEnv;

// The whole list of lines is compared, so this also fixes that the memory store is chosen without
// any connection attempt being reported.
TEST(OpenStoreTest, EmptyURLGivesTheMemoryStore) {
  Logs logs;
  auto store = TryOpenStore("");
  ASSERT_TRUE(store);
  EXPECT_NE(std::dynamic_pointer_cast<account::MemStore>(*store), nullptr);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "cloud: no DATABASE_URL \u2014 using in-memory store (accounts reset "
                              "on restart)"});
}

// Nothing listens on port 1 of loopback, so every attempt fails at once.
constexpr std::string_view kDeadDatabase =
    "postgres://nobody@127.0.0.1:1/none?connect_timeout=2&sslmode=disable";

// Of 11 attempts, numbers 1, 5 and 10 are logged. The last one falls outside that pattern, so its
// error reaches the caller only through the result.
TEST(OpenStoreTest, ReportsTheFirstAttemptAndEveryFifthThenTheLastError) {
  Logs logs;
  auto store = TryOpenStore(std::string(kDeadDatabase), {.attempts = 11, .pause = 1ms});
  ASSERT_FALSE(store);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("cloud: waiting for Postgres (attempt 1): ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("cloud: waiting for Postgres (attempt 5): ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("cloud: waiting for Postgres (attempt 10): ")) << lines[2];
  // This compares the error of attempt 11 with the line of attempt 10; they match because a
  // refused connection reads the same each time.
  EXPECT_EQ(lines[2], "cloud: waiting for Postgres (attempt 10): " + store.error().message());
}

TEST(OpenStoreDeathTest, EndsTheProcessAfterTheLastAttempt) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, so threads left in the parent cannot upset it. The expected message is matched against
  // the child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OpenStore(std::string(kDeadDatabase), {.attempts = 1, .pause = 1ms}),
              ::testing::ExitedWithCode(1), "cloud: could not reach Postgres after retries: ");
}

// For the flush interval, 1s is the lowest value accepted; shorter, unreadable and absent values
// all give 5s.
TEST(SettingsTest, Intervals) {
  EXPECT_EQ(UsageFlushInterval(std::nullopt), 5s);
  EXPECT_EQ(UsageFlushInterval("500ms"), 5s);
  EXPECT_EQ(UsageFlushInterval("soon"), 5s);
  EXPECT_EQ(UsageFlushInterval("2"), 5s);  // a number needs its unit
  EXPECT_EQ(UsageFlushInterval("1s"), 1s);
  EXPECT_EQ(UsageFlushInterval("2s"), 2s);

  // Capture begins here, so only the maintenance interval is held to its logging rule: an absent
  // value falls back silently, while one that was set but refused is named in a warning.
  Logs logs;
  EXPECT_EQ(MaintenanceInterval(std::nullopt), 24h);
  // Exactly one minute is still valid, and using it logs nothing.
  EXPECT_EQ(MaintenanceInterval("1m"), 1min);
  EXPECT_EQ(logs.lines().size(), 0u);
  EXPECT_EQ(MaintenanceInterval("30s"), 24h);
  EXPECT_EQ(MaintenanceInterval("daily"), 24h);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "cloud: invalid ZOLMER_MAINTENANCE_INTERVAL \"30s\"; using 24h0m0s",
                "cloud: invalid ZOLMER_MAINTENANCE_INTERVAL \"daily\"; using 24h0m0s"}));
}

// Each value goes through both parsers. They ignore case alike and differ only on surrounding
// spaces: " 1" turns durable metadata on, because that value is trimmed, but does not ask for the
// seed.
TEST(SettingsTest, Switches) {
  struct Case {
    std::string_view value;
    bool durable;
    bool seed;
  };
  const Case cases[] = {
      {"1", true, true},     {"true", true, true},   {" TRUE ", true, false},
      {"TRUE", true, true},  {" true", true, false}, {" 1", true, false},
      {"yes", false, false}, {"", false, false},     {"0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurableInspectorEnabledFrom(c.value), c.durable) << '"' << c.value << '"';
    EXPECT_EQ(DevSeedRequestedFrom(c.value), c.seed) << '"' << c.value << '"';
  }
}

// Sixteen random bytes print as 32 hex digits. Two calls must differ, since the ledger uses the id
// to recognise a record it has already taken.
TEST(UsageSourceIDTest, FreshLowerCaseHex) {
  const std::string a = UsageSourceID(), b = UsageSourceID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

// The domain is trimmed and lower-cased first, then must be localhost or end in a dot followed by
// localhost. So "notlocalhost" fails for want of the dot, and "localhost.example" because the name
// is not at the end.
TEST(SeedTest, LocalDomainsOnly) {
  struct Case {
    std::string_view domain;
    bool seeded;
  };
  const Case cases[] = {
      {"localhost", true},          {"LOCALHOST", true},
      {" app.localhost ", true},    {"App.LocalHost", true},
      {"localhost.example", false}, {"example.com", false},
      {"notlocalhost", false},      {"", false},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that finding no workspace after a refusal says something about
    // that very call.
    auto store = account::NewMemStore();
    auto seeded = SeedDevelopmentStore(store, c.domain, "dev-password-1");
    EXPECT_EQ(seeded.has_value(), c.seeded) << c.domain;
    if (!c.seeded) {
      ASSERT_FALSE(seeded);
      // The message quotes the domain as it was compared, not as it was given.
      const std::string lowered = base::ToLowerASCII(base::TrimSpace(c.domain));
      EXPECT_EQ(seeded.error().message(),
                "ZOLMER_DEV_SEED is refused for non-local domain \"" + lowered + "\"");
      EXPECT_FALSE(store->AccountBySlug("demo"));
    }
  }
}

// Seeding again must keep the account: the id stays the same while the old password stops working
// and the new one is accepted.
TEST(SeedTest, CreatesOnceThenRefreshesPasswordAndVerification) {
  auto store = account::NewMemStore();
  ASSERT_TRUE(SeedDevelopmentStore(store, "localhost", "first-password"));
  auto first = store->AccountBySlug("demo");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->email, kSeedOwner);
  EXPECT_EQ(first->plan_name, "pro");
  EXPECT_FALSE(first->email_verified_at.IsZero());
  EXPECT_TRUE(store->VerifyLogin(kSeedOwner, "first-password"));

  ASSERT_TRUE(SeedDevelopmentStore(store, "localhost", "second-password"));
  auto second = store->AccountBySlug("demo");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_FALSE(store->VerifyLogin(kSeedOwner, "first-password"));
  EXPECT_TRUE(store->VerifyLogin(kSeedOwner, "second-password"));
}

// Both refusals must leave the store as it was: without a password no workspace appears, and a
// "demo" owned by someone else is not taken over.
TEST(SeedTest, RefusesWithoutPasswordAndForAnotherOwner) {
  auto store = account::NewMemStore();
  auto none = SeedDevelopmentStore(store, "localhost", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "ZOLMER_DEV_SEED_PASSWORD must be set for the development seed");
  EXPECT_FALSE(store->AccountBySlug("demo"));

  auto other = store->CreateAccount("someone@example.com", "demo", "free");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store->SetPassword(other->id, "their-password"));
  // The snapshot is read after the password is set, so the comparison below covers only what the
  // seed might change.
  auto before = store->AccountBySlug("demo");
  ASSERT_TRUE(before);
  auto taken = SeedDevelopmentStore(store, "localhost", "dev-password-1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "workspace demo already belongs to a different account");
  auto after = store->AccountBySlug("demo");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE(store->VerifyLogin("someone@example.com", "their-password"));
}

// The memory store's ledger behind a switch that makes every write fail, recording the writes
// that went through in order.
class SwitchedLedger final : public account::UsageRecorder {
 public:
  explicit SwitchedLedger(std::shared_ptr<account::MemStore> store) : store_(std::move(store)) {}
  // Passes through even while down is set; the switch affects writes alone.
  base::Result<std::int64_t> ReconcileUsage(std::string_view account_id, std::string_view product,
                                            std::string_view metric,
                                            std::string_view month) override {
    return store_->ReconcileUsage(account_id, product, metric, month);
  }
  base::Result<void> RecordUsage(const account::UsageRecord& record) override {
    // Fails before the store is touched, so a failed write leaves nothing behind and the same
    // record can be sent again later.
    if (down) return base::Fail("ledger: connection refused");
    auto r = store_->RecordUsage(record);
    // A record the store itself refuses is not listed either.
    if (r) written.push_back(record);
    return r;
  }
  // These fields have no lock, so tests must set and read them while no ticker thread is running.
  bool down = false;
  std::vector<account::UsageRecord> written;

 private:
  std::shared_ptr<account::MemStore> store_;
};

// Sets up three workspaces whose position in ids_ (alpha 0, bravo 1, charlie 2) is the index the
// helpers take. The clock starts at noon on 1 March 2026, and the few seconds some tests add keep
// every record in the month that Ledger reads.
class MeterTest : public ::testing::Test {
 protected:
  MeterTest()
      : clock_(base::Time::Date(2026, 3, 1, 12)),
        relay_(relay::RelayDeps{.base_domain = "localhost"}) {
    store_ = account::NewMemStore();
    ledger_ = std::make_shared<SwitchedLedger>(store_);
    for (const char* slug : {"alpha", "bravo", "charlie"}) {
      auto a = store_->CreateAccount(std::string(slug) + "@example.com", slug, "free");
      ids_.push_back(a->id);
    }
  }
  // The one-hour interval keeps a started ticker from firing during a test. Each call builds a
  // loop with its own pending list, over the fixture's shared meters and ledger.
  std::shared_ptr<MeterLoop> Loop(std::size_t max_pending = 1000) {
    return std::make_shared<MeterLoop>(relay_.registry(), store_,
                                       MeterOptions{.now = clock_.AsClock(),
                                                    .interval = 1h,
                                                    .max_pending = max_pending,
                                                    .recorder = ledger_});
  }
  // Adds to the workspace's counter directly, so no traffic is needed; amounts added between two
  // readings end up in one record.
  void Meter(int i, std::uint64_t bytes) { relay_.registry().AcctMeter(ids_[i])->fetch_add(bytes); }
  // Reads the store itself rather than the switched ledger, so the total is the sum of what was
  // really written.
  std::int64_t Ledger(int i) {
    return *store_->ReconcileUsage(ids_[i], "tunnels", "bytes", "2026-03");
  }

  base::FakeClock clock_;
  relay::Relay relay_;
  std::shared_ptr<account::MemStore> store_;
  std::shared_ptr<SwitchedLedger> ledger_;
  std::vector<std::string> ids_;
};

TEST_F(MeterTest, OneRecordPerWorkspaceThatMetered) {
  auto loop = Loop();
  Meter(0, 100);
  Meter(2, 7);
  loop->Tick();
  // Workspace 1 metered nothing, and a zero meter makes no record.
  ASSERT_EQ(ledger_->written.size(), 2u);
  for (const auto& r : ledger_->written) {
    EXPECT_EQ(r.product, "tunnels");
    EXPECT_EQ(r.metric, "bytes");
    EXPECT_EQ(r.occurred_at, clock_.Now());
    EXPECT_EQ(r.source_id.size(), 32u);
  }
  EXPECT_EQ(Ledger(0), 100);
  EXPECT_EQ(Ledger(1), 0);
  EXPECT_EQ(Ledger(2), 7);
  // Reading a meter also takes its bytes away; otherwise this tick would charge the same 100 and 7
  // again.
  loop->Tick();  // nothing metered since
  EXPECT_EQ(ledger_->written.size(), 2u);
  EXPECT_TRUE(loop->pending().empty());
}

// Two ticks against a failing ledger meter 10, 11, 12 and then 20, 21, 22 bytes, which leaves six
// records waiting.
TEST_F(MeterTest, FailingLedgerKeepsRecordsInOrderAndLogsOnce) {
  Logs logs;
  auto loop = Loop();
  ledger_->down = true;
  std::vector<account::UsageRecord> made;
  for (int tick = 0; tick < 2; ++tick) {
    for (int i = 0; i < 3; ++i) Meter(i, 10 * (tick + 1) + i);
    loop->Tick();
    // Moving the clock between the ticks gives the two batches times 5 s apart, which shows later
    // that a retry keeps the original time.
    clock_.Advance(5s);
  }
  ASSERT_EQ(loop->pending().size(), 6u);
  // A copy, because pending() returns a reference to the list that the next successful tick
  // empties.
  made = loop->pending();
  EXPECT_EQ(logs.Count("usage ledger persistence failed; retaining batches for retry: "), 1);
  EXPECT_EQ(logs.lines().front(),
            "usage ledger persistence failed; retaining batches for retry: ledger: connection "
            "refused");
  loop->Tick();  // still down, nothing new metered
  EXPECT_EQ(loop->pending(), made);
  // Three failing ticks give one line: after the first report the loop stays quiet until its list
  // has been empty again.
  EXPECT_EQ(logs.lines().size(), 1u);

  ledger_->down = false;
  loop->Tick();
  EXPECT_TRUE(loop->pending().empty());
  EXPECT_EQ(ledger_->written, made);  // same order, ids and times as when they were made
  EXPECT_EQ(made[0].occurred_at, made[2].occurred_at);
  EXPECT_EQ(made[3].occurred_at, made[0].occurred_at.Add(5s));
  // Workspace 0 gets 10 + 20 = 30 and workspace 2 gets 12 + 22 = 34, so the retries neither lost
  // nor doubled a record.
  EXPECT_EQ(Ledger(0), 10 + 20);
  EXPECT_EQ(Ledger(2), 12 + 22);

  // A new run of failures is reported again.
  ledger_->down = true;
  Meter(1, 5);
  loop->Tick();
  EXPECT_EQ(logs.Count("usage ledger persistence failed"), 2);
}

// The limit bounds the list without losing bytes. Records of 1 and 2 bytes fill it; the 30 bytes
// that follow stay in their meter, grow by 12 and are later written as one record of 42.
TEST_F(MeterTest, AtThePendingLimitTheMetersKeepCounting) {
  auto loop = Loop(/*max_pending=*/2);
  ledger_->down = true;
  Meter(0, 1);
  Meter(1, 2);
  loop->Tick();
  ASSERT_EQ(loop->pending().size(), 2u);
  Meter(2, 30);
  loop->Tick();  // at the limit: the meters are not read
  Meter(2, 12);
  EXPECT_EQ(loop->pending().size(), 2u);
  ledger_->down = false;
  // The limit is applied to the list as the tick finds it, before the retries empty it, so the
  // meters are read only on the next tick.
  loop->Tick();  // the two retried, then nothing new this tick
  EXPECT_EQ(ledger_->written.size(), 2u);
  loop->Tick();
  ASSERT_EQ(ledger_->written.size(), 3u);
  EXPECT_EQ(ledger_->written[2].quantity, 42);  // one larger record
}

// A record that the ledger turns down is kept and tried again, not dropped, and it does not stop
// the other workspace's 9 bytes from being written exactly once.
TEST_F(MeterTest, RefusedRecordsStayPendingForGood) {
  auto loop = Loop();
  Meter(0, 9);
  // The relay hands out a meter for an id that has no account in the store, which is what makes
  // the ledger refuse the record.
  relay_.registry().AcctMeter("gone-workspace")->fetch_add(5);
  loop->Tick();
  loop->Tick();
  ASSERT_EQ(loop->pending().size(), 1u);
  EXPECT_EQ(loop->pending()[0].account_id, "gone-workspace");
  EXPECT_EQ(Ledger(0), 9);
}

// The last tick has two jobs: it retries the 4 bytes left from the failed tick and reads the 6
// metered since, so workspace 1 ends at 10.
TEST_F(MeterTest, FinishWritesWhatWasMeteredSinceTheLastTick) {
  auto loop = Loop();
  ledger_->down = true;
  Meter(1, 4);
  loop->Tick();
  ASSERT_EQ(loop->pending().size(), 1u);
  // Switched back before Start, since the flag is not synchronised with the ticker's thread.
  ledger_->down = false;
  loop->Start();  // ticks hourly: no tick comes before Finish
  Meter(0, 300);
  Meter(1, 6);
  // True means the last tick ended within the limit; only then may the test look at pending()
  // without racing it.
  EXPECT_TRUE(loop->Finish(5s));
  EXPECT_EQ(Ledger(0), 300);
  EXPECT_EQ(Ledger(1), 10);
  EXPECT_TRUE(loop->pending().empty());
}

// No wait is needed, because the gauge is refreshed once before StartProductMetrics returns.
TEST(ProductMetricsTest, PublishesTheSevenStates) {
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  auto store = account::NewMemStore();
  ASSERT_TRUE(store->CreateAccount("a@example.com", "alpha", "free"));
  ASSERT_TRUE(store->CreateAccount("b@example.com", "bravo", "free"));
  Workers workers;
  StartProductMetrics(store, **rt, workers);
  const std::string text = observability::WriteText((*rt)->registry().Gather());
  // The needle includes the line break, so a value such as 20 cannot pass for 2.
  EXPECT_NE(text.find("state=\"total\",version=\"dev\"} 2\n"), std::string::npos) << text;
  // With "total" these make the seven states. A state that no account is in must still be
  // exported, with the value 0.
  for (const char* state :
       {"verified", "activated", "active_1d", "active_7d", "active_30d", "paid"}) {
    EXPECT_NE(text.find("state=\"" + std::string(state) + "\",version=\"dev\"} 0\n"),
              std::string::npos)
        << state;
  }
  workers.Stop();
}

// Both halves return no sink, for different reasons: "yes" does not ask for durable metadata and
// so logs nothing, while " TRUE " does ask, and the memory store cannot keep it.
TEST(InspectorPersistenceTest, MemoryStoreKeepsNoDurableMetadata) {
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  Logs logs;
  Workers workers;
  {
    ScopedEnv off{{"ZOLMER_INSPECTOR_DURABLE_METADATA", "yes"}};
    EXPECT_FALSE(StartInspectorPersistence(account::NewMemStore(), **rt, workers));
    EXPECT_TRUE(logs.lines().empty());
  }
  // After trimming and ignoring case this counts as "true", so the call gets as far as asking the
  // store and reports that it has no place for the metadata.
  ScopedEnv on{{"ZOLMER_INSPECTOR_DURABLE_METADATA", " TRUE "}};
  EXPECT_FALSE(StartInspectorPersistence(account::NewMemStore(), **rt, workers));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "durable inspector metadata requested but repository is unavailable"});
}

}  // namespace
}  // namespace zolmer::cloud

namespace zolmer::cloud {
namespace {

// The text exposition of the runtime, once it holds needle; what it holds after 10 s otherwise.
std::string WaitForSeries(observability::Runtime& rt, std::string_view needle) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = observability::WriteText(rt.registry().Gather());
    if (text.contains(needle)) break;
    std::this_thread::sleep_for(20ms);
  }
  // Comes back in either case, so callers check the text themselves and can print all of it on a
  // failure.
  return text;
}

// The job is requested before the worker starts, so the worker's first look, made at once, can
// already find it.
TEST(PrivacyWorkerTest, RunsDueJobsAndCountsThem) {
  auto rt = observability::Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  auto store = account::NewMemStore();
  auto a = store->CreateAccount("p@example.com", "privacy", "free");
  ASSERT_TRUE(a);
  auto job = store->RequestPrivacyJob(base::Context::Background(), a->id, "export");
  ASSERT_TRUE(job);
  Workers workers;
  StartPrivacyWorker(store, **rt, workers);
  const std::string text = WaitForSeries(**rt, "outcome=\"processed\"");
  EXPECT_TRUE(text.contains("zolmer_privacy_jobs_total{")) << text;
  // Repeats the needle of the wait, which does not itself say whether it was found.
  EXPECT_TRUE(text.contains("outcome=\"processed\"")) << text;
  // Stop waits for the worker's thread, so the job's status is read when nothing can still be
  // changing it.
  workers.Stop();
  auto done = store->PrivacyJob(base::Context::Background(), a->id, job->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed");
}

}  // namespace
}  // namespace zolmer::cloud
