/*
 * Checks the migration loader, the runner and the schema the embedded files produce. The loader
 * tests need no database. MigrateTest starts from an empty database and runs the migrations
 * itself, often changing schema_migrations by hand between runs; SchemaTest starts from a migrated
 * one and exercises constraints, cascades, column defaults and the audit hash chain. The helpers
 * at the top run SQL on a connection separate from the runner's, so results are read back
 * independently of it.
 */
#include "account/migrations.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/audit.h"
#include "support/pg_test_db.h"

namespace zolmer::account {
namespace {

using base::EmbeddedFile;

// Each call starts a new two-minute limit, so a statement that hangs ends in an error and does not
// block the run.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(2)); }

// Reports a failed connection and returns null, since a function with a result cannot use a fatal
// assertion. The callers assert that the pointer is set before using it.
std::unique_ptr<PgConn> Connect(const std::string& url) {
  auto c = PgConn::Open(Ctx(), {.dsn = url});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// Runs sql and returns the first field of the first row ("" when there is none).
std::string Scalar(PgConn& c, std::string_view sql, const PgParams& params = {}) {
  auto r = c.Exec(Ctx(), sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  if (!r || r->Size() == 0) return "";
  return r->Str(0, 0);
}

// A fatal assertion here leaves only this helper: the failure is recorded, but the calling test
// goes on with its next line.
void Script(PgConn& c, std::string_view sql) {
  auto r = c.ExecScript(Ctx(), sql);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// Returns the first n embedded migrations. Cutting off the end leaves versions 1 to n without a
// gap, which MigratePgWith needs. The default is the size of the whole set and has to grow with
// it: a larger n would make resize append blank entries.
std::vector<Migration> Embedded(std::size_t n = 13) {
  auto all = LoadMigrations();
  EXPECT_TRUE(all.has_value());
  all->resize(n);
  return *all;
}

// Each set breaks one rule of the loader, and the whole message is compared, so a set refused for
// a different reason fails the test too.
TEST(LoadMigrationsTest, RefusesBadSets) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  // In the first set the third file has version 4 where 3 is expected; in the second the duplicate
  // 1 stands where 2 should be. "0001.sql" has no underscore at all, while "x1", "0000" and "-1"
  // have one but no usable number before it. The last set holds only names that are skipped, so it
  // ends with the same error as the empty set.
  const std::vector<Case> cases = {
      {{{"0001_a.sql", ""}, {"0002_b.sql", ""}, {"0004_d.sql", ""}},
       "migrations must be contiguous: got version 4 at position 3"},
      {{{"0001_a.sql", ""}, {"0001_b.sql", ""}},
       "migrations must be contiguous: got version 1 at position 2"},
      {{{"0002_b.sql", ""}}, "migrations must be contiguous: got version 2 at position 1"},
      {{{"0001.sql", ""}}, "migration \"0001.sql\" must be NNNN_name.sql"},
      {{{"x1_a.sql", ""}}, "migration \"x1_a.sql\" has invalid version"},
      {{{"0000_zero.sql", ""}}, "migration \"0000_zero.sql\" has invalid version"},
      {{{"-1_neg.sql", ""}}, "migration \"-1_neg.sql\" has invalid version"},
      {{}, "no embedded migrations"},
      {{{"README.md", "x"}, {"0001_a.sql.bak", ""}, {"sub/0001_a.sql", ""}},
       "no embedded migrations"},
  };
  for (const auto& c : cases) {
    auto r = LoadMigrations(c.files);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The files are given out of order with an unrelated one between them, so the result shows both
// the sorting and the skipping.
TEST(LoadMigrationsTest, SortsNamesAndChecksums) {
  std::vector<EmbeddedFile> files = {
      {"0002_second_step.sql", "B"}, {"notes.txt", ""}, {"0001_first.sql", "A"}};
  auto r = LoadMigrations(files);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].version, 1);
  EXPECT_EQ((*r)[0].name, "first");
  // The digest covers the file's bytes alone, here the single letter A, so renaming a file does
  // not change its checksum.
  EXPECT_EQ((*r)[0].checksum, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd");
  // Only the first underscore separates, so the second stays in the name.
  EXPECT_EQ((*r)[1].name, "second_step");
  EXPECT_EQ((*r)[1].sql, "B");
}

// Fixes the names and, since the loader demands contiguous versions, the version of each. A new
// migration has to be added at the end of this list, and the counts of 13 elsewhere in these tests
// change with it.
TEST(LoadMigrationsTest, EmbeddedSet) {
  auto r = LoadMigrations();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> names;
  for (const auto& m : *r) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "baseline", "integrity", "identity_platform", "enterprise_control",
                       "automation_webhooks", "billing_usage", "privacy_audit",
                       "inspector_metadata", "product_analytics", "tcp_route_leases",
                       "totp_replay_fencing", "temporary_mail", "agent_key_scope"}));
}

// One case for each branch of Text. Equal versions are neither behind nor ahead and get the
// general text.
TEST(SchemaVersionErrorTest, Texts) {
  EXPECT_EQ((SchemaVersionError{0, 13}.Text()),
            "database schema is behind: current=0 required=13; run `zolmer migrate up`");
  EXPECT_EQ(
      (SchemaVersionError{14, 13}.Text()),
      "database schema is ahead: current=14 supported=13; deploy a compatible Zolmer version");
  EXPECT_EQ((SchemaVersionError{13, 13}.Text()), "database schema is incompatible");
  // The wrapped error carries its own text but can still be recognized by comparison with the
  // sentinel.
  EXPECT_TRUE((SchemaVersionError{1, 2}.ToError()).Is(kSchemaVersionMismatch));
}

// Gives each test an empty database of its own. conn_ is used to inspect and alter the history,
// while the runner opens its own pool from url_.
class MigrateTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so tests can use conn_
  // without checking it.
  void SetUp() override {
    auto url = testing::PgEmptyDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    conn_ = Connect(url_);
    ASSERT_NE(conn_, nullptr);
  }
  // Opens a new pool on each call and so reads the state afresh. On failure it records the error
  // and returns a default state, all zero and not dirty.
  MigrationState Status() {
    auto st = PgMigrationStatus(Ctx(), url_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st.value_or(MigrationState{});
  }
  std::string url_;
  std::unique_ptr<PgConn> conn_;
};

// Takes a database through its first migration, then runs the migration again to show that the
// second run changes nothing.
TEST_F(MigrateTest, EmptyDatabaseToLatestAndAgain) {
  // schema_migrations does not exist yet. The status must report that as version 0 with an
  // unspoiled history, not as an error.
  EXPECT_EQ(Status().current, 0);
  EXPECT_FALSE(Status().dirty);
  auto pool = MigrationPool(url_);
  ASSERT_TRUE(pool.has_value());
  auto behind = CheckMigrationCompatibility(Ctx(), **pool);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().message(),
            "database schema is behind: current=0 required=13; run `zolmer migrate up`");

