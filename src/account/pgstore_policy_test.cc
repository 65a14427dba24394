// Route policies and the relay's reads on the PostgreSQL store: the contract suite, and what only
// the database shows (sealed columns, key rotation, rows another workspace left behind).
#include <gtest/gtest.h>

#include <thread>

#include "account/contract/policy_contract.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "base/log.h"

namespace zolmer::account::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, PolicyContract, ::testing::Types<PgStoreFactory>);
}  // namespace zolmer::account::contract

namespace zolmer::account {
namespace {

using testing::DeleteName;
using testing::InsertAccount;
using testing::InsertName;
using testing::Sql;
using testing::SqlText;

// A second key, "k2", besides the test stores' "k1".
constexpr std::string_view kKey2 = "k2:ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";

std::shared_ptr<PgStore> StoreWithKeys(const std::string& url, const std::string& keys) {
  auto keyring = secretbox::Keyring::Parse(keys);
  EXPECT_TRUE(keyring.has_value()) << keyring.error().message();
  auto pool = ApplicationPool(url);
  EXPECT_TRUE(pool.has_value());
  if (!keyring || !pool) return nullptr;
  return std::make_shared<PgStore>(std::move(*pool), std::move(*keyring), PgStoreOptions{});
}

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const OIDCConfig kOIDC{.provider = "google", .client_id = "id", .client_secret = "sso-secret"};

TEST(PgStorePolicyTest, OnlyTheNamesHolderIsAppliedAndItReplacesLeftovers) {
  auto store = testing::NewTestStore();
  for (auto id : {"acme", "bravo", "carol"}) InsertAccount(*store, id);
  InsertName(*store, "bravo", "web");

  // A policy written for a name its workspace does not hold never reaches the relay.
  ASSERT_TRUE(store->SetRoutePolicy("acme", "web", "", "", {"10.0.0.0/8"}, {}, 7));
  ASSERT_TRUE(store->SetRouteWebhook("acme", "web", "github", "acme-secret"));
  auto relay = store->RelayRoutePolicy("web");
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  EXPECT_FALSE(relay->has_value());

  // The holder's partial write replaces it: nothing of acme's row survives.
  ASSERT_TRUE(store->SetRouteHeaders("bravo", "web", "set X-Owner bravo", ""));
  auto mine = store->RelayRoutePolicy("web");
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_EQ((*mine)->req_headers, "set X-Owner bravo");
  EXPECT_TRUE((*mine)->ip_allow.empty());
  EXPECT_EQ((*mine)->rate_limit_rpm, 0);
  EXPECT_TRUE((*mine)->webhook_provider.empty() && (*mine)->webhook_secret.empty());
  EXPECT_TRUE(store->RoutePoliciesForAccount("acme").empty());

  // Anyone else, including the earlier writer, is refused by every setter.
  EXPECT_FAILS_WITH(store->SetRoutePolicy("acme", "web", "", "", {}, {}, 0), kNotFound);
  EXPECT_FAILS_WITH(store->SetRouteHeaders("carol", "web", "", ""), kNotFound);
  EXPECT_FAILS_WITH(store->SetRouteWebhook("carol", "web", "", ""), kNotFound);
  EXPECT_FAILS_WITH(store->SetRouteOIDC("carol", "web", OIDCConfig{}), kNotFound);
  EXPECT_TRUE(store->ClearRoutePolicy("carol", "web").has_value());
  EXPECT_TRUE(store->RoutePolicyByName("web").has_value());

  // Released: the owner still sees its policy; the relay no longer applies it.
  DeleteName(*store, "web");
  auto released = store->RelayRoutePolicy("web");
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(released->has_value());
  EXPECT_EQ(store->RoutePoliciesForAccount("bravo").size(), 1u);

  // A holder's clear of a leftover removes it whole.
  InsertName(*store, "carol", "web");
  EXPECT_TRUE(store->SetRouteWebhook("carol", "web", "", "").has_value());
  EXPECT_FALSE(store->RoutePolicyByName("web").has_value());
  ASSERT_TRUE(store->SetRouteWebhook("bravo", "web", "stripe", "x").has_value());  // new row
  EXPECT_TRUE(store->ClearRoutePolicy("carol", "web").has_value());
  EXPECT_FALSE(store->RoutePolicyByName("web").has_value());
}

TEST(PgStorePolicyTest, ADomainRoutesOnlyWhileItsWorkspaceHoldsTheRoute) {
  auto store = testing::NewTestStore();
  InsertAccount(*store, "acme", "pro");
  InsertAccount(*store, "bravo", "pro");
  InsertName(*store, "acme", "web");
  Sql(*store,
      "INSERT INTO domains (id, account_id, host, route, status, created_at, verified_at) "
      "VALUES ('d1', 'acme', 'app.example.com', 'web', 'verified', now(), now())");
  auto found = store->RelayDomain(" APP.example.com ");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "d1");
  EXPECT_EQ((*found)->route, "web");
  EXPECT_TRUE((*found)->Verified());
  EXPECT_FALSE((*found)->verified_at.IsZero());

