/*
 * Runs PgStore against a live PostgreSQL database. The shared contract suite covers the behaviour
 * common to stores, and the tests after it cover what depends on the database: stored rows, number
 * of statements, races, failures and deletion. They act through the store, then use plain SQL to
 * inspect tables or to set up states directly. A fake clock drives time, so expiry and grace
 * periods are tested without waiting, and the database wrapper counts statements. The last test
 * checks the array reader and writer against the server's own output.
 */
#include "account/pgstore_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "account/contract/core_contract.h"
#include "account/errors.h"
#include "account/pgstore_counting_testing.h"
#include "account/pgstore_sql.h"
#include "account/pgstore_testing.h"
#include "account/rules.h"
#include "account/sha256.h"
#include "support/wait_until.h"

namespace zolmer::account {

namespace contract {
// The macro refers to the suite's generated names without a qualifier, so it has to stand in the
// namespace that declares the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, CoreContract, ::testing::Types<PgStoreFactory>);
}  // namespace contract

namespace {

using contract::ContractStart;
using testing::CountedDatabase;
using testing::NewCountedDatabase;

// GoogleTest builds a new fixture for each test, and each asks for its own database. Several tests
// depend on that: they count or update whole tables without a WHERE clause.
class PgStoreAccountsTest : public ::testing::Test {
 protected:
  PgStoreAccountsTest() : clock_(ContractStart()), db_(NewCountedDatabase(clock_.AsClock())) {}

  PgStore& store() { return *db_.store; }
  // ASSERT macros can't be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty Account is returned, which lets the test go on to its own checks.
  Account NewAccount(std::string_view slug, std::string_view plan = "free",
                     std::string_view email = "") {
    auto a = store().CreateAccount(email, slug, plan);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(Account{});
  }