  ASSERT_TRUE(MigratePg(Ctx(), url_).has_value());
  // The count includes schema_migrations itself. A migration that adds or drops a table changes
  // this number.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "36");
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT string_agg(version || ':' || name, ',' ORDER BY version) "
                   "FROM schema_migrations"),
            "1:baseline,2:integrity,3:identity_platform,4:enterprise_control,"
            "5:automation_webhooks,6:billing_usage,7:privacy_audit,8:inspector_metadata,"
            "9:product_analytics,10:tcp_route_leases,11:totp_replay_fencing,"
            "12:temporary_mail,13:agent_key_scope");
  // The latest time of application is noted before the second run. If that run recorded anything
  // again, the row count or this time would differ.
  const std::string applied = Scalar(*conn_, "SELECT max(applied_at)::text FROM schema_migrations");
  ASSERT_TRUE(MigratePg(Ctx(), url_).has_value());
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM schema_migrations"), "13");
  EXPECT_EQ(Scalar(*conn_, "SELECT max(applied_at)::text FROM schema_migrations"), applied);
  MigrationState st = Status();
  EXPECT_EQ(st.current, 13);
  EXPECT_EQ(st.latest, 13);
  EXPECT_FALSE(st.dirty);
  // The same pool that saw the database behind now finds it compatible, so the check reads the
  // database on each call.
  EXPECT_TRUE(CheckMigrationCompatibility(Ctx(), **pool).has_value());
  // The runner's connection names itself and leaves no session lock behind.
  // The server is shared with the other cases running at the same time: count this database's.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                   "WHERE l.locktype = 'advisory' AND d.datname = current_database()"),
            "0");
}

// Leads one database through four kinds of history: behind, with an altered checksum, ahead, and
// with an unknown version. The altered checksum and the added version 14 are undone before the
// next step, because a leftover would change the error that step expects.
TEST_F(MigrateTest, BehindAheadModifiedAndUnknownHistories) {
  // Stopping at 12 gives a history that is valid but one version short. It is therefore behind and
  // not dirty, and the full run that follows applies just version 13.
  ASSERT_TRUE(MigratePgWith(Ctx(), url_, Embedded(12)).has_value());
  MigrationState st = Status();
  EXPECT_EQ(st.current, 12);
  EXPECT_FALSE(st.dirty);
  auto pool = MigrationPool(url_);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(CheckMigrationCompatibility(Ctx(), **pool).error().message(),
            "database schema is behind: current=12 required=13; run `zolmer migrate up`");
  ASSERT_TRUE(MigratePg(Ctx(), url_).has_value());
  EXPECT_EQ(Status().current, 13);

  // Index 4 is version 5. The binary's checksum is needed twice: in the expected message and to
  // restore the row afterwards.
  const std::string sum = Embedded()[4].checksum;
  Script(*conn_, "UPDATE schema_migrations SET checksum = 'abc' WHERE version = 5");
  auto modified = MigratePg(Ctx(), url_);
  ASSERT_FALSE(modified.has_value());
  EXPECT_EQ(modified.error().message(),
            "migration 0005 checksum mismatch: database=abc binary=" + sum);
  // The runner names the offending migration, while the status only sets a flag, so the
  // compatibility check has a single message for both kinds of damage.
  EXPECT_TRUE(Status().dirty);
  EXPECT_EQ(CheckMigrationCompatibility(Ctx(), **pool).error().message(),
            "database migration history has unknown versions or modified checksums");
  Script(*conn_, "UPDATE schema_migrations SET checksum = '" + sum + "' WHERE version = 5");

  // Stands for a database already migrated by a newer program.
  Script(*conn_, "INSERT INTO schema_migrations VALUES (14, 'future', 'x', now())");
  auto ahead = MigratePg(Ctx(), url_);
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().message(),
            "database schema is ahead: current=14 supported=13; deploy a compatible Zolmer "
            "version");
  EXPECT_TRUE(ahead.error().Is(kSchemaVersionMismatch));
  st = Status();
  // The unknown version still counts as the current one, and it makes the history dirty as well.
  EXPECT_EQ(st.current, 14);
  EXPECT_TRUE(st.dirty);
  Script(*conn_, "DELETE FROM schema_migrations WHERE version = 14");

  // A row below version 1 was never written by this runner: unknown, so the history is dirty.
  Script(*conn_, "INSERT INTO schema_migrations VALUES (0, 'zero', 'x', now())");
  st = Status();
  // Version 0 does not raise the maximum, so current equals latest here and only the dirty flag
  // tells that something is wrong.
  EXPECT_EQ(st.current, 13);
  EXPECT_TRUE(st.dirty);
  auto unknown = MigratePg(Ctx(), url_);
  ASSERT_FALSE(unknown.has_value());
  // The run is refused although no migration is missing: the history is checked before the runner
  // looks for work.
  EXPECT_EQ(unknown.error().message(), "migration history records unknown version 0");
  EXPECT_FALSE(CheckMigrationCompatibility(Ctx(), **pool).has_value());
}

