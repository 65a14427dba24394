// The audit chain and the retention sweep of the PostgreSQL store.
#include <gtest/gtest.h>

#include "account/audit.h"
#include "account/contract/fixture.h"
#include "account/errors.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "base/log.h"

namespace zolmer::account {
namespace {

using std::chrono::hours;
using testing::InsertAccount;
using testing::Sql;
using testing::SqlText;

constexpr auto kDay = hours(24);

// A store whose clock the test moves: events are written at the times it shows.
class PgStoreAuditTest : public ::testing::Test {
 protected:
  // The store reads its time through clock_, so moving the clock later changes the time AddAudit
  // writes without rebuilding the store.
  PgStoreAuditTest() : clock_(Start()), store_(testing::NewTestStore(clock_.AsClock())) {}

  // 15 December 2026, noon.
  static base::Time Start() { return base::Time::Date(2026, 12, 15, 12, 0, 0); }

  // Leaves the clock at the given time, so a plain AddAudit afterwards is stamped with it too.
  // Within one workspace call it oldest first, because the trigger raises an earlier time to that
  // of the newest event.
  void AddAt(base::Time at, std::string_view account, std::string_view target) {
    clock_.Set(at);
    store_->AddAudit(account, "owner", "thing.do", target, "", "");
  }

  // Every event of the workspace, oldest first.
  std::vector<AuditEvent> Chain(std::string_view account) {
    // The store returns the newest event first, while the chain is verified from its oldest event
    // on, hence the reversal. The limit of 1000 is far above what these tests write.
    auto events = store_->AuditForAccount(account, 1000, 0);
    std::reverse(events.begin(), events.end());
    return events;
  }

  // An empty result means the workspace exists but has no anchor yet. A failed lookup gives "?",
  // which is neither empty nor a hex hash, so the caller's comparison fails as well.
  std::string Anchor(std::string_view account) {
    auto got = store_->AuditChainAnchor(base::Context(), account);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or("?");
  }

  // The sweep runs as of Start() wherever AddAt has left the clock, so the age of an event is its
  // distance from Start().
  base::Result<MaintenanceResult> Sweep(const RetentionPolicy& policy = DefaultRetentionPolicy()) {
    return store_->Maintain(base::Context(), Start(), policy);
  }

  // Must stay declared before store_: members are built in this order and destroyed in reverse, so
  // the clock exists for as long as the store that reads it.
  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreAuditTest, EventsAreRepairedChainedAndPaged) {
  InsertAccount(*store_, "acme");
  clock_.Set(Start() + base::Duration(700));  // inside a microsecond
  // The lengths are explicit because a string built from a plain literal would stop at the NUL.
  // The 0xff byte becomes U+FFFD, the unit separator a blank, and the NUL is dropped, so the
  // target reads "key".
  store_->AddAudit("acme", std::string("ev\xff\x1fil", 6), "key.create", std::string("k\0ey", 4),
                   "203.0.113.7", "d\x1f");
  // Written at the same clock time as the event before it, so only the id decides which of the two
  // comes first.
  store_->AddAudit("acme", "owner", "key.revoke", "key", "", "");
  AddAt(Start() + hours(1), "acme", "3");
  auto events = Chain("acme");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].actor, "ev\uFFFD il");
  EXPECT_EQ(events[0].target, "key");
  EXPECT_EQ(events[0].detail, "d ");
  EXPECT_EQ(events[0].at, Start());
  EXPECT_EQ(events[1].at, Start());
  EXPECT_LT(events[0].id, events[1].id);
  EXPECT_TRUE(events[0].prev_hash.empty());
  EXPECT_TRUE(VerifyAuditChainFrom("acme", "", events).has_value());

  // Pages count from the newest event: offset 1 skips the third event, and the two rows left are
  // the second and then the first.
  auto page = store_->AuditForAccount("acme", 2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, events[1].id);
  EXPECT_EQ(page[1].id, events[0].id);
  // PostgreSQL refuses a negative LIMIT or OFFSET, and AuditForAccount turns a failed query into
  // an empty list.
  EXPECT_TRUE(store_->AuditForAccount("acme", -1, 0).empty());
  EXPECT_TRUE(store_->AuditForAccount("acme", 10, -1).empty());

  // The anchor query starts from the accounts row, which is how a workspace without an anchor
  // differs from one that does not exist.
  EXPECT_EQ(Anchor("acme"), "");
  EXPECT_FAILS_WITH(store_->AuditChainAnchor(base::Context(), "missing"), kNotFound);
}