  DeleteName(*store, "web");
  InsertName(*store, "bravo", "web");
  auto moved = store->RelayDomain("app.example.com");
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->has_value());
  auto odd = store->RelayDomain(std::string("app.example.com\0", 16));
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_FALSE(odd->has_value());
}

TEST(PgStorePolicyTest, SecretsAreSealedAndReSealedUnderTheCurrentKey) {
  auto url = testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  auto k1 = testing::OpenTestStore(*url);
  ASSERT_TRUE(k1.has_value());
  PgStore& old_store = **k1;
  InsertAccount(old_store, "acme");
  InsertName(old_store, "acme", "web");
  ASSERT_TRUE(old_store.SetRouteWebhook("acme", "web", "github", "hook-secret"));
  ASSERT_TRUE(old_store.SetRouteOIDC("acme", "web", kOIDC));
  const std::string sealed_secret =
      SqlText(old_store, "SELECT webhook_secret FROM route_policies WHERE name = 'web'");
  const std::string sealed_oidc =
      SqlText(old_store, "SELECT oidc_config FROM route_policies WHERE name = 'web'");
  EXPECT_EQ(sealed_secret.rfind("enc:k1:", 0), 0u) << sealed_secret;
  EXPECT_EQ(sealed_oidc.rfind("enc:k1:", 0), 0u) << sealed_oidc;
  EXPECT_EQ(sealed_oidc.find("sso-secret"), std::string::npos);

  // After a rotation the first read opens the old seals and writes new ones.
  auto rotated =
      StoreWithKeys(*url, std::string(kKey2) + "," + std::string(testing::kTestEnvelopeKeys));
  ASSERT_NE(rotated, nullptr);
  auto p = rotated->RoutePolicyByName("web");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->webhook_secret, "hook-secret");
  EXPECT_EQ(p->oidc, kOIDC);
  EXPECT_EQ(SqlText(*rotated, "SELECT substr(webhook_secret, 1, 7) FROM route_policies"),
            "enc:k2:");
  EXPECT_EQ(SqlText(*rotated, "SELECT substr(oidc_config, 1, 7) FROM route_policies"), "enc:k2:");

  // A store without the new key cannot open them: absent for pages, an error for the relay.
  LogCapture log;
  EXPECT_FALSE(old_store.RoutePolicyByName("web").has_value());
  EXPECT_TRUE(log.Has("postgres: decrypt route policy \"web\": "));
  EXPECT_TRUE(old_store.RoutePoliciesForAccount("acme").empty());
  EXPECT_FALSE(old_store.RelayRoutePolicy("web").has_value());

  // A plain value written before sealing existed is accepted and sealed on first read.
  Sql(old_store, "UPDATE route_policies SET webhook_secret = 'legacy', oidc_config = ''");
  auto legacy = old_store.RelayRoutePolicy("web");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  ASSERT_TRUE(legacy->has_value());
  EXPECT_EQ((*legacy)->webhook_secret, "legacy");
  EXPECT_EQ(SqlText(old_store, "SELECT substr(webhook_secret, 1, 7) FROM route_policies"),
            "enc:k1:");
  // A seal bound to another name does not open under this one.
  Sql(old_store, "UPDATE route_policies SET webhook_secret = $1", {pgsql::Text(sealed_secret)});
  InsertName(old_store, "acme", "api");
  Sql(old_store, "UPDATE route_policies SET name = 'api'");
  EXPECT_FALSE(old_store.RelayRoutePolicy("api").has_value());
}