// First shows that a missing record in the middle is filled in, then that a failing file leaves
// nothing behind and stops the run.
TEST_F(MigrateTest, MissingMiddleVersionsAndFailedFiles) {
  // The serial column numbers rows in the order of insertion, so the contents of t show which
  // files ran, and in what order.
  std::vector<EmbeddedFile> files = {
      {"0001_t.sql", "CREATE TABLE t (seq serial PRIMARY KEY, v int);"},
      {"0002_two.sql", "INSERT INTO t (v) VALUES (2);"},
      {"0003_three.sql", "INSERT INTO t (v) VALUES (3);"},
  };
  auto set = LoadMigrations(files);
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(MigratePgWith(Ctx(), url_, *set).has_value());
  // Only the record goes; the row that version 2 inserted stays. The runner goes by the records,
  // so it executes the file again.
  Script(*conn_, "DELETE FROM schema_migrations WHERE version = 2");
  ASSERT_TRUE(MigratePgWith(Ctx(), url_, *set).has_value());
  // The first run inserted 2 and 3, and the rerun of version 2 added another 2 at the end. Version
  // 3 was still recorded and did not run again.
  EXPECT_EQ(Scalar(*conn_, "SELECT string_agg(v::text, ',' ORDER BY seq) FROM t"), "2,3,2");

  // Two statements succeed before the division by zero, so the test can tell whether the whole
  // file is rolled back or only the statement that failed.
  files.push_back({"0004_bad.sql",
                   "CREATE TABLE u (x int); INSERT INTO t (v) VALUES (4); "
                   "SELECT 1/0;"});
  // A valid file behind the failing one. Its table must not appear, because the runner returns at
  // the first failure.
  files.push_back({"0005_never.sql", "CREATE TABLE never (x int);"});
  set = LoadMigrations(files);
  ASSERT_TRUE(set.has_value());
  auto r = MigratePgWith(Ctx(), url_, *set);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "apply migration 0004_bad: ERROR: division by zero (SQLSTATE 22012)");
  // The SQLSTATE is still readable after the runner has wrapped the error in its own text.
  EXPECT_EQ(PgSqlState(r.error()), "22012");
  // Neither the failed version nor the one after it was recorded, so a later run with a corrected
  // file would start at version 4.
  EXPECT_EQ(Scalar(*conn_, "SELECT max(version) FROM schema_migrations"), "3");
  EXPECT_EQ(Scalar(*conn_, "SELECT to_regclass('u') IS NULL AND to_regclass('never') IS NULL"),
            "t");
  // The three rows are those of 2, 3 and 2 from before; the 4 was rolled back.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM t"), "3");
}

// Starts three runners on the same empty database. One gets the advisory lock; the others wait,
// then find the versions recorded and have nothing to do, so all three succeed.
TEST_F(MigrateTest, ConcurrentRunnersApplyOnce) {
  std::vector<base::Result<void>> results(3);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of results, and the vector keeps its size until the
  // threads are joined, so no further locking is needed.
  for (auto& r : results) threads.emplace_back([&] { r = MigratePg(Ctx(), url_); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
  // Total and distinct versions are compared in one string: a version recorded twice would make
  // the two numbers differ.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT count(*) || '/' || count(DISTINCT version) FROM "
                   "schema_migrations"),
            "13/13");
}

