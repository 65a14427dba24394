/*
 * Runs the name, policy and custom domain methods of PgStore against a real PostgreSQL database,
 * so that constraints, row locks and statement counts are part of what is checked. Each test gets
 * its own fixture, creates its workspaces first and then claims names for them, because a domain
 * can only be added for a name its workspace holds. Results are read back through the store, or
 * through direct SQL where the store is not the thing to ask. The fake clock moves only when a
 * test advances it, so timestamps are compared exactly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account/contract/fixture.h"
#include "account/errors.h"
#include "account/pgstore_counting_testing.h"
#include "account/pgstore_sql.h"
#include "support/wait_until.h"

namespace zolmer::account {
namespace {

using contract::ContractStart;
using testing::CountedDatabase;
using testing::NewCountedDatabase;
using namespace std::string_literals;

class PgStoreNamesTest : public ::testing::Test {
 protected:
  // The store reads time through clock_, so clock_ has to be constructed first. Members are
  // initialised in declaration order, which makes the order of the two fields below matter.
  PgStoreNamesTest() : clock_(ContractStart()), db_(NewCountedDatabase(clock_.AsClock())) {}

  PgStore& store() { return *db_.store; }
  Account NewAccount(std::string_view slug, std::string_view plan = "free") {
    auto a = store().CreateAccount("", slug, plan);
    // EXPECT lets the test go on after a failure, so a failed creation yields a default Account
    // instead of dereferencing an error. The message is only evaluated when the check fails.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(Account{});
  }
  // A policy row as the policy setters write it.
  void PutPolicy(const Account& owner, std::string_view name) {
    db_.Query("INSERT INTO route_policies (name, account_id, req_headers) VALUES ($1, $2, 'x')",
              {std::string(name), owner.id});
  }
  // Returns one entry per policy row, so a test sees a leftover row of an old holder as well as a
  // missing one.
  std::vector<std::string> PolicyOwners(std::string_view name) {
    auto rows =
        db_.Query("SELECT account_id FROM route_policies WHERE name = $1", {std::string(name)});
    std::vector<std::string> out;
    for (int r = 0; r < rows.Size(); ++r) out.push_back(rows.Str(r, 0));
    return out;
  }

  // Declared before db_ so that it also outlives the store that reads it.
  base::FakeClock clock_;
  CountedDatabase db_;
};

TEST_F(PgStoreNamesTest, ClaimingAHeldNameIsOneRead) {
  const Account a = NewAccount("acme");
  const Account b = NewAccount("bravo");
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  // " WEB " is the name already held, in other case and with spaces. The repeat claim succeeds,
  // and the count of 1 shows it needs no write.
  EXPECT_EQ(db_.Statements([&] { EXPECT_SUCCEEDS(store().ClaimName(a.id, " WEB ")); }), 1);
  EXPECT_EQ(db_.Statements([&] { EXPECT_FAILS_WITH(store().ClaimName(b.id, "web"), kNameTaken); }),
            1);
  EXPECT_EQ(
      db_.Statements([&] { EXPECT_FAILS_WITH(store().ClaimName("missing", "web"), kNotFound); }),
      1);
  // A workspace that holds a name from before it was ever stamped active is stamped on its claim.
  db_.Query("UPDATE accounts SET activated_at = NULL WHERE id = $1", {a.id});
  // The repeat claim is not purely a read here: it has to fill in activated_at. The clock has not
  // moved, so the expected stamp is still the starting instant.
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  EXPECT_EQ(store().AccountByID(a.id)->activated_at, clock_.Now());
}

TEST_F(PgStoreNamesTest, AClaimThatLosesTheRaceForANameIsTaken) {
  const Account a = NewAccount("acme");
  const Account b = NewAccount("bravo");
  // Another workspace's claim of the name is under way: not yet visible, its row not committed.
  const auto ctx = pgsql::OperationContext();
  // The rival claim is made by hand in an open transaction, because ClaimName would return only
  // after its work was done and leave no window to race in.
  auto other = db_.sql->pool().Begin(ctx);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ASSERT_TRUE(other->Exec(ctx, "INSERT INTO names (name, account_id) VALUES ('web', $1)", {b.id}));
  // Written by the claimer thread and read only after join, which is what makes the unsynchronised
  // access sound.
  base::Result<void> claim;
  std::thread claimer([&] { claim = store().ClaimName(a.id, "web"); });
  // The claim reads the name as free and waits on the other claim's row.
  EXPECT_TRUE(zolmer::testing::WaitUntil([&] {
    // Exactly one backend of this database waiting on a lock means the claim has reached its
    // insert. Committing earlier could let it simply read the name as held, and the race would go
    // untested.
    return db_.Query(
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'")
               .Str(0, 0) == "1";
  }));
  // The commit must come before the join: the claimer is blocked on this transaction's row and
  // would never finish otherwise.
  EXPECT_TRUE(other->Commit(ctx));
  claimer.join();
  EXPECT_FAILS_WITH(claim, kNameTaken);
  EXPECT_EQ(store().AccountForName("web").value_or(Account{}).id, b.id);
}

TEST_F(PgStoreNamesTest, ANewHolderStartsWithoutTheOldHoldersPolicy) {
  const Account a = NewAccount("acme");
  const Account b = NewAccount("bravo");
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  PutPolicy(a, "web");
  // Another workspace's failed claim and the holder's own release and re-claim keep the policy.
  EXPECT_FAILS_WITH(store().ClaimName(b.id, "web"), kNameTaken);
  EXPECT_SUCCEEDS(store().ReleaseName(a.id, "web"));
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  EXPECT_EQ(PolicyOwners("web"), std::vector<std::string>{a.id});
  // A refused claim (over the quota) deletes nothing either.
  EXPECT_SUCCEEDS(store().ReleaseName(a.id, "web"));
  // Three names fill bravo's free plan, so "web" would be its fourth. It is unheld at this point,
  // which leaves the quota as the only reason to refuse.
  for (auto n : {"b1", "b2", "b3"}) EXPECT_SUCCEEDS(store().ClaimName(b.id, n));
  EXPECT_FAILS_WITH(store().ClaimName(b.id, "web"), kTunnelLimit);
  EXPECT_EQ(PolicyOwners("web"), std::vector<std::string>{a.id});
  // Dropping b1 brings bravo to two names, so "web" fits as the third. Only this successful change
  // of holder removes acme's policy.
  EXPECT_SUCCEEDS(store().ReleaseName(b.id, "b1"));
  EXPECT_SUCCEEDS(store().ClaimName(b.id, "web"));
  EXPECT_TRUE(PolicyOwners("web").empty());
  EXPECT_EQ(store().AccountForName("web")->id, b.id);
}

TEST_F(PgStoreNamesTest, NamesAndHostsTheDatabaseCannotHoldAreNeverLookedUp) {
  const Account a = NewAccount("acme", "pro");
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  auto d = store().AddDomain(a.id, "app.example.com", "web");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_SUCCEEDS(store().SetDomainStatus(a.id, d->id, "verified"));
  // The s suffix keeps all 8 bytes, including the zero byte. As a plain C string it would end at
  // "web", a name that is held, and the lookups below would find it.
  const std::string cut = "web\0evil"s;
  const int statements = db_.Statements([&] {
    EXPECT_FALSE(store().AccountForName(cut).has_value());
    // 0xc3 opens a two-byte UTF-8 sequence that never continues, so the text is not valid UTF-8.
    EXPECT_FALSE(store().AccountForName("web\xc3").has_value());
    EXPECT_FALSE(store().DomainByHost("app.example.com\0"s).has_value());
    // Releasing a name that cannot exist succeeds as a no-op. The held "web" must survive it,
    // which the name list after the block confirms.
    EXPECT_SUCCEEDS(store().ReleaseName(a.id, cut));
    EXPECT_FALSE(store().ClaimName(a.id, cut).has_value());
    EXPECT_FALSE(store().ClaimName(a.id, "caf\xe9").has_value());
    EXPECT_TRUE(store().NamesForAccount(a.id + "\0"s).empty());
    EXPECT_TRUE(store().DomainsForAccount(a.id + "\0"s).empty());
    EXPECT_FAILS_WITH(store().AddDomain(a.id, "shop.example.com", cut), kNotFound);
    EXPECT_FAILS_WITH(store().AddDomain(a.id, "shop.example.com\0x"s, "web"), kInvalidDomain);
    EXPECT_FAILS_WITH(store().DeleteDomain(a.id, d->id + "\0"s), kNotFound);
  });
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(store().NamesForAccount(a.id), std::vector<std::string>{"web"});
  EXPECT_EQ(store().VerifiedDomainHosts(), std::vector<std::string>{"app.example.com"});
}

TEST_F(PgStoreNamesTest, CustomDomains) {
  const Account free = NewAccount("freebie");
  const Account a = NewAccount("acme", "pro");
  const Account b = NewAccount("bravo", "pro");
  EXPECT_SUCCEEDS(store().ClaimName(free.id, "f"));
  for (auto n : {"web", "api"}) EXPECT_SUCCEEDS(store().ClaimName(a.id, n));
  EXPECT_SUCCEEDS(store().ClaimName(b.id, "shop"));

  // The workspace does hold "f", so the refusal comes from the free plan and not from the route.
  EXPECT_FAILS_WITH(store().AddDomain(free.id, "free.example.com", "f"), kPlanFeature);
  EXPECT_FAILS_WITH(store().AddDomain(a.id, "app.example.com", "shop"), kNotFound);
  EXPECT_FAILS_WITH(store().AddDomain("missing", "app.example.com", "web"), kNotFound);
  // A host without a dot, one whose last label contains a digit, and one of 254 characters (250
  // plus ".com") with an overlong label.
  for (const std::string& host :
       std::vector<std::string>{"localhost", "a.b1", std::string(250, 'a') + ".com"}) {
    EXPECT_FAILS_WITH(store().AddDomain(a.id, host, "web"), kInvalidDomain);
  }
  auto d1 = store().AddDomain(a.id, "  App.Example.COM ", " WEB ");
  ASSERT_TRUE(d1.has_value()) << d1.error().message();
  EXPECT_EQ(d1->host, "app.example.com");
  EXPECT_EQ(d1->route, "web");
  EXPECT_EQ(d1->status, "pending");
  EXPECT_EQ(d1->created_at, clock_.Now());
  EXPECT_EQ(*store().DomainByHost("APP.example.com "), *d1);
  EXPECT_FAILS_WITH(store().AddDomain(b.id, "app.example.com", "shop"), kDomainTaken);
  // Without this step d1 and d2 would share a creation time, and the newest-first order below
  // would not be determined by it.
  clock_.Advance(std::chrono::seconds(1));
  auto d2 = store().AddDomain(a.id, "Zed.example.com", "api");
  auto d3 = store().AddDomain(b.id, "b.example.org", "shop");
  ASSERT_TRUE(d2 && d3);
  auto listed = store().DomainsForAccount(a.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], *d2);  // newest first
  EXPECT_EQ(listed[1], *d1);

  // Moves on once more so that verified_at cannot be mistaken for a creation time.
  clock_.Advance(std::chrono::seconds(1));
  for (const auto& d : {*d1, *d2, *d3}) {
    EXPECT_SUCCEEDS(store().SetDomainStatus(d.account_id, d.id, "verified"));
  }
  EXPECT_EQ(store().DomainByHost("app.example.com")->verified_at, clock_.Now());
  EXPECT_EQ(store().VerifiedDomainHosts(),
            (std::vector<std::string>{"app.example.com", "b.example.org", "zed.example.com"}));
  // Going back to pending clears the verification time as well as the status.
  EXPECT_SUCCEEDS(store().SetDomainStatus(a.id, d1->id, "pending"));
  EXPECT_TRUE(store().DomainByHost("app.example.com")->verified_at.IsZero());
  // A status the schema does not know is the database's refusal, not a missing domain.
  auto odd = store().SetDomainStatus(a.id, d1->id, "bogus");
  ASSERT_FALSE(odd.has_value());
  EXPECT_FALSE(odd.error().Is(kNotFound));
  EXPECT_FAILS_WITH(store().SetDomainStatus(b.id, d1->id, "verified"), kNotFound);
  EXPECT_FAILS_WITH(store().DeleteDomain(b.id, d1->id), kNotFound);
  EXPECT_SUCCEEDS(store().DeleteDomain(a.id, d1->id));
  EXPECT_FAILS_WITH(store().DeleteDomain(a.id, d1->id), kNotFound);
  // The host is free again; releasing a name leaves its domains in place.
  EXPECT_SUCCEEDS(store().AddDomain(b.id, "app.example.com", "shop"));
  // The domain keeps "api" as its route although acme no longer holds that name.
  EXPECT_SUCCEEDS(store().ReleaseName(a.id, "api"));
  EXPECT_EQ(store().DomainByHost("zed.example.com")->route, "api");
}

TEST_F(PgStoreNamesTest, AFailingDatabaseIsNotATakenDomain) {
  const Account a = NewAccount("acme", "pro");
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  // The insert fails for a reason other than the unique host.
  db_.Query(
      "ALTER TABLE domains ADD CONSTRAINT domains_test_refusal CHECK (host <> 'app.example.com')");
  // The host is valid, unused and routed to a held name, so the added CHECK is the only obstacle.
  // The error must not be reported as a host conflict.
  auto got = store().AddDomain(a.id, "app.example.com", "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(kDomainTaken)) << got.error().message();
  EXPECT_TRUE(store().DomainsForAccount(a.id).empty());
}

}  // namespace
}  // namespace zolmer::account
