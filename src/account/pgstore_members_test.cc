/*
 * Tests workspace members against a real database, looking at the stored rows as well as at what
 * the methods return. The shared contract suite covers behaviour common to stores, and the
 * fixture's own tests cover what is particular to these tables: three rows for one member, digests
 * in place of tokens, rollback, older rows and cascading deletes. Each fixture test gets a store
 * driven by a fake clock and one workspace, ws-acme, with its owner. Rows that the store's methods
 * no longer write are put in with plain SQL.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/contract/member_contract.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace contract {
// Runs every test of the contract suite on stores made by PgStoreFactory. A rule that should hold
// for other stores as well belongs in that suite, not below.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, MemberContract, ::testing::Types<PgStoreFactory>);
}  // namespace contract

namespace {

using testing::InsertWorkspace;
using testing::Sql;
using testing::SqlText;

class PgStoreMembersTest : public ::testing::Test {
 protected:
  PgStoreMembersTest()
      : clock_(base::Time::Date(2030, 4, 5, 6, 7, 8)),
        store_(testing::NewTestStore(clock_.AsClock())) {
    InsertWorkspace(*store_, "ws-acme", "owner@acme.example");
  }

  // Returns the count as text, so callers compare it with "0" or "1". The table and the condition
  // are pasted into the statement, so they must be literals from the tests; values go through
  // params.
  std::string Count(std::string_view table, std::string_view where, const PgParams& params) {
    return SqlText(*store_, fmt::format("SELECT count(*) FROM {} WHERE {}", table, where), params);
  }

  // Declared before store_ because members are built in this order and the store takes its clock
  // from here. Destruction runs the other way, so the clock outlives the store's use of it.
  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreMembersTest, AMemberIsThreeRowsAndOnlyTheTokenDigestIsStored) {
  // The mixed case is deliberate: the identity row is checked below for the lower-case form.
  auto m = store_->AddMember("ws-acme", "Bob@Example.com", "admin");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  PgRows row = Sql(*store_,
                   "SELECT invite_token IS NULL, invite_token_hash, status, role, identity_id "
                   "FROM members WHERE id = $1",
                   {m->id});
  ASSERT_EQ(row.Size(), 1);
  EXPECT_TRUE(row.Bool(0, 0)) << "the plain token is never written";
  // AddMember returns the plain token, so hashing it here must give exactly what the column holds.
  EXPECT_EQ(row.Str(0, 1), platform::identity::HashOpaqueToken(m->invite_token));
  EXPECT_EQ(row.Str(0, 2), "invited");
  EXPECT_EQ(row.Str(0, 3), "admin");
  EXPECT_EQ(row.Str(0, 4), m->id);
  EXPECT_EQ(SqlText(*store_, "SELECT email FROM identities WHERE id = $1", {m->id}),
            "bob@example.com");
  EXPECT_EQ(SqlText(*store_,
                    "SELECT role || '/' || status FROM account_identities "
                    "WHERE account_id = 'ws-acme' AND identity_id = $1",
                    {m->id}),
            "admin/invited");

  // Moves the clock from 06:07:08 to 06:08:08, so the confirmation time checked below can only
  // come from the acceptance and not from the creation of the member.
  clock_.Advance(std::chrono::minutes(1));
  auto accepted = store_->AcceptInvite(m->invite_token, "a long password");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // The identity and the link row follow the member.
  PgRows identity = Sql(
      *store_, "SELECT password_hash, email_verified_at FROM identities WHERE id = $1", {m->id});
  EXPECT_EQ(identity.Str(0, 0), accepted->password_hash);
  EXPECT_EQ(pgsql::ReadTime(identity, 0, 1).value(), clock_.Now());
  EXPECT_EQ(
      SqlText(*store_, "SELECT status FROM account_identities WHERE identity_id = $1", {m->id}),
      "active");
  // The digest is gone after the acceptance, which is what makes the token work only once.
  EXPECT_EQ(Count("members", "id = $1 AND invite_token_hash IS NULL", {m->id}), "1");
}

TEST_F(PgStoreMembersTest, EveryInsertFailureReadsEmailTakenAndLeavesNothing) {
  // A member row left by older code without an identity: the identity insert passes, the member
  // insert meets the unique e-mail index.
  Sql(*store_,
      "INSERT INTO identities (id, email) VALUES ('legacy-id', 'legacy-owner@example.com')");
  Sql(*store_,
      "INSERT INTO members (id, account_id, email, role, status, created_at, identity_id) "
      "VALUES ('legacy', 'ws-acme', 'carol@example.com', 'member', 'active', now(), "
      "'legacy-id')");
  // The early check looks only in identities, where this address does not occur, so the call gets
  // as far as the inserts and fails at the second one.
  EXPECT_FAILS_WITH(store_->AddMember("ws-acme", "Carol@example.com", "member"), kEmailTaken);
  EXPECT_FAILS_WITH(store_->ProvisionMember("ws-acme", "carol@example.com", "member"), kEmailTaken);
  EXPECT_EQ(Count("identities", "lower(email) = 'carol@example.com'", {}), "0")
      << "the identity insert was rolled back";
  // The one link left is the owner's, written by InsertWorkspace; neither failed call added
  // another.
  EXPECT_EQ(Count("account_identities", "account_id = 'ws-acme'", {}), "1");
}

TEST_F(PgStoreMembersTest, ALegacyPlainTokenWorksOnceAndIsNeverShown) {
  InsertWorkspace(*store_, "ws-old");
  Sql(*store_, "INSERT INTO identities (id, email) VALUES ('dave-id', 'dave@example.com')");
  // Has a plain invite_token and no digest, the shape of rows written before digests were kept.
  Sql(*store_,
      "INSERT INTO members (id, account_id, email, role, status, invite_token, created_at, "
      "identity_id) VALUES ('dave-id', 'ws-old', 'dave@example.com', 'member', 'invited', "
      "'plain-legacy-token', now(), 'dave-id')");
  Sql(*store_,
      "INSERT INTO account_identities (account_id, identity_id, role, status) "
      "VALUES ('ws-old', 'dave-id', 'member', 'invited')");
  auto listed = store_->MembersForAccount("ws-old");
  ASSERT_EQ(listed.size(), 1u);
  // The listing computes the digest in SQL and the test computes it in C++, so this also shows
  // that both give the same hex text.
  EXPECT_EQ(listed[0].invite_token, platform::identity::HashOpaqueToken("plain-legacy-token"));
  // Looking the invitation up does not use it; the acceptance that follows still succeeds.
  EXPECT_SUCCEEDS(store_->MemberByInviteToken("plain-legacy-token"));
  auto accepted = store_->AcceptInvite("plain-legacy-token", "a long password");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->status, "active");
  EXPECT_TRUE(accepted->invite_token.empty());
  EXPECT_FAILS_WITH(store_->AcceptInvite("plain-legacy-token", "a long password"), kNotFound);
  EXPECT_SUCCEEDS(store_->VerifyMemberLogin("dave@example.com", "a long password"));
}

TEST_F(PgStoreMembersTest, RemovingTheLastMembershipDeletesTheIdentityAndWhatHangsOnIt) {
  auto m = store_->ProvisionMember("ws-acme", "erin@example.com", "member");
  ASSERT_TRUE(m.has_value());
  // This and the next two calls hang a second factor, a token and a session on the identity. Each
  // must succeed, or the zero counts at the end would prove nothing.
  ASSERT_TRUE(store_->SetTOTP(m->identity_id, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", {}, true, 0));
  ASSERT_TRUE(store_->IssueIdentityToken(m->identity_id, platform::identity::kResetPassword,
                                         clock_.Now() + std::chrono::hours(1)));
  // This session belongs to the workspace being left, so RemoveMember deletes it by name; the
  // second factor and the token go only through the cascade from the identity.
  ASSERT_TRUE(store_->PutSession(Session{.token = "erin-here",
                                         .identity_id = m->identity_id,
                                         .account_id = "ws-acme",
                                         .expires_at = clock_.Now() + std::chrono::hours(1)}));
  ASSERT_TRUE(store_->RemoveMember("ws-acme", m->id));
  for (std::string_view table : {"identities", "members", "account_identities"}) {
    // An identity is keyed by its own id, while the other tables refer to it as identity_id.
    const std::string column = table == "identities" ? "id" : "identity_id";
    EXPECT_EQ(Count(table, column + " = $1", {m->id}), "0") << table;
  }
  for (std::string_view table : {"identity_mfa", "identity_tokens", "sessions"}) {
    EXPECT_EQ(Count(table, "identity_id = $1", {m->id}), "0") << table;
  }
  // The owner's identity is still referred to by the workspace's account row, so the clean-up must
  // not reach it.
  EXPECT_EQ(Count("identities", "id = 'ws-acme'", {}), "1") << "the owner stays";
}

}  // namespace
}  // namespace zolmer::account