// Builds the tables in an older shape, fills them with rows and runs the full set over them. The
// rows must survive, and the columns and tables added by the migrations must be filled from them.
// The data is chosen for its edge cases: an account without an email, a member with the owner's
// address in another case, and events whose ids run against their times.
TEST_F(MigrateTest, BaselineOverAnEarlierReleaseKeepsRows) {
  // The first tables as an earlier release made them, before later columns and checks.
  Script(*conn_, R"(
    CREATE TABLE accounts (id text PRIMARY KEY, email text UNIQUE, slug text NOT NULL UNIQUE,
                           plan text NOT NULL, created_at timestamptz NOT NULL);
    CREATE TABLE api_keys (id text PRIMARY KEY, account_id text NOT NULL REFERENCES accounts(id),
                           prefix text NOT NULL, hash text NOT NULL UNIQUE,
                           created_at timestamptz NOT NULL);
    CREATE TABLE names (name text PRIMARY KEY, account_id text NOT NULL REFERENCES accounts(id));
    CREATE TABLE members (id text PRIMARY KEY, account_id text NOT NULL REFERENCES accounts(id),
                          email text NOT NULL UNIQUE, password_hash text NOT NULL DEFAULT '',
                          role text NOT NULL DEFAULT 'member',
                          status text NOT NULL DEFAULT 'invited', invite_token text,
                          created_at timestamptz NOT NULL);
    CREATE TABLE audit_events (id bigserial PRIMARY KEY, account_id text NOT NULL
                               REFERENCES accounts(id), at timestamptz NOT NULL,
                               actor text NOT NULL DEFAULT '', action text NOT NULL,
                               target text NOT NULL DEFAULT '', ip text NOT NULL DEFAULT '',
                               detail text NOT NULL DEFAULT '');
    INSERT INTO accounts VALUES ('a1', 'Owner@Example.com', 'one', 'pro', '2020-01-01Z'),
                                ('a2', NULL, 'two', 'free', '2020-02-01Z');
    INSERT INTO api_keys VALUES ('k1', 'a1', 'zk_', 'h1', '2020-01-02Z');
    INSERT INTO names VALUES ('web', 'a1');
    INSERT INTO members VALUES ('m1', 'a1', 'owner@example.com', '', 'admin', 'active', NULL,
                                '2020-01-03Z'),
                               ('m2', 'a1', 'new@example.com', '', 'member', 'invited', 'tok',
                                '2020-01-04Z');
    INSERT INTO audit_events (account_id, at, action) VALUES
      ('a1', '2020-01-05Z', 'b.second'), ('a1', '2020-01-04Z', 'a.first'),
      ('a2', '2020-01-04Z', 'c.other');
  )");
  ASSERT_TRUE(MigratePg(Ctx(), url_).has_value());
  // An existing workspace gets an owner identity with the workspace's own id. Concatenating with
  // NULL gives NULL, and string_agg leaves such values out, so the expected string also shows that
  // no new column is null.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT string_agg(id || ':' || plan || ':' || suspended || ':' || "
                   "identity_id, ',' ORDER BY id) FROM accounts"),
            "a1:pro:false:a1,a2:free:false:a2");
  // The key was made before labels and scopes existed. The label comes out empty and the scope
  // "publish", so the two joined read "publish"; a null in either would yield no such text.
  EXPECT_EQ(Scalar(*conn_, "SELECT label || scope FROM api_keys WHERE id = 'k1'"), "publish");
  // a2 has no email, so its address is made from its id. m1 is absent because it shares the
  // identity a1; m2 has an address of its own and gets its own identity.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT string_agg(id || '=' || email, ',' ORDER BY id) FROM "
                   "identities"),
            "a1=Owner@Example.com,a2=a2@workspace.invalid,m2=new@example.com");
  // The member with the owner's address (in another case) joins the owner's identity; only the
  // active one counts as verified.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT string_agg(id || '>' || identity_id || ':' || "
                   "(email_verified_at IS NOT NULL), ',' ORDER BY id) FROM members"),
            "m1>a1:true,m2>m2:false");
  // m1 was an admin, but its identity already owns the workspace, so a single row with the role
  // owner remains for the pair.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT string_agg(account_id || '/' || identity_id || '/' || role, "
                   "',' ORDER BY identity_id) FROM account_identities"),
            "a1/a1/owner,a2/a2/owner,a1/m2/member");
  // The date is that of the account's creation, not that of its key a day later. The other
  // account, which has neither key nor name, stays without an activation time.
  EXPECT_EQ(Scalar(*conn_, "SELECT activated_at::date::text FROM accounts WHERE id = 'a1'"),
            "2020-01-01");
  EXPECT_EQ(Scalar(*conn_, "SELECT activated_at IS NULL FROM accounts WHERE id = 'a2'"), "t");

  // The chain fill links each workspace's older events in time order from an empty hash.
  auto rows = conn_->Exec(Ctx(),
                          "SELECT account_id, at, actor, action, target, ip, detail, "
                          "encode(prev_hash, 'hex'), encode(event_hash, 'hex') "
                          "FROM audit_events ORDER BY account_id, at, id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->Size(), 3);
  // The loop recomputes the chain in the order of the query. For a1 that puts "a.first" before
  // "b.second", although it was inserted later and has the higher id.
  std::string prev;
  std::string account;
  for (int i = 0; i < rows->Size(); ++i) {
    // Chains are separate for each workspace, so the first event of the next account must again
    // follow an empty hash.
    if (rows->Str(i, 0) != account) prev.clear();
    account = rows->Str(i, 0);
    AuditEvent e;
    // The server's own text form of a timestamp depends on session settings. Converting it to UTC
    // with microseconds gives the parser a fixed format and keeps the precision that goes into the
    // digest.
    e.at = *base::ParseRFC3339(Scalar(*conn_,
                                      "SELECT to_char($1::timestamptz AT TIME ZONE 'UTC', "
                                      "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')",
                                      {rows->Str(i, 1)}));
    // The inserted events set only the time and the action, so the other fields of e can stay at
    // their defaults.
    e.action = rows->Str(i, 3);
    EXPECT_EQ(rows->Str(i, 7), prev) << i;
    // The hash is computed from prev, which the line above has just compared with the stored link,
    // so a break is reported at the event where it occurs.
    EXPECT_EQ(rows->Str(i, 8), AuditEventHash(account, prev, e)) << i;
    prev = rows->Str(i, 8);
  }
}

