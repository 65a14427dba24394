// The migrate command, run as the real executable against the test run's PostgreSQL server.
#include "migrate/migrate.h"

#include <gtest/gtest.h>

#include <memory>

#include "account/pgconn.h"
#include "support/pg_test_db.h"
#include "support/process.h"

namespace zolmer::migrate {
namespace {

using testing::RunResult;
using testing::RunZolmer;

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

class MigrateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::PgEmptyDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
  }
  RunResult Migrate(std::vector<std::string> args) {
    args.insert(args.begin(), "migrate");
    return RunZolmer(args, {{"DATABASE_URL", url_}});
  }
  std::string Scalar(std::string_view sql) {
    auto c = account::PgConn::Open(Ctx(), {.dsn = url_});
    EXPECT_TRUE(c.has_value());
    auto r = (*c)->Exec(Ctx(), sql);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r && r->Size() > 0 ? r->Str(0, 0) : "";
  }
  void ExpectFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zolmer migrate: " + message + "\n"), std::string::npos) << r.err;
  }
  std::string url_;
};

TEST_F(MigrateCommandTest, UpStatusAndAgain) {
  ExpectFailure(Migrate({"status"}),
                "database schema is behind: current=0 required=13; run `zolmer migrate up`");
  RunResult up = Migrate({});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "database schema: current=13 latest=13\n");
  EXPECT_EQ(up.err, "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "36");
  for (const auto& again :
       {Migrate({"up"}), Migrate({"status"}),
        RunZolmer({"migrate", "status", "-database-url", url_}, {{"DATABASE_URL", std::nullopt}}),
        RunZolmer({"migrate", "--database-url=" + url_},
                  {{"DATABASE_URL", "postgres://nobody@127.0.0.1:1/x"}})}) {
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "database schema: current=13 latest=13\n");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM schema_migrations"), "13");
}

TEST_F(MigrateCommandTest, UnknownFirstWordRunsUpAndSaysSo) {
  RunResult r = Migrate({"stauts", "-database-url", "postgres://ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "database schema: current=13 latest=13\n");
  EXPECT_NE(r.err.find("\"stauts\""), std::string::npos) << r.err;
}

TEST_F(MigrateCommandTest, ModifiedAndAheadHistories) {
  ASSERT_EQ(Migrate({}).status, 0);
  Scalar("UPDATE schema_migrations SET checksum = 'feed' WHERE version = 3 RETURNING 1");
  RunResult up = Migrate({"up"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.out, "");
  EXPECT_NE(up.err.find("zolmer migrate: migration 0003 checksum mismatch: database=feed binary="),
            std::string::npos)
      << up.err;
  ExpectFailure(Migrate({"status"}), "migration history checksum/version mismatch");

  Scalar(
      "UPDATE schema_migrations SET checksum = (SELECT checksum FROM schema_migrations "
      "WHERE version = 4) WHERE version = 3 RETURNING 1");
  Scalar("DELETE FROM schema_migrations WHERE version = 3 RETURNING 1");
  Scalar("INSERT INTO schema_migrations VALUES (14, 'next', 'x', now()) RETURNING 1");
  ExpectFailure(Migrate({}),
                "database schema is ahead: current=14 supported=13; deploy a "
                "compatible Zolmer version");
  ExpectFailure(Migrate({"status"}), "migration history checksum/version mismatch");
  // Nothing was applied: version 3 is still missing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM schema_migrations WHERE version = 3"), "0");
}

TEST(MigrateCommandFlagsTest, MissingURLAndHelp) {
  RunResult missing = RunZolmer({"migrate"}, {{"DATABASE_URL", std::nullopt}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "zolmer migrate: DATABASE_URL or -database-url is required\n");
  for (std::string word : {"up", "status"}) {
    RunResult help = RunZolmer({"migrate", word, "-h"},
                               {{"DATABASE_URL", "postgres://u:secret@127.0.0.1:1/db"}});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err.find("secret"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("PostgreSQL DSN (or DATABASE_URL)"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("migrate " + word), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("zolmer migrate: flag: help requested"), std::string::npos);
  }
  RunResult unreachable =
      RunZolmer({"migrate", "-database-url", "postgres://u:secret@127.0.0.1:1/db"},
                {{"DATABASE_URL", std::nullopt}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.out, "");
}

TEST_F(MigrateCommandTest, TwoRunnersStartedTogether) {
  testing::ProcessOptions opts{.args = {"migrate"}, .env = {{"DATABASE_URL", url_}}};
  testing::Process a(opts);
  testing::Process b(opts);
  auto sa = a.Wait(std::chrono::minutes(2));
  auto sb = b.Wait(std::chrono::minutes(2));
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, 0) << a.err();
  EXPECT_EQ(*sb, 0) << b.err();
  EXPECT_EQ(a.out(), "database schema: current=13 latest=13\n");
  EXPECT_EQ(b.out(), "database schema: current=13 latest=13\n");
  EXPECT_EQ(Scalar("SELECT count(*) || '/' || count(DISTINCT version) FROM schema_migrations"),
            "13/13");
}

}  // namespace
}  // namespace zolmer::migrate
