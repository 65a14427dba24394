/*
 * Checks how a PgStore is configured, opened, observed and closed. The settings and the slow-query
 * line are tested as plain functions, with no server; the fixture's tests run against a real
 * database whose URL SetUp provides along with the envelope keys. Scalar reads and changes that
 * database over a connection of its own, so a test can count the store's server sessions or alter
 * the migration history from outside the store. Settings are read from the environment while a
 * store opens, so tests set their variables before calling NewPgStore.
 */
#include "account/pgstore.h"

#include <gtest/gtest.h>

#include <mutex>

#include "account/migrations.h"
#include "base/env.h"
#include "base/log.h"
#include "support/pg_test_db.h"
#include "support/scoped_env.h"

namespace zolmer::account {
namespace {

using zolmer::testing::ScopedEnv;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each call starts a new one-minute limit, so time spent in earlier steps does not count against
// later ones.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

TEST(PgStoreSettingsTest, EnvironmentValues) {
  struct Case {
    std::string var, value;
    std::function<std::string(const ApplicationPoolSettings&)> get;
    std::string want;
  };
  auto max = [](const ApplicationPoolSettings& s) { return std::to_string(s.max_conns); };
  auto min = [](const ApplicationPoolSettings& s) { return std::to_string(s.min_conns); };
  auto stmt = [](const ApplicationPoolSettings& s) { return PgMilliseconds(s.statement_timeout); };
  auto lock = [](const ApplicationPoolSettings& s) { return PgMilliseconds(s.lock_timeout); };
  auto slow = [](const ApplicationPoolSettings& s) { return PgMilliseconds(s.slow_query); };
  // A blank, unparsable or out-of-range value gives the default and is not clamped: 500
  // connections become 20, and 1 does too, while 2 is accepted. A fraction of a millisecond is not
  // cut off, so 1500us reads as 2ms. The longest accepted timeout, 596h31m23s647ms, is 2147483647
  // ms, the largest signed 32-bit number; 600h is past it and falls back.
  const std::vector<Case> cases = {
      {"ZOLMER_DB_MAX_CONNS", "", max, "20"},
      {"ZOLMER_DB_MAX_CONNS", " 50 ", max, "50"},
      {"ZOLMER_DB_MAX_CONNS", "1", max, "20"},
      {"ZOLMER_DB_MAX_CONNS", "500", max, "20"},
      {"ZOLMER_DB_MAX_CONNS", "2", max, "2"},
      {"ZOLMER_DB_MAX_CONNS", "ten", max, "20"},
      {"ZOLMER_DB_MIN_CONNS", "0", min, "0"},
      {"ZOLMER_DB_MIN_CONNS", "21", min, "2"},
      {"ZOLMER_DB_MIN_CONNS", "20", min, "20"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "", stmt, "15000ms"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "2m", stmt, "120000ms"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "1m30s", stmt, "90000ms"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "1500us", stmt, "2ms"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "-5s", stmt, "15000ms"},
      // Beyond the server's largest timeout every connection would fail.
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "600h", stmt, "15000ms"},
      {"ZOLMER_DB_STATEMENT_TIMEOUT", "596h31m23s647ms", stmt, "2147483647ms"},
      {"ZOLMER_DB_LOCK_TIMEOUT", "", lock, "5000ms"},
      {"ZOLMER_DB_LOCK_TIMEOUT", "800h", lock, "5000ms"},
      {"ZOLMER_DB_LOCK_TIMEOUT", " 250ms ", lock, "250ms"},
      {"ZOLMER_DB_SLOW_QUERY", "0", slow, "250ms"},
      {"ZOLMER_DB_SLOW_QUERY", "soon", slow, "250ms"},
      {"ZOLMER_DB_SLOW_QUERY", "1s", slow, "1000ms"},
  };
  for (const auto& c : cases) {
    // A new ScopedEnv for each case keeps one case's variable from reaching the next.
    ScopedEnv env;
    env.Set(c.var, c.value);
    EXPECT_EQ(c.get(ApplicationPoolSettingsFromEnv()), c.want) << c.var << "=" << c.value;
  }
}

TEST(SlowQueryTracerTest, LineFormat) {
  // The duration is shown in whole milliseconds, so 312400 microseconds read as 312ms. Line breaks
  // and tabs in the statement become one space and trailing white space goes, which keeps the
  // entry on one line.
  EXPECT_EQ(SlowQueryTracer::Line(std::chrono::microseconds(312400), "SELECT 1", std::nullopt,
                                  "SELECT\n\t pg_sleep($1)  "),
            "postgres: slow query duration=312ms command=SELECT 1 error=<nil> "
            "sql=\"SELECT pg_sleep($1)\"");
  // A failed statement has no command tag, so that field stays empty. Double quotes inside the SQL
  // are escaped because the field itself is quoted.
  EXPECT_EQ(SlowQueryTracer::Line(milliseconds(62500), "", base::Error::New("ERROR: boom"),
                                  "UPDATE \"t\""),
            "postgres: slow query duration=1m2.5s command= error=ERROR: boom sql=\"UPDATE "
            "\\\"t\\\"\"");
  // A 500-byte statement: its white space collapsed, then cut at 300 bytes.
  const std::string sql = "SELECT\n\t" + std::string(492, 'a');
  ASSERT_EQ(sql.size(), 500u);
  // Collapsing shortens "SELECT\n\t" from 8 bytes to 7, which leaves room for 293 letters within
  // the 300 bytes; the ellipsis comes on top. Cutting before collapsing would leave only 292
  // letters.
  EXPECT_EQ(SlowQueryTracer::Line(seconds(1), "SELECT 1", std::nullopt, sql),
            "postgres: slow query duration=1s command=SELECT 1 error=<nil> sql=\"SELECT " +
                std::string(293, 'a') + "\u2026\"");
}

class PgStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use url_ without
  // checking it.
  void SetUp() override {
    env_.Set("ZOLMER_ENVELOPE_KEYS", "k1:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
    auto url = testing::PgTestDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
  }
  // Connects with the plain URL, so this session does not carry the store's application name and
  // is not counted in the queries on pg_stat_activity. An error fails the test and gives "", as
  // does an empty result.
  std::string Scalar(const std::string& url, std::string_view sql, const PgParams& p = {}) {
    auto c = PgConn::Open(Ctx(), {.dsn = url});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return "";
    auto r = (*c)->Exec(Ctx(), sql, p);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r && r->Size() > 0 ? r->Str(0, 0) : "";
  }
  std::string Database(const std::string& url) { return Scalar(url, "SELECT current_database()"); }
  ScopedEnv env_;
  std::string url_;
};

TEST_F(PgStoreTest, OpensWithItsSettingsAndCloses) {
  env_.Set("ZOLMER_DB_STATEMENT_TIMEOUT", "2m");
  auto store = NewPgStore(Ctx(), url_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE((*store)->Ping(Ctx()).has_value());
  auto rows = (*store)->pool().Exec(
      Ctx(),
      "SELECT current_setting('application_name'), current_setting('statement_timeout'), "
      "current_setting('lock_timeout'), "
      "current_setting('idle_in_transaction_session_timeout')");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->Str(0, 0), "zolmer-cloud");
  // The server answers in the largest unit that fits, so 2m comes back as 2min. The lock timeout
  // was not set here and shows its default of 5s.
  EXPECT_EQ(rows->Str(0, 1), "2min");
  EXPECT_EQ(rows->Str(0, 2), "5s");
  EXPECT_EQ(rows->Str(0, 3), "30s");
  const std::string db = Database(url_);
  EXPECT_EQ(Scalar(url_,
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                   "application_name = 'zolmer-cloud'",
                   {db}),
            "1");
  // The calls so far ran one after another and shared one connection, which is idle again by now.
  // Ping and Exec took it once each and opening the store at least once, hence three or more
  // acquisitions.
  PoolStats st = (*store)->PoolStats();
  EXPECT_EQ(st.Max, 20);
  EXPECT_EQ(st.Total, 1);
  EXPECT_EQ(st.Idle, 1);
  EXPECT_EQ(st.Acquired, 0);
  EXPECT_GE(st.AcquireCount, 3);
  (*store)->Close();
  // The server ends a session some time after the client hangs up, so the count is polled for up
  // to 100 times 20 ms, about two seconds. The check after the loop is what fails if the session
  // is still there.
  for (int i = 0; i < 100; ++i) {
    if (Scalar(url_,
               "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
               "application_name = 'zolmer-cloud'",
               {db}) == "0") {
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Scalar(url_,
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                   "application_name = 'zolmer-cloud'",
                   {db}),
            "0");
  // A closed store answers with the pool's closed error and does not connect again.
  EXPECT_EQ((*store)->Ping(Ctx()).error(), PgPool::kClosed);
}

TEST_F(PgStoreTest, RunnerConnectionsNameThemselves) {
  auto pool = MigrationPool(url_);
  ASSERT_TRUE(pool.has_value());
  // Filtering on pg_backend_pid() picks the session that runs this very query, so other
  // connections to the server cannot affect the answer. Migrations get longer limits than the
  // store's defaults of 5s for locks and 15s for statements.
  auto rows = (*pool)->Exec(Ctx(),
                            "SELECT application_name, current_setting('lock_timeout'), "
                            "current_setting('statement_timeout') FROM pg_stat_activity "
                            "WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->Str(0, 0), "zolmer-migrate");
  EXPECT_EQ(rows->Str(0, 1), "30s");
  EXPECT_EQ(rows->Str(0, 2), "5min");
  EXPECT_EQ((*pool)->Stats().Max, 1);
}

TEST_F(PgStoreTest, RefusesToOpen) {
  {
    // The block limits the missing keys to this one case. The cases after it need the fixture's
    // keys again, or they would stop at this error before reaching the schema check.
    ScopedEnv env;
    env.Unset("ZOLMER_ENVELOPE_KEYS");
    auto r = NewPgStore(Ctx(), url_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ZOLMER_ENVELOPE_KEYS: no envelope keys configured");
  }
  // A database that was never migrated, or is behind: the store refuses and leaves nothing open.
  auto empty = testing::PgEmptyDatabase();
  ASSERT_TRUE(empty.has_value());
  auto r = NewPgStore(Ctx(), *empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "database schema is behind: current=0 required=13; run `zolmer migrate up`");
  EXPECT_EQ(Scalar(*empty,
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                   "application_name = 'zolmer-cloud'",
                   {Database(*empty)}),
            "0");
  // Only the history row goes and the tables stay as they are, yet the store reads version 12: the
  // check relies on schema_migrations and not on the tables.
  Scalar(url_, "DELETE FROM schema_migrations WHERE version = 13 RETURNING 1");
  r = NewPgStore(Ctx(), url_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "database schema is behind: current=12 required=13; run `zolmer migrate up`");
  // Version 13 is present again, so the schema no longer counts as behind, but its checksum does
  // not match and the history is refused for that reason.
  Scalar(url_, "INSERT INTO schema_migrations VALUES (13, 'x', 'changed', now()) RETURNING 1");
  r = NewPgStore(Ctx(), url_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "database migration history has unknown versions or modified checksums");
  // An unreachable server shows at the ping.
  r = NewPgStore(Ctx(), "postgres://u@127.0.0.1:1/db?sslmode=disable");
  ASSERT_FALSE(r.has_value());
  // The unclosed bracket makes the URL malformed, which must come back as an error result like the
  // failures above.
  r = NewPgStore(Ctx(), "postgres://u@[bad");
  ASSERT_FALSE(r.has_value());
}

TEST_F(PgStoreTest, SlowStatementsAreLogged) {
  env_.Set("ZOLMER_DB_SLOW_QUERY", "250ms");
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink may be called from other threads, hence the mutex. The final newline is removed so
  // that the checks below can match the end of a line.
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines.emplace_back(line);
  });
  auto store = NewPgStore(Ctx(), url_);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // This statement finishes well under 250 ms and must leave no line; the two lines expected below
  // come from the sleeping statements.
  ASSERT_TRUE((*store)->pool().Exec(Ctx(), "SELECT 1").has_value());
  ASSERT_TRUE((*store)->pool().Exec(Ctx(), "SELECT   pg_sleep(0.3)").has_value());
  // The cast needs the result of pg_sleep, so it fails only after 0.3 seconds. That makes the
  // failed statement slow enough to be logged with its error.
  auto failed = (*store)->pool().Exec(Ctx(), "SELECT (pg_sleep(0.3)::text || $1)::int", {"x"});
  ASSERT_FALSE(failed.has_value());
  // The sink refers to this test's local variables and must be removed before they go out of
  // scope.
  base::SetLogSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  // Only the first digit is compared, because the measured time varies: anything from 300ms to
  // 399ms matches.
  EXPECT_TRUE(lines[0].find("postgres: slow query duration=3") != std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" command=SELECT 1 error=<nil> sql=\"SELECT pg_sleep(0.3)\""))
      << lines[0];
  EXPECT_TRUE(
      lines[1].ends_with(" command= error=ERROR: invalid input syntax for type integer: "
                         "\"x\" (SQLSTATE 22P02) "
                         "sql=\"SELECT (pg_sleep(0.3)::text || $1)::int\""))
      << lines[1];
}

}  // namespace
}  // namespace zolmer::account