// The schema on a database at the latest version.
class SchemaTest : public ::testing::Test {
 protected:
  // Sets up two workspaces, each owned by its own identity. Only i1 is linked to "acct" in
  // account_identities, and the service account "sa" belongs to that workspace; the mailbox cases
  // and the cascade test rely on both facts.
  void SetUp() override {
    auto url = testing::PgTestDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    conn_ = Connect(*url);
    ASSERT_NE(conn_, nullptr);
    Script(*conn_, R"(
      INSERT INTO identities (id, email) VALUES ('i1', 'one@example.com'),
                                                ('i2', 'two@example.com');
      INSERT INTO accounts (id, slug, plan, created_at, identity_id)
        VALUES ('acct', 'acct', 'free', now(), 'i1'), ('other', 'other', 'free', now(), 'i2');
      INSERT INTO account_identities (account_id, identity_id, role) VALUES ('acct', 'i1', 'owner');
      INSERT INTO service_accounts (id, account_id, name) VALUES ('sa', 'acct', 'mail');
    )");
  }
  std::unique_ptr<PgConn> conn_;
};

// Runs statements that the schema must refuse with a given SQLSTATE, mixed with close neighbours
// it must accept, so a constraint that is too strict fails as well as one that is too loose.
TEST_F(SchemaTest, ConstraintsRefuseAndAccept) {
  // The mailbox cases share this column list and differ only in their values.
  const std::string mailbox =
      "INSERT INTO mailboxes (id, account_id, creator_identity_id, creator_service_account_id, "
      "local_part, domain, address, created_at, expires_at) VALUES ";
  struct Case {
    std::string sql;
    std::string_view state;  // empty: accepted
  };
  // The order matters, because accepted rows stay: j1 is the open deletion job that j2 collides
  // with, while j3 is of another kind and passes. Among the mailboxes, b1 names two creators and
  // b2 none, b3 has a local part of two letters, and b4 has an address that differs from its local
  // part in case. b5 names an identity that does not belong to the workspace, which a foreign key
  // refuses, not a check. b6 shows that a service account and a hyphen are accepted.
  const std::vector<Case> cases = {
      {"INSERT INTO usage VALUES ('acct', '2024-13', 1)", kPgCheckViolation},
      {"INSERT INTO usage VALUES ('acct', '2024-00', 1)", kPgCheckViolation},
      {"INSERT INTO usage VALUES ('acct', '2024-12', -1)", kPgCheckViolation},
      {"INSERT INTO usage VALUES ('acct', '2024-12', 0)", ""},
      {"INSERT INTO api_keys (id, account_id, prefix, hash, created_at, scope) "
       "VALUES ('k1', 'acct', 'p', 'h1', now(), 'admin')",
       kPgCheckViolation},
      {"INSERT INTO api_keys (id, account_id, prefix, hash, created_at, scope) "
       "VALUES ('k2', 'acct', 'p', 'h2', now(), 'agent')",
       ""},
      {"UPDATE accounts SET plan = 'enterprise' WHERE id = 'acct'", kPgCheckViolation},
      {mailbox + "('b1', 'acct', 'i1', 'sa', 'inbox', 'm.test', 'inbox@m.test', now(), "
                 "now() + interval '1h')",
       kPgCheckViolation},
      {mailbox + "('b2', 'acct', NULL, NULL, 'inbox', 'm.test', 'inbox@m.test', now(), "
                 "now() + interval '1h')",
       kPgCheckViolation},
      {mailbox + "('b3', 'acct', 'i1', NULL, 'ab', 'm.test', 'ab@m.test', now(), "
                 "now() + interval '1h')",
       kPgCheckViolation},
      {mailbox + "('b4', 'acct', 'i1', NULL, 'inbox', 'm.test', 'Inbox@m.test', now(), "
                 "now() + interval '1h')",
       kPgCheckViolation},
      {mailbox + "('b5', 'acct', 'i2', NULL, 'inbox', 'm.test', 'inbox@m.test', now(), "
                 "now() + interval '1h')",
       kPgForeignKeyViolation},
      {mailbox + "('b6', 'acct', NULL, 'sa', 'in-box', 'm.test', 'in-box@m.test', now(), "
                 "now() + interval '1h')",
       ""},
      {"INSERT INTO privacy_jobs (id, account_id, kind, expires_at) "
       "VALUES ('j1', 'acct', 'delete', now())",
       ""},
      {"INSERT INTO privacy_jobs (id, account_id, kind, status, expires_at) "
       "VALUES ('j2', 'acct', 'delete', 'running', now())",
       kPgUniqueViolation},
      {"INSERT INTO privacy_jobs (id, account_id, kind, expires_at) "
       "VALUES ('j3', 'acct', 'export', now())",
       ""},
      {"INSERT INTO accounts (id, email, slug, plan, created_at, identity_id) VALUES "
       "('c1', 'x@example.com', 'c1', 'free', now(), 'i1')",
       kPgUniqueViolation},  // one identity owns one workspace
  };
  for (const auto& c : cases) {
    // Each statement is a transaction of its own, so a refused one does not undo the accepted ones
    // before it.
    auto r = conn_->Exec(Ctx(), c.sql);
    if (c.state.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error().message();
    } else {
      // Fatal, because the next line reads the error, which exists only if the statement was
      // refused.
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_EQ(PgSqlState(r.error()), c.state) << c.sql << ": " << r.error().message();
    }
  }
}