TEST_F(PgStoreAuditTest, AnEventThatCannotBeStoredIsLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // No accounts row has this id, so the insert fails. AddAudit returns nothing, which leaves the
  // log line as the only sign of the loss.
  store_->AddAudit("missing", "owner", "key.create", "k", "", "");
  // The sink refers to local variables, so it has to be removed before they go out of scope.
  base::SetLogSink(nullptr);
  // The sink hears the whole process: on a loaded machine the query may be logged as slow too.
  std::vector<std::string> audit;
  for (const std::string& l : lines) {
    if (l.find("audit event") != std::string::npos) audit.push_back(l);
  }
  ASSERT_EQ(audit.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(audit[0].find("postgres: audit event \"key.create\" of workspace \"missing\" not "
                          "recorded: "),
            std::string::npos)
      << audit[0];
}

TEST_F(PgStoreAuditTest, SweepDeletesPerPolicyAndAnchorsTheKeptChain) {
  for (auto id : {"acme", "short", "lapsed"}) InsertAccount(*store_, id);
  for (auto id : {"acme", "short", "lapsed"}) {
    AddAt(Start() - 500 * kDay, id, "old-1");
    AddAt(Start() - 450 * kDay, id, "old-2");
    AddAt(Start() - 100 * kDay, id, "mid");
    AddAt(Start() - 10 * kDay, id, "new");
  }
  // "short" keeps 30 days; the override of "lapsed" has expired.
  Sql(*store_,
      "INSERT INTO entitlement_overrides (account_id, product, name, kind, int_value, reason, "
      "expires_at) VALUES ('short', 'platform', 'platform.audit_retention_days', 'quota', 30, "
      "'contract', NULL), ('lapsed', 'platform', 'platform.audit_retention_days', 'quota', 30, "
      "'trial', $1)",
      {pgsql::Time(Start() - kDay)});
  // Read before the sweep, since the row is deleted by it and its hash then survives only as the
  // anchor.
  const std::string acme_old2 = Chain("acme")[1].event_hash;

  auto swept = Sweep();
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  // "acme" and "lapsed" lose the two old events under the default period; "short" loses "mid" as
  // well, being 100 days old against its 30.
  EXPECT_EQ(swept->audit_events, 2 + 3 + 2);
  for (auto [id, kept] : {std::pair{"acme", 2u}, {"short", 1u}, {"lapsed", 2u}}) {
    auto chain = Chain(id);
    ASSERT_EQ(chain.size(), kept) << id;
    const std::string anchor = Anchor(id);
    EXPECT_EQ(chain.front().prev_hash, anchor) << id;
    EXPECT_TRUE(VerifyAuditChainFrom(id, anchor, chain).has_value()) << id;
  }
  EXPECT_EQ(Anchor("acme"), acme_old2);

  // Nothing new to remove: the anchor stays; the next event continues the chain.
  auto again = Sweep();
  ASSERT_TRUE(again.has_value());
  // With no event before the cutoff, the anchor statement selects no row either, so the stored
  // anchor is not touched.
  EXPECT_EQ(again->audit_events, 0);
  EXPECT_EQ(Anchor("acme"), acme_old2);

  // A whole log expired: the next event chains from the anchor.
  auto all = DefaultRetentionPolicy();
  // Dividing 23 hours by 24 gives 0 whole days, so the cutoff is now itself. The policy is still
  // valid, because only periods below one tick are refused.
  all.audit_events = hours(23);  // under a day: everything before now goes
  auto cleared = Sweep(all);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(Chain("acme").empty());
  const std::string last = Anchor("acme");
  AddAt(Start() + hours(1), "acme", "after");
  ASSERT_EQ(Chain("acme").size(), 1u);
  EXPECT_EQ(Chain("acme")[0].prev_hash, last);
}

TEST_F(PgStoreAuditTest, SweepRemovesExpiredRowsOfEveryKind) {
  InsertAccount(*store_, "acme");
  const base::Context ctx;
  const base::Time now = Start();
  // Usage months: with 24 kept and now in December 2026, November 2024 goes.
  for (auto month : {"2024-11", "2024-12", "2026-12"}) {
    Sql(*store_, "INSERT INTO usage (account_id, month, bytes) VALUES ('acme', $1, 1)",
        {pgsql::Text(month)});
  }
  // Expiry is inclusive: a session that ends exactly at now is deleted, and one with an hour left
  // stays.
  Sql(*store_,
      "INSERT INTO sessions (token, account_id, expires_at) VALUES ('gone', 'acme', $1), "
      "('kept', 'acme', $2)",
      {pgsql::Time(now), pgsql::Time(now + hours(1))});
  // Rate-limit windows: one that ended long ago, one still open at now.
  ASSERT_TRUE(store_->Allow(ctx, "web\n198.51.100.1", 5, std::chrono::seconds(60), now - kDay));
  ASSERT_TRUE(store_->Allow(ctx, "web\n198.51.100.2", 5, std::chrono::seconds(60), now));
  Sql(*store_,
      "INSERT INTO relay_route_leases (name, relay_id, internal_url, session_id, expires_at) "
      "VALUES ('old', 'r', 'http://r', 's', $1)",
      {pgsql::Time(now - hours(1))});

  auto swept = Sweep();
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(swept->usage_rows, 1);
  EXPECT_EQ(swept->sessions, 1);
  EXPECT_EQ(swept->rate_limits, 1);
  EXPECT_EQ(swept->route_leases, 1);
  // The bound is 2024-12 and the comparison is strict, so that month itself is kept.
  EXPECT_EQ(SqlText(*store_, "SELECT string_agg(month, ',' ORDER BY month) FROM usage"),
            "2024-12,2026-12");
  EXPECT_EQ(SqlText(*store_, "SELECT bucket_key FROM distributed_rate_limits"),
            "web\n198.51.100.2");
  EXPECT_EQ(SqlText(*store_, "SELECT token FROM sessions"), "kept");
}

TEST_F(PgStoreAuditTest, ABadPolicyOrAFailedStatementChangesNothing) {
  InsertAccount(*store_, "acme");
  AddAt(Start() - 500 * kDay, "acme", "old");
  AddAt(Start() - kDay, "acme", "new");
  for (auto change : std::vector<std::function<void(RetentionPolicy&)>>{
           [](RetentionPolicy& p) { p.audit_events = {}; },
           [](RetentionPolicy& p) { p.privacy_jobs = base::Duration(-1); },
           [](RetentionPolicy& p) { p.usage_months = 0; }}) {
    // Starts from the defaults each time, so the one changed field is what gets the policy
    // refused.
    RetentionPolicy p = DefaultRetentionPolicy();
    change(p);
    EXPECT_FAILS_WITH(Sweep(p), kInvalidRetentionPolicy);
  }
  // A statement late in the sweep fails: the anchor and the deletions before it roll back.
  Sql(*store_,
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // A statement trigger fires even when the DELETE matches no row, which matters because this test
  // puts nothing in the table.
  Sql(*store_,
      "CREATE TRIGGER refuse BEFORE DELETE ON tcp_route_leases FOR EACH STATEMENT "
      "EXECUTE FUNCTION refuse()");
  // By the time this table's turn comes, the anchor is written and "old" is deleted within the
  // transaction, so there is real work to roll back.
  auto failed = Sweep();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("retention query \"DELETE FROM tcp_route_leases", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(Chain("acme").size(), 2u);
  EXPECT_EQ(Anchor("acme"), "");
  Sql(*store_, "DROP TRIGGER refuse ON tcp_route_leases");
  // The same sweep succeeds once the trigger is gone, so the failed one left nothing behind that
  // blocks a retry.
  ASSERT_TRUE(Sweep().has_value());
  EXPECT_EQ(Chain("acme").size(), 1u);
}

TEST_F(PgStoreAuditTest, AnOverrideBeyondAnyCalendarKeepsEverythingAndStopsNoSweep) {
  InsertAccount(*store_, "acme");
  InsertAccount(*store_, "bravo");
  AddAt(Start() - 500 * kDay, "acme", "old");
  AddAt(Start() - 500 * kDay, "bravo", "old");
  // The value does not fit the integer that make_interval takes. It is capped at 1000000 before
  // the cast; without that the statement would fail and "bravo" would not be swept either.
  Sql(*store_,
      "INSERT INTO entitlement_overrides (account_id, product, name, kind, int_value, reason) "
      "VALUES ('acme', 'platform', 'platform.audit_retention_days', 'quota', 9000000000000, 'x')");
  auto swept = Sweep();
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(Chain("acme").size(), 1u);
  EXPECT_TRUE(Chain("bravo").empty());
  // A negative one is no period: the default holds, and recent events stay.
  AddAt(Start() - 10 * kDay, "acme", "recent");
  // Taken literally, -5 days would put the cutoff five days after now and delete "recent" too. The
  // CASE yields NULL instead, so the default applies and only "old" goes.
  Sql(*store_, "UPDATE entitlement_overrides SET int_value = -5");
  ASSERT_TRUE(Sweep().has_value());
  auto kept = Chain("acme");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].target, "recent");
}

}  // namespace
}  // namespace zolmer::account
