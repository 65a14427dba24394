// The billing-reconcile command, run as the real executable against a throw-away database.
#include "billingops/billingops.h"

#include <gtest/gtest.h>

#include "account/pgstore_testing.h"
#include "account/pgstore_test_rows.h"
#include "support/process.h"

namespace zolmer::billingops {
namespace {

using testing::RunResult;

class BillingReconcileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = account::testing::FreshDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    auto store = account::testing::OpenTestStore(url_);
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    auto a = store_->CreateAccount("", "acme", "free");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    id_ = a->id;
  }

  RunResult Reconcile(
      const std::string& input, std::vector<std::string> args = {},
      std::optional<std::string> keys = std::string(account::testing::kTestEnvelopeKeys)) {
    args.insert(args.begin(), "billing-reconcile");
    return testing::Run({.args = args,
                         .env = {{"DATABASE_URL", url_}, {"ZOLMER_ENVELOPE_KEYS", keys}},
                         .stdin_data = input},
                        std::chrono::seconds(60));
  }
  std::string Query(const std::string& sql) {
    return account::testing::SqlText(*store_, sql, {id_});
  }
  std::string Snapshot(const std::string& extra = "") {
    return R"({"accountId":")" + id_ +
           R"(","provider":"stripe","product":"tunnels","plan":"pro","status":"active")" + extra +
           "}";
  }

  std::string url_;
  std::string id_;
  std::shared_ptr<account::PgStore> store_;
};

TEST_F(BillingReconcileCommandTest, AppliesASnapshotFromStandardInput) {
  RunResult r = Reconcile(Snapshot() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reconciled account=" + id_ +
                       " product=tunnels plan=pro status=active provider=stripe\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(store_->AccountByID(id_)->plan_name, "pro");
  EXPECT_EQ(Query("SELECT concat_ws(' ', actor, action, target, detail) FROM audit_events "
                  "WHERE account_id = $1 ORDER BY id DESC LIMIT 1"),
            "billing-reconcile billing.reconcile tunnels provider=stripe status=active");
}

TEST_F(BillingReconcileCommandTest, RefusalsWriteNothing) {
  struct Case {
    std::string input;
    std::string error;  // part of the message after "zolmer billing-reconcile: "
  };
  const std::vector<Case> cases = {
      {Snapshot(R"(,"extra":1)"), "extra"},
      {R"({"accountId":")" + id_ + R"(","product":"tunnels","status":"active"})",
       "account, product, provider, and valid status are required"},
      {R"({"accountId":")" + id_ +
           R"(","provider":"stripe","product":"tunnels","status":"canceled"})",
       "account, product, provider, and valid status are required"},
      {"[]", ""},
      {"", ""},
      {Snapshot(R"(,"lastEventId":")" + std::string(kMaxInput, 'x') + R"(")"),
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    RunResult r = Reconcile(c.input);
    EXPECT_EQ(r.status, 1) << c.input.substr(0, 200);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("zolmer billing-reconcile: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM billing_subscriptions WHERE account_id = $1"), "0");
  EXPECT_EQ(Query("SELECT plan FROM accounts WHERE id = $1"), "free");
  EXPECT_EQ(Query("SELECT count(*) FROM audit_events WHERE account_id = $1"), "0");

  RunResult no_keys = Reconcile(Snapshot(), {}, std::nullopt);
  EXPECT_EQ(no_keys.status, 1);
  EXPECT_EQ(no_keys.err,
            "zolmer billing-reconcile: ZOLMER_ENVELOPE_KEYS: no envelope keys configured\n");
  RunResult no_url = testing::Run(
      {.args = {"billing-reconcile"}, .env = {{"DATABASE_URL", std::nullopt}}, .stdin_data = "{}"});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_EQ(no_url.err, "zolmer billing-reconcile: DATABASE_URL or -database-url is required\n");
  EXPECT_EQ(Query("SELECT count(*) FROM billing_subscriptions WHERE account_id = $1"), "0");
}

// The listing never shows the database URL, which may carry a password; a file may stand in
// for standard input.
TEST_F(BillingReconcileCommandTest, HelpHidesTheDatabaseURLAndFilesAreRead) {
  RunResult help =
      testing::Run({.args = {"billing-reconcile", "-h"},
                    .env = {{"DATABASE_URL", "postgres://admin:hunter2@db.internal/zolmer"}}});
  EXPECT_NE(help.err.find("-database-url"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("PostgreSQL DSN"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.find("hunter2"), std::string::npos) << help.err;
  EXPECT_EQ(help.out.find("hunter2"), std::string::npos);

  RunResult missing = Reconcile("", {"-file", "/nonexistent/snapshot.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("open /nonexistent/snapshot.json"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace zolmer::billingops