// Fills the tables that refer to a workspace, deletes the workspace with one statement and checks
// what the schema does with each: most tables lose their rows, two keep them without the account,
// and identities with their tokens remain.
TEST_F(SchemaTest, DeletingAWorkspaceClearsItsRowsAndKeepsIdentities) {
  // The order follows the references: a row that others point to, such as the webhook endpoint or
  // the mailbox, is inserted before them. The member uses i2, so an identity from outside the
  // workspace is also involved in the deletion.
  Script(*conn_, R"(
    INSERT INTO usage VALUES ('acct', '2024-01', 5);
    INSERT INTO api_keys (id, account_id, prefix, hash, created_at) VALUES ('k', 'acct', 'p', 'h', now());
    INSERT INTO api_keys (id, account_id, prefix, hash, created_at, service_account_id)
      VALUES ('ks', 'acct', 'p', 'hs', now(), 'sa');
    INSERT INTO names VALUES ('web', 'acct');
    INSERT INTO route_policies (name, account_id) VALUES ('web', 'acct');
    INSERT INTO audit_events (account_id, at, action) VALUES ('acct', now(), 'x');
    INSERT INTO members (id, account_id, email, created_at, identity_id)
      VALUES ('m', 'acct', 'm@example.com', now(), 'i2');
    INSERT INTO domains (id, account_id, host, created_at) VALUES ('d', 'acct', 'a.test', now());
    INSERT INTO sessions (token, account_id, expires_at, identity_id) VALUES ('s', 'acct', now(), 'i1');
    INSERT INTO organization_oidc (account_id, issuer, client_id, client_secret)
      VALUES ('acct', 'https://i', 'c', 's');
    INSERT INTO oidc_login_states (state_hash, account_id, nonce_hash, verifier, redirect_uri,
                                   expires_at) VALUES ('st', 'acct', 'n', 'v', 'r', now());
    INSERT INTO relay_route_leases (name, relay_id, internal_url, account_id, session_id,
                                    expires_at) VALUES ('web', 'r', 'u', 'acct', 's', now());
    INSERT INTO tcp_route_leases (port, name, relay_id, internal_url, account_id, session_id,
                                  expires_at) VALUES (1, 'web', 'r', 'u', 'acct', 's', now());
    INSERT INTO webhook_endpoints (id, account_id, url, secret, events)
      VALUES ('we', 'acct', 'https://h', 's', '{}');
    INSERT INTO webhook_deliveries (id, endpoint_id, account_id, event_id, event_type, payload)
      VALUES ('wd', 'we', 'acct', 'e', 't', '{}');
    INSERT INTO billing_subscriptions (account_id, product, provider, plan_id, status,
                                       last_event_at)
      VALUES ('acct', 'tunnels', 'stripe', 'pro', 'active', now());
    INSERT INTO entitlement_overrides (account_id, product, name, kind, reason)
      VALUES ('acct', 'tunnels', 'n', 'quota', 'r');
    INSERT INTO usage_ledger (source_id, account_id, product, metric, quantity, occurred_at)
      VALUES ('src', 'acct', 'tunnels', 'bytes', 1, now());
    INSERT INTO audit_chain_anchors (account_id, through_id, root_hash) VALUES ('acct', 1, '\x00');
    INSERT INTO inspector_metadata VALUES ('im', 'acct', 'n', 'r', 'h', now(), 'GET', '/', 200,
                                           1, 'ip', false, false, now());
    INSERT INTO mailboxes (id, account_id, creator_identity_id, local_part, domain, address,
                           created_at, expires_at)
      VALUES ('mb', 'acct', 'i1', 'box', 'm.test', 'box@m.test', now(), now() + interval '1h');
    INSERT INTO mail_messages (id, mailbox_id, account_id, envelope_recipient, size_bytes,
                               received_at, expires_at)
      VALUES ('msg', 'mb', 'acct', 'box@m.test', 1, now(), now());
    INSERT INTO billing_events (event_id, event_type, payload_hash, account_id)
      VALUES ('be', 't', 'p', 'acct');
    INSERT INTO break_glass_requests (id, account_id, action, reason, requested_by, expires_at)
      VALUES ('bg', 'acct', 'a', 'r', 'op', now());
    INSERT INTO privacy_jobs (id, account_id, kind, expires_at) VALUES ('pj', 'acct', 'delete', now());
    INSERT INTO identity_tokens (token_hash, identity_id, purpose, expires_at)
      VALUES ('t', 'i1', 'verify_email', now());
  )");
  // Tables whose rows must disappear with the workspace. A new table that depends on accounts
  // needs a row in the script above, an entry here and a higher count below.
  const std::vector<std::string> dependent = {"usage",
                                              "api_keys",
                                              "names",
                                              "route_policies",
                                              "audit_events",
                                              "members",
                                              "domains",
                                              "sessions",
                                              "account_identities",
                                              "service_accounts",
                                              "organization_oidc",
                                              "oidc_login_states",
                                              "relay_route_leases",
                                              "tcp_route_leases",
                                              "webhook_endpoints",
                                              "webhook_deliveries",
                                              "billing_subscriptions",
                                              "entitlement_overrides",
                                              "usage_ledger",
                                              "audit_chain_anchors",
                                              "inspector_metadata",
                                              "mailboxes",
                                              "mail_messages"};
  ASSERT_EQ(dependent.size(), 23u);
  for (const auto& t : dependent) {
    // Each table must hold a row beforehand; otherwise the count of zero after the deletion would
    // prove nothing.
    ASSERT_NE(Scalar(*conn_, "SELECT count(*) FROM " + t), "0") << t;
  }
  // No other table is touched here, so whatever disappears does so through the schema's own rules.
  // A reference without such a rule would make this statement fail.
  Script(*conn_, "DELETE FROM accounts WHERE id = 'acct'");
  for (const auto& t : dependent) EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM " + t), "0") << t;
  // Billing events and break-glass requests outlive the workspace, with their reference to it set
  // to null.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM billing_events WHERE account_id IS NULL"), "1");
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM break_glass_requests WHERE account_id IS NULL"),
            "1");
  // Both identities remain, including i1, which owned the deleted workspace, and so does the token
  // issued to it.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM identities"), "2");
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM identity_tokens"), "1");
  // The deletion job still exists after the workspace it names is gone.
  EXPECT_EQ(Scalar(*conn_, "SELECT count(*) FROM privacy_jobs"), "1");
}