  // Must stay above db_: members are built in the order of their declaration, and db_ is given a
  // clock that comes from this one.
  base::FakeClock clock_;
  CountedDatabase db_;
};

// Checks the rows themselves and not the store's answers, since a store that normalized on reading
// would give the same answers with the wrong data in the tables.
TEST_F(PgStoreAccountsTest, StoresTrimmedAddressesAndOnlyTheDigestOfAKey) {
  const Account a = NewAccount("acme", "pro", "  Owner@Example.COM ");
  const Account nomail = NewAccount("nomail");
  auto acct = db_.Query("SELECT email, slug, plan FROM accounts WHERE id = $1", {a.id});
  ASSERT_EQ(acct.Size(), 1);
  EXPECT_EQ(acct.Text(0, 0), "owner@example.com");
  EXPECT_EQ(acct.Text(0, 2), "pro");
  auto owner = db_.Query(
      "SELECT i.email, l.role, l.status FROM identities i "
      "JOIN account_identities l ON l.identity_id = i.id WHERE l.account_id = $1",
      {a.id});
  ASSERT_EQ(owner.Size(), 1);
  EXPECT_EQ(owner.Text(0, 0), "owner@example.com");
  EXPECT_EQ(owner.Text(0, 1), "owner");
  EXPECT_EQ(owner.Text(0, 2), "active");
  // Without an address the workspace column is NULL and the identity gets a placeholder.
  auto none = db_.Query(
      "SELECT a.email IS NULL, i.email FROM accounts a JOIN identities i ON i.id = a.identity_id "
      "WHERE a.id = $1",
      {nomail.id});
  ASSERT_EQ(none.Size(), 1);
  EXPECT_TRUE(none.Bool(0, 0));
  EXPECT_EQ(none.Text(0, 1), nomail.id + "@workspace.invalid");

  auto k = store().IssueKey(a.id, "ci", "readonly", {});
  ASSERT_TRUE(k.has_value()) << k.error().message();
  // row_to_json turns the whole row into text, so the search below also covers columns this test
  // does not name.
  auto key = db_.Query("SELECT hash, prefix, scope, row_to_json(k)::text FROM api_keys k");
  ASSERT_EQ(key.Size(), 1);
  EXPECT_EQ(key.Text(0, 0), Sha256Hex(k->raw));
  EXPECT_EQ(key.Text(0, 0).size(), 64u);
  // The first 14 characters are the part meant to be shown. The search below therefore looks for
  // the remainder, which must not turn up in any column.
  EXPECT_EQ(key.Text(0, 1), k->raw.substr(0, 14));
  EXPECT_EQ(key.Text(0, 2), "readonly");
  // The raw key appears nowhere in the row; only its shown prefix does.
  EXPECT_EQ(key.Text(0, 3).find(k->raw.substr(14)), std::string_view::npos) << key.Text(0, 3);
}

// Forces the path where CreateAccount finds slug and address free but its insert breaks a unique
// constraint. The rival's row is inserted and left uncommitted, so the first check cannot see it
// while the insert has to wait for it.
TEST_F(PgStoreAccountsTest, ASignUpThatLosesTheRaceIsTakenNotAFailure) {
  struct Case {
    std::string email, slug;
    std::string rival_sql;  // the other sign-up's row, open while this one runs
    base::Error want;
  };
  // Each rival collides on one value alone, which shows that the right error is chosen. The second
  // rival's address differs in case, so the constraint has to ignore case for the sign-up to wait
  // at all.
  const Case cases[] = {
      {"", "acme",
       "WITH i AS (INSERT INTO identities (id, email) VALUES ('rival', 'rival@example.com') "
       "RETURNING id) INSERT INTO accounts (id, slug, plan, created_at, identity_id) "
       "SELECT i.id, 'acme', 'free', now(), i.id FROM i",
       kSlugTaken},
      {"owner@example.com", "bravo",
       "INSERT INTO identities (id, email) VALUES ('rival', 'Owner@example.com')", kEmailTaken},
  };
  for (const auto& c : cases) {
    const auto ctx = pgsql::OperationContext();
    auto rival = db_.sql->pool().Begin(ctx);
    ASSERT_TRUE(rival.has_value()) << rival.error().message();
    ASSERT_TRUE(rival->Exec(ctx, c.rival_sql)) << c.slug;
    base::Result<Account> created;
    std::thread signup([&] { created = store().CreateAccount(c.email, c.slug, "free"); });
    // The sign-up found both free and waits on the rival's row.
    EXPECT_TRUE(zolmer::testing::WaitUntil([&] {
      // A backend waiting for another transaction's row shows up with the wait type 'Lock'. Seeing
      // one proves that the sign-up is past its first check; committing earlier would test the
      // ordinary taken case.
      return db_.Query(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock'")
                 .Str(0, 0) == "1";
    })) << c.slug;
    // EXPECT and not ASSERT from the thread's start to its join: an early return would destroy a
    // joinable thread, which ends the whole program. The commit also releases the sign-up, so the
    // join can finish.
    EXPECT_TRUE(rival->Commit(ctx));
    // The thread writes to created, so it may be read only after the join.
    signup.join();
    EXPECT_FAILS_WITH(created, c.want);
    // The next case needs both values free again. The workspace goes before the identity it refers
    // to, and in the second case there is no such workspace to delete.
    db_.Query("DELETE FROM accounts WHERE id = 'rival'");
    db_.Query("DELETE FROM identities WHERE id = 'rival'");
  }
}

TEST_F(PgStoreAccountsTest, AuthenticatesAKeyInOneStatement) {
  const Account a = NewAccount("acme", "pro");
  auto k = store().IssueKey(a.id, "ci", "agent", {});
  ASSERT_TRUE(k.has_value());
  // Moves the clock away from the key's creation time, so the last_used_at checked below must have
  // been stamped by this call.
  clock_.Advance(std::chrono::seconds(3));
  base::Result<KeyedAccount> got = base::Fail("not run");
  EXPECT_EQ(db_.Statements([&] { got = store().AccountByKey(k->raw); }), 1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Compares the whole account with the one read by id. The key query reads the account after the
  // key's columns, so a wrong offset would show here.
  EXPECT_EQ(got->account, *store().AccountByID(a.id));
  EXPECT_EQ(got->key.last_used_at, clock_.Now());
  EXPECT_EQ(got->key.scope, "agent");
  // No key at all is refused without asking the database.
  EXPECT_EQ(db_.Statements([&] { EXPECT_FAILS_WITH(store().AccountByKey(""), kInvalidAPIKey); }),
            0);
}

TEST_F(PgStoreAccountsTest, KeysOfServiceAccountsFollowTheirAccount) {
  const Account a = NewAccount("acme");
  auto k = store().IssueKey(a.id, "deploy", "publish", {});
  ASSERT_TRUE(k.has_value());
  db_.Query("INSERT INTO service_accounts (id, account_id, name) VALUES ('sa1', $1, 'deployer')",
            {a.id});
  // No WHERE is needed, as this is the single key in the database. The arrays are written with
  // TextArray and come back through ParseTextArray, so the test covers both in a real column.
  db_.Query(
      "UPDATE api_keys SET service_account_id = 'sa1', scopes = $1, allowed_cidrs = $2, "
      "rotated_from = 'old'",
      {pgsql::TextArray({"api:read", "tunnels:publish"}), pgsql::TextArray({"10.0.0.0/8"})});
  auto got = store().AccountByKey(k->raw);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->key.service_account_id, "sa1");
  EXPECT_EQ(got->key.scopes, (std::vector<std::string>{"api:read", "tunnels:publish"}));
  EXPECT_EQ(got->key.allowed_cidrs, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(got->key.rotated_from, "old");
  const base::Time used = got->key.last_used_at;

  db_.Query("UPDATE service_accounts SET disabled = true");
  // Without this step a wrong stamp would carry the same time as the earlier one, and the last
  // check could not tell them apart.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FAILS_WITH(store().AccountByKey(k->raw), kInvalidAPIKey);
  // The refused call must leave last_used_at alone: the service account condition belongs to the
  // UPDATE and not merely to the reading that follows it.
  EXPECT_EQ(store().KeysForAccount(a.id).at(0).last_used_at, used);
}

TEST_F(PgStoreAccountsTest, DatabaseFailuresAreNoVerdictOnTheKey) {
  const Account a = NewAccount("acme");
  auto k = store().IssueKey(a.id, "ci", "publish", {});
  ASSERT_TRUE(k.has_value());
  // Renaming the table makes the statement fail inside a healthy server, which stands for any
  // database failure during authentication.
  db_.Query("ALTER TABLE api_keys RENAME TO api_keys_away");
  auto broken = store().AccountByKey(k->raw);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().Is(kInvalidAPIKey)) << broken.error().message();
  // The message names the table, so the server's own error has reached the caller and was not
  // replaced by a general one.
  EXPECT_NE(broken.error().message().find("api_keys"), std::string::npos)
      << broken.error().message();
  // With the table back the same key works again, so the failure changed nothing about it.
  db_.Query("ALTER TABLE api_keys_away RENAME TO api_keys");
  EXPECT_SUCCEEDS(store().AccountByKey(k->raw));
}

TEST_F(PgStoreAccountsTest, TheEffectivePlanIsTheSubscriptionWhileItIsInForce) {
  const Account a = NewAccount("acme", "pro");
  auto k = store().IssueKey(a.id, "ci", "publish", {});
  ASSERT_TRUE(k.has_value());
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  // Three queries compute the effective plan: by id, by key and by claimed name. Each step goes
  // through all of them and demands one answer, so a query that read the stored plan instead would
  // fail.
  auto plan_now = [&] {
    auto by_id = store().AccountByID(a.id);
    auto by_key = store().AccountByKey(k->raw);
    auto by_name = store().AccountForName("web");
    EXPECT_TRUE(by_id && by_key && by_name);
    if (!by_id || !by_key || !by_name) return std::string("?");
    EXPECT_EQ(by_key->account.plan_name, by_id->plan_name);
    EXPECT_EQ(by_name->plan_name, by_id->plan_name);
    return by_id->plan_name;
  };
  // Inserts the subscription the first time and rewrites that same row afterwards, so each case
  // replaces the one before.
  auto subscribe = [&](std::string_view status, base::Time grace) {
    db_.Query(
        "INSERT INTO billing_subscriptions (account_id, product, provider, plan_id, status, "
        "grace_until, last_event_at) VALUES ($1, 'tunnels', 'stripe', 'pro', $2, $3, now()) "
        "ON CONFLICT (account_id, product) DO UPDATE SET status = $2, grace_until = $3",
        {a.id, std::string(status), pgsql::Time(grace)});
  };
  EXPECT_EQ(plan_now(), "pro");  // no subscription: the stored plan
  // With "free" stored, any "pro" in the cases below can come from the subscription alone.
  EXPECT_SUCCEEDS(store().SetPlan(a.id, "free"));
  const base::Time grace = clock_.Now() + std::chrono::minutes(1);
  struct Case {
    std::string_view status;
    base::Time grace;
    std::string want;
  };
  // The cancelled case has a grace time still ahead and yet gives "free": that time counts just
  // for 'grace' and 'past_due'. Those two are tried without a time and then with one. The last
  // case stays in place for the clock step below.
  for (const Case& c : std::vector<Case>{{"active", {}, "pro"},
                                         {"trial", {}, "pro"},
                                         {"manual_grant", {}, "pro"},
                                         {"cancelled", grace, "free"},
                                         {"suspended", {}, "free"},
                                         {"past_due", {}, "free"},
                                         {"grace", {}, "free"},
                                         {"grace", grace, "pro"},
                                         {"past_due", grace, "pro"}}) {
    subscribe(c.status, c.grace);
    EXPECT_EQ(plan_now(), c.want) << c.status;
  }
  // The clock now equals grace_until, and since the comparison is strict the plan is already gone.
  clock_.Advance(std::chrono::minutes(1));  // the grace period ends exactly now
  EXPECT_EQ(plan_now(), "free");
  // The quota follows the plan in force: free holds three names.
  subscribe("active", {});
  // With "web" from the start this makes five names, more than the free plan allows. After the
  // cancellation the names stay claimed, but the next claim is refused.
  for (auto n : {"a1", "a2", "a3", "a4"}) EXPECT_SUCCEEDS(store().ClaimName(a.id, n));
  subscribe("cancelled", {});
  EXPECT_FAILS_WITH(store().ClaimName(a.id, "a5"), kTunnelLimit);
}

// Sets up people with different ties to two workspaces, deletes one workspace and checks who
// remains. The owner of acme and "only" must go; "both" and bravo's owner must stay.
TEST_F(PgStoreAccountsTest, DeletionTakesTheIdentitiesThatBelongNowhereElse) {
  const Account a = NewAccount("acme", "free", "owner@example.com");
  const Account b = NewAccount("bravo", "free", "bravo@example.com");
  // Members of acme: one only there, one also in bravo, and bravo's owner.
  auto member = [&](const std::string& id, const Account& w, std::string_view email) {
    db_.Query("INSERT INTO identities (id, email) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING",
              {id, std::string(email)});
    db_.Query(
        "INSERT INTO members (id, account_id, email, role, status, created_at, identity_id) "
        "VALUES ($1 || '-' || $2, $2, $3, 'member', 'active', now(), $1)",
        {id, w.id, std::string(w.slug) + "." + std::string(email)});
    db_.Query(
        "INSERT INTO account_identities (account_id, identity_id, role) VALUES ($1, $2, 'member')",
        {w.id, id});
  };
  member("only", a, "only@example.com");
  member("both", a, "both@example.com");
  member("both", b, "both@example.com");
  // This person owns bravo and is only a member of acme, without a link row there, so the deletion
  // learns of the identity from the members table alone.
  db_.Query(
      "INSERT INTO members (id, account_id, email, role, status, created_at, identity_id) "
      "VALUES ('bravo-owner', $1, 'acme.bravo@example.com', 'admin', 'active', now(), $2)",
      {a.id, b.identity_id});
  // One token for each identity that has to disappear. DeleteAccount has no statement for this
  // table, so the count of 0 below shows that tokens go along with their identity.
  db_.Query(
      "INSERT INTO identity_tokens (token_hash, identity_id, purpose, expires_at) "
      "VALUES ('t-owner', $1, 'verify_email', now()), ('t-only', 'only', 'reset_password', now())",
      {a.identity_id});
  auto k = store().IssueKey(a.id, "ci", "publish", {});
  ASSERT_TRUE(k.has_value());
  EXPECT_SUCCEEDS(store().ClaimName(a.id, "web"));
  EXPECT_SUCCEEDS(store().AddUsage(a.id, "2025-03", 5));

  EXPECT_SUCCEEDS(store().DeleteAccount(a.id));
  auto left = db_.Query("SELECT id FROM identities ORDER BY id");
  std::vector<std::string> ids;
  for (int r = 0; r < left.Size(); ++r) ids.push_back(left.Str(r, 0));
  std::vector<std::string> want = {"both", b.identity_id};
  // Workspace ids are random and the database may sort text by another collation, so both lists
  // are sorted here before they are compared.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(db_.Query("SELECT count(*) FROM identity_tokens").Text(0, 0), "0");
  // The one member left is "both" in bravo; the three rows of acme are gone.
  EXPECT_EQ(db_.Query("SELECT count(*) FROM members").Text(0, 0), "1");
  EXPECT_EQ(
      db_.Query("SELECT count(*) FROM account_identities WHERE account_id = $1", {a.id}).Text(0, 0),
      "0");
  EXPECT_FAILS_WITH(store().AccountByKey(k->raw), kInvalidAPIKey);
  EXPECT_FALSE(store().AccountForName("web").has_value());
  EXPECT_EQ(store().UsageForMonth(a.id, "2025-03"), 0);
  EXPECT_FAILS_WITH(store().DeleteAccount(a.id), kNotFound);
  // The owner's address may register again; bravo is untouched.
  EXPECT_SUCCEEDS(store().CreateAccount("owner@example.com", "acme", "free"));
  EXPECT_SUCCEEDS(store().AccountByID(b.id));
  // No workspace has this address as its own, yet it is still taken, because the surviving
  // identity holds it.
  EXPECT_FAILS_WITH(store().CreateAccount("both@example.com", "other", "free"), kEmailTaken);
}

TEST_F(PgStoreAccountsTest, TextTheDatabaseCannotHoldNeverReachesIt) {
  const Account a = NewAccount("acme", "free", "owner@example.com");
  EXPECT_SUCCEEDS(store().SetStripeIDs(a.id, "cus_1", "sub_1"));
  using namespace std::string_literals;
  // A NUL would cut the bound text short and find the shorter value.
  const std::string cut = a.id + "\0x"s;
  const std::string bad_utf8 = "acme\xff";
  // The errors alone would not prove the rule, since a query that found nothing gives kNotFound as
  // well. The count of 0 statements shows that each text was refused before it was bound.
  const int statements = db_.Statements([&] {
    EXPECT_FAILS_WITH(store().AccountByID(cut), kNotFound);
    EXPECT_FAILS_WITH(store().AccountBySlug(bad_utf8), kNotFound);
    EXPECT_FAILS_WITH(store().AccountByEmail("owner@example.com\0x"s), kNotFound);
    EXPECT_FAILS_WITH(store().AccountByStripeCustomer("cus_1\0"s), kNotFound);
    EXPECT_FAILS_WITH(store().VerifyLogin("owner@example.com\0"s, "pw"), kBadLogin);
    EXPECT_FAILS_WITH(store().SetPlan(cut, "pro"), kNotFound);
    EXPECT_FAILS_WITH(store().SetSuspended(cut, true), kNotFound);
    EXPECT_FAILS_WITH(store().DeleteAccount(cut), kNotFound);
    EXPECT_FAILS_WITH(store().IssueKey(cut, "ci", "publish", {}), kNotFound);
    EXPECT_FAILS_WITH(store().CreateAccount("x@example.com\0y"s, "xyz", "free"), kInvalidEmail);
    // This error and the one for usage have no fixed constant to compare with, so the test asks
    // just for a failure.
    EXPECT_FALSE(store().SetStripeIDs(a.id, "cus_2\0"s, "").has_value());
    EXPECT_FALSE(store().AddUsage(a.id, "2025-03\0"s, 1).has_value());
    EXPECT_EQ(store().UsageForMonth(cut, "2025-03"), 0);
    EXPECT_TRUE(store().KeysForAccount(cut).empty());
  });
  EXPECT_EQ(statements, 0);
  // Looks at the stored row as well: a bound cut would have reached the real workspace and changed
  // it.
  EXPECT_FALSE(store().AccountByID(a.id)->suspended);
  EXPECT_EQ(store().AccountByID(a.id)->stripe_customer, "cus_1");
  // A label is kept, repaired.
  auto k = store().IssueKey(a.id, "ci\xff\0bot"s, "publish", {});
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->key.label, "ci\uFFFDbot");
  EXPECT_EQ(store().KeysForAccount(a.id).at(0).label, "ci\uFFFDbot");
}

// A round trip: TextArray writes the literal, the server parses it and prints its own form, and
// ParseTextArray reads that. The server leaves out quotes where it can, so the reader meets a
// different text from the one written.
TEST(PgStoreTextArrayTest, ReadsWhatTheServerWrites) {
  auto db = NewCountedDatabase();
  // The fourth and fifth lists hold the values that need quoting to survive: the empty string, the
  // word NULL, commas, quotes, backslashes, braces and outer spaces. The plain ones come back
  // bare.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"api:read", "tunnels:publish"},
      {"", "NULL", "a,b", "q\"uote", "back\\slash"},
      {"{x}", " pad ", "caf\u00e9"}};
  for (const auto& want : cases) {
    auto rows = db.Query("SELECT $1::text[]", {pgsql::TextArray(want)});
    ASSERT_EQ(rows.Size(), 1);
    auto got = pgsql::ParseTextArray(rows.Text(0, 0));
    ASSERT_TRUE(got.has_value()) << rows.Text(0, 0) << ": " << got.error().message();
    EXPECT_EQ(*got, want) << rows.Text(0, 0);
  }
  // One broken text for each way to fail: missing braces, a null element, an empty element after a
  // comma, an unclosed quote and a nested array.
  for (std::string_view bad : {"", "{", "{a", "{NULL}", "{a,}", "{\"a}", "{{a},{b}}", "a,b"}) {
    EXPECT_FALSE(pgsql::ParseTextArray(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zolmer::account