// A re-seal that races a setter never writes back the secret it read over the newer one.
TEST(PgStorePolicyTest, AReSealNeverReplacesANewerSecret) {
  auto url = testing::FreshDatabase();
  ASSERT_TRUE(url.has_value());
  auto k1 = testing::OpenTestStore(*url);
  ASSERT_TRUE(k1.has_value());
  PgStore& old_store = **k1;
  InsertAccount(old_store, "acme");
  ASSERT_TRUE(old_store.SetRouteWebhook("acme", "web", "github", "first"));
  auto rotated =
      StoreWithKeys(*url, std::string(kKey2) + "," + std::string(testing::kTestEnvelopeKeys));
  ASSERT_NE(rotated, nullptr);

  // A setter's write is under way (its row lock held) while the rotated store reads the row.
  auto newer = old_store.secrets().Encrypt("newer", "route-webhook:web");
  ASSERT_TRUE(newer.has_value());
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  auto tx = old_store.pool().Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(
      tx->Exec(ctx, "UPDATE route_policies SET webhook_secret = $1", {pgsql::Text(*newer)}));
  std::optional<RoutePolicy> read;
  std::thread reader([&] { read = rotated->RoutePolicyByName("web"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(tx->Commit(ctx));
  reader.join();
  ASSERT_TRUE(read.has_value());
  auto now = rotated->RoutePolicyByName("web");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->webhook_secret, "newer");
  EXPECT_EQ(SqlText(*rotated, "SELECT substr(webhook_secret, 1, 7) FROM route_policies"),
            "enc:k2:");
}

TEST(PgStorePolicyTest, SetRoutePolicyFailuresWriteNothing) {
  auto store = testing::NewTestStore();
  InsertAccount(*store, "acme");
  auto huge = store->SetRoutePolicy("acme", "web", "", "", {}, {}, std::int64_t{1} << 31);
  ASSERT_FALSE(huge.has_value());
  EXPECT_FALSE(PgSqlState(huge.error()).empty()) << huge.error().message();
  EXPECT_EQ(SqlText(*store, "SELECT count(*) FROM route_policies"), "0");
  // A name the database cannot hold belongs to nobody.
  EXPECT_FAILS_WITH(store->SetRoutePolicy("acme", "w\xff", "", "", {}, {}, 0), kNotFound);
  EXPECT_FAILS_WITH(store->SetRouteHeaders("acme", std::string("w\0", 2), "x", ""), kNotFound);
  EXPECT_FALSE(store->RoutePolicyByName("w\xff").has_value());
  auto relay = store->RelayRoutePolicy(std::string("w\0", 2));
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  EXPECT_FALSE(relay->has_value());
}

TEST(PgStorePolicyTest, AccountGateReadsTheEffectivePlanAndTheMonthsBytes) {
  auto store = testing::NewTestStore();
  InsertAccount(*store, "acme", "pro");
  InsertAccount(*store, "bravo", "free");
  Sql(*store, "INSERT INTO usage (account_id, month, bytes) VALUES ('acme', '2025-03', 4096)");
  Sql(*store,
      "INSERT INTO billing_subscriptions (account_id, product, provider, plan_id, status, "
      "last_event_at) VALUES ('bravo', 'tunnels', 'stripe', 'pro', 'active', now())");
  auto acme = store->RelayAccountGate("acme", "2025-03");
  ASSERT_TRUE(acme.has_value()) << acme.error().message();
  EXPECT_EQ(acme->account.id, "acme");
  EXPECT_EQ(acme->account.plan_name, "pro");
  EXPECT_EQ(acme->bytes_used, 4096);
  EXPECT_EQ(store->RelayAccountGate("acme", "2025-04")->bytes_used, 0);
  EXPECT_EQ(store->RelayAccountGate("bravo", "2025-03")->account.plan_name, "pro");
  Sql(*store,
      "UPDATE billing_subscriptions SET status = 'past_due', "
      "grace_until = now() - interval '1 s'");
  EXPECT_EQ(store->RelayAccountGate("bravo", "2025-03")->account.plan_name, "free");
  EXPECT_FAILS_WITH(store->RelayAccountGate("missing", "2025-03"), kNotFound);
}

}  // namespace
}  // namespace zolmer::account