// Inserts a session with only the oldest columns, as a writer unaware of the later ones would, and
// checks that the database fills in the rest.
TEST_F(SchemaTest, SessionWithOnlyTheFirstColumnsIsCompleted) {
  // A workspace's owner identity carries the workspace's id.
  Script(*conn_, "INSERT INTO identities (id, email) VALUES ('acct', 'acct@example.com')");
  Script(*conn_,
         "INSERT INTO sessions (token, account_id, email, role, expires_at) VALUES "
         "('tok', 'acct', 'e', 'owner', '2030-01-01Z')");
  // The id is taken from the token, the identity from the account id, and the absolute expiry from
  // the given expiry. The boolean reads "true" here because it is concatenated into text; a
  // boolean selected by itself, as in the next check, arrives as "t".
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT id || '|' || identity_id || '|' || "
                   "(absolute_expires_at = expires_at) FROM sessions"),
            "tok|acct|true");
  // The three times are derived from one another, so they must be equal. The creation time is only
  // bounded, since its exact value is not known here.
  EXPECT_EQ(Scalar(*conn_,
                   "SELECT created_at > now() - interval '1 minute' AND "
                   "last_seen_at = created_at AND authenticated_at = created_at "
                   "FROM sessions"),
            "t");
}

// The database links and hashes audit events on insert. This test holds its results against fixed
// digests and against AuditEventHash, so that the two implementations cannot drift apart
// unnoticed.
TEST_F(SchemaTest, AuditChainMatchesTheApplicationDigest) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  Script(*conn_,
         "INSERT INTO identities (id, email) VALUES ('i3', 'x@x'); "
         "INSERT INTO accounts (id, slug, plan, created_at, identity_id) VALUES ('" +
             account + "', 'z', 'free', now(), 'i3')");
  // The statement supplies no hashes; RETURNING hands back what the database put there.
  const std::string insert =
      "INSERT INTO audit_events (account_id, at, actor, action, target, ip, detail) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING encode(prev_hash, 'hex'), "
      "encode(event_hash, 'hex')";
  // The digests of the application's golden vectors: first a workspace's first event without an
  // anchor, from the empty hash.
  auto first =
      conn_->Exec(Ctx(), insert, {account, "2025-03-14T12:00:00.123456Z", "", "", "", "", ""});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // With neither an earlier event nor an anchor, the previous hash is empty, not null or missing.
  EXPECT_EQ(first->Str(0, 0), "");
  EXPECT_EQ(first->Str(0, 1), "af07eec4117207b0af36d6e15f645abaa25ec68ab1b8fbe1da4506714549dc92");

  // Once every event is gone, the chain continues from the anchor.
  std::string anchor;
  // Repeating "ab" 32 times gives 64 hexadecimal digits, the length of an event hash. The value is
  // easy to recognize when it comes back as the previous hash.
  for (int i = 0; i < 32; ++i) anchor += "ab";
  // Leaves the workspace without events but with an anchor, so the next insert has only the anchor
  // to continue from.
  Script(*conn_,
         "DELETE FROM audit_events; INSERT INTO audit_chain_anchors (account_id, "
         "through_id, root_hash) VALUES ('" +
             account + "', 1, decode('" + anchor + "', 'hex'))");
  auto anchored = conn_->Exec(Ctx(), insert,
                              {account, "2025-03-14T12:00:00.123456Z", "alice@example.com",
                               "key.create", "key-1", "203.0.113.7", "label=ci"});
  ASSERT_TRUE(anchored.has_value()) << anchored.error().message();
  // The link equals the anchor's root hash and not the empty hash, so emptying the table did not
  // restart the chain.
  EXPECT_EQ(anchored->Str(0, 0), anchor);
  EXPECT_EQ(anchored->Str(0, 1),
            "bfbe98fff9fea0ae520d725b53ef2a59105b0147cd095351eb5fa38a97535052");

  // The next event chains from the newest, whatever hashes the statement itself gave.
  auto next =
      conn_->Exec(Ctx(),
                  "INSERT INTO audit_events (account_id, at, action, prev_hash, event_hash) VALUES "
                  "($1, '2025-03-14T12:00:01Z', 'key.delete', '\\x01', '\\x02') "
                  "RETURNING encode(prev_hash, 'hex'), encode(event_hash, 'hex')",
                  {account});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // The statement gave 01 as the previous hash, yet the stored one is the hash of the event before
  // it.
  EXPECT_EQ(next->Str(0, 0), anchored->Str(0, 1));
  // The time must be the same instant as in the statement, 12:00:01 UTC, because it goes into the
  // digest.
  AuditEvent e{.at = base::Time::Date(2025, 3, 14, 12, 0, 1), .action = "key.delete"};
  EXPECT_EQ(next->Str(0, 1), AuditEventHash(account, anchored->Str(0, 1), e));
  // Another workspace's chain starts on its own.
  auto other = conn_->Exec(Ctx(), insert, {"acct", "2025-03-14T12:00:02Z", "", "x", "", "", ""});
  ASSERT_TRUE(other.has_value());
  // "acct" has no events yet, so its link is empty although the other workspace already has some.
  EXPECT_EQ(other->Str(0, 0), "");
}

// Lets two sessions append to one workspace at the same time, the later one with an earlier time,
// and checks that the result is still a single chain.
TEST_F(SchemaTest, ConcurrentAppendsDoNotForkTheChain) {
  // A writer that fixed an earlier time but gets the workspace's lock later must still sort after
  // the event it chains from.
  auto url = Scalar(*conn_, "SELECT current_database()");
  // url holds only the database's name; the server's information turns it into a connection
  // string. A second session is needed because the first will keep a transaction open.
  auto info = testing::PgTestServer();
  ASSERT_TRUE(info.has_value());
  auto late = Connect(info->Url(url));
  ASSERT_NE(late, nullptr);
  // The transaction is left open on purpose: it keeps the workspace's chain lock until the COMMIT
  // below.
  Script(*conn_,
         "BEGIN; INSERT INTO audit_events (account_id, at, action) VALUES "
         "('acct', '2025-01-01T00:00:10Z', 'first')");
  // The insert blocks until the first transaction ends, so it needs its own thread. That thread
  // uses only late and the main thread only conn_, so no connection is shared.
  std::thread writer([&] {
    auto r = late->Exec(Ctx(),
                        "INSERT INTO audit_events (account_id, at, action) VALUES "
                        "('acct', '2025-01-01T00:00:05Z', 'second')");
    EXPECT_TRUE(r.has_value()) << r.error().message();
  });
  // Wait until the second writer waits for the chain lock, then let the first commit.
  for (int i = 0; i < 200; ++i) {
    // An advisory lock that is not granted is the sign that the writer has reached the wait. The
    // loop allows 200 rounds of 20 ms, about four seconds, and then goes on in any case, so it
    // cannot hang.
    if (Scalar(*conn_,
               "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
               "WHERE l.locktype = 'advisory' AND NOT l.granted AND "
               "d.datname = current_database()") == "1") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The commit has to come before the join: the writer waits for this transaction, and joining
  // first would leave both waiting until the writer's time limit.
  Script(*conn_, "COMMIT");
  writer.join();
  auto rows = conn_->Exec(Ctx(),
                          "SELECT action, at, encode(prev_hash, 'hex'), "
                          "encode(event_hash, 'hex') FROM audit_events "
                          "WHERE account_id = 'acct' ORDER BY at, id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->Size(), 2);
  EXPECT_EQ(rows->Str(0, 0), "first");
  // The second event asked for 12:00... a time five seconds before the first, yet it sorts after
  // it, so the stored time cannot be the one the statement gave.
  EXPECT_EQ(rows->Str(1, 0), "second");
  // The second event links to the hash of the first. Had both read the chain before either
  // committed, both links would be empty and the chain would have two beginnings.
  EXPECT_EQ(rows->Str(1, 2), rows->Str(0, 3));
  EXPECT_EQ(rows->Str(0, 2), "");
}

}  // namespace
}  // namespace zolmer::account
