/*
 * Runs the shared identity contract against the PostgreSQL store, then tests what shows only in
 * the rows or under a held lock: how secrets and tokens are stored, when session sightings move,
 * and which keys match nothing. The fixture gives each test a fresh database with one workspace, a
 * fake clock and a store; tests act through the store and check many results with direct SQL. For
 * key rotation, a second store on the same database seals with a newer key. The two lock tests
 * hold a row in an open transaction, wait until another thread is blocked on it, and then commit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "account/contract/identity_contract.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "platform/audit/break_glass.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, IdentityContract, ::testing::Types<PgStoreFactory>);
}  // namespace contract

namespace {

using testing::InsertWorkspace;
using testing::Sql;
using testing::SqlText;

// The test keyring with a newer key in front: it seals under "k2" and still opens "k1".
constexpr std::string_view kRotatedKeys =
    "k2:ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=,"
    "k1:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

class PgStoreIdentityTest : public ::testing::Test {
 protected:
  PgStoreIdentityTest()
      : clock_(base::Time::Date(2030, 4, 5, 6, 7, 8)),
        url_(testing::FreshDatabase().value()),
        store_(testing::OpenTestStore(url_, clock_.AsClock()).value()) {
    InsertWorkspace(*store_, "ws-acme", "ada@example.com");
  }
  // The variable belongs to the whole process, so a value set by one test would reach the next.
  // Clearing it here also covers a test that a failed ASSERT ends early.
  ~PgStoreIdentityTest() override { unsetenv("ZOLMER_SESSION_IDLE_TIMEOUT"); }

  std::string StoredSecret() {
    return SqlText(*store_, "SELECT totp_secret FROM identity_mfa WHERE identity_id = 'ws-acme'");
  }
  static secretbox::Keyring Keys(std::string_view text) {
    return secretbox::Keyring::Parse(text).value();
  }
  // A store on the same database that seals with a newer key.
  std::shared_ptr<PgStore> RotatedStore() {
    auto pool = ApplicationPool(url_);
    return std::make_shared<PgStore>(std::move(*pool), Keys(kRotatedKeys),
                                     PgStoreOptions{.clock = clock_.AsClock()});
  }
  std::string CodeAt(const std::string& secret, base::Time t) {
    return platform::identity::TOTPCodeForStep(secret, t.Unix() / 30).value();
  }

  // The order matters: members are initialised as declared, and store_ is opened with the url and
  // the clock. It is also destroyed first, while the clock still exists.
  base::FakeClock clock_;
  std::string url_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreIdentityTest, TheTOTPSecretIsSealedUnderItsIdentityLabel) {
  const std::string secret = platform::identity::GenerateTOTPSecret().value();
  ASSERT_TRUE(store_->SetTOTP("ws-acme", secret, {"digest"}, true, 0));
  const std::string stored = StoredSecret();
  EXPECT_TRUE(stored.starts_with("enc:k1:")) << stored;
  EXPECT_EQ(stored.find(secret), std::string::npos);
  const auto keys = Keys(testing::kTestEnvelopeKeys);
  // The label is part of the sealing: the same stored text opens with this identity's label and
  // fails with another's, so a sealed secret copied to a different identity's row can't be opened
  // there.
  EXPECT_EQ(keys.Decrypt(stored, "identity-totp:ws-acme").value().plaintext, secret);
  EXPECT_FALSE(keys.Decrypt(stored, "identity-totp:other").has_value()) << "bound to its row";
  EXPECT_EQ(SqlText(*store_, "SELECT mfa_enabled FROM identities WHERE id = 'ws-acme'"), "t");
  EXPECT_EQ(SqlText(*store_, "SELECT confirmed_at IS NOT NULL FROM identity_mfa"), "t");

  // Turning the factor off stores the empty text and clears the confirmation.
  ASSERT_TRUE(store_->SetTOTP("ws-acme", "", {}, false, 0));
  EXPECT_EQ(StoredSecret(), "");
  EXPECT_EQ(SqlText(*store_, "SELECT confirmed_at IS NULL FROM identity_mfa"), "t");
  EXPECT_EQ(SqlText(*store_, "SELECT mfa_enabled FROM identities WHERE id = 'ws-acme'"), "f");
}

TEST_F(PgStoreIdentityTest, PlainAndOldKeySecretsAreResealedOnRead) {
  const std::string secret = platform::identity::GenerateTOTPSecret().value();
  Sql(*store_,
      "INSERT INTO identity_mfa (identity_id, totp_secret, enabled) VALUES ('ws-acme', $1, true)",
      {secret});
  auto got = store_->TOTP("ws-acme");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->secret, secret);
  EXPECT_TRUE(StoredSecret().starts_with("enc:k1:")) << StoredSecret();

  // The read above left the row under k1. The rotated store can still open that, but its first key
  // is k2, so its read rewrites the row.
  auto rotated = RotatedStore();
  ASSERT_EQ(rotated->TOTP("ws-acme").value().secret, secret);
  EXPECT_TRUE(StoredSecret().starts_with("enc:k2:")) << StoredSecret();

  // A code accepted under an old key also leaves the secret under the current one.
  Sql(*store_, "UPDATE identity_mfa SET totp_secret = $1",
      {Keys(testing::kTestEnvelopeKeys).Encrypt(secret, "identity-totp:ws-acme").value()});
  const base::Time t = clock_.Now();
  // The rotated read had already moved the row to k2, so it was put back under k1 first. Otherwise
  // the check after this call would hold without ConsumeTOTP resealing anything.
  EXPECT_TRUE(rotated->ConsumeTOTP("ws-acme", CodeAt(secret, t), t).value_or(false));
  EXPECT_TRUE(StoredSecret().starts_with("enc:k2:")) << StoredSecret();
}

// Blocks until a backend of the database waits for a row lock.
void AwaitLockWaiter(PgStore& observer) {
  // Polls up to 500 times with 10 ms between, about five seconds. The query counts lock waits in
  // the whole database, so it fits only where the awaited statement is the only one that can
  // block. ADD_FAILURE records the failure without ending the test, so the caller still goes on to
  // commit and join its thread.
  for (int i = 0; i < 500; ++i) {
    if (SqlText(observer,
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                "AND wait_event_type = 'Lock'") != "0") {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no statement waited for the lock";
}

TEST_F(PgStoreIdentityTest, AResealNeverOverwritesAnEnrolmentWrittenMeanwhile) {
  const std::string old_secret = platform::identity::GenerateTOTPSecret().value();
  const std::string new_secret = platform::identity::GenerateTOTPSecret().value();
  Sql(*store_, "INSERT INTO identity_mfa (identity_id, totp_secret) VALUES ('ws-acme', $1)",
      {old_secret});
  // A new enrolment is written but not committed yet; the read sees the plain secret, and its
  // re-seal waits for the row.
  auto ctx = pgsql::OperationContext();
  auto tx = store_->pool().Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  const std::string sealed_new =
      Keys(testing::kTestEnvelopeKeys).Encrypt(new_secret, "identity-totp:ws-acme").value();
  // The uncommitted update holds the row lock, while other connections go on seeing the old plain
  // secret. That is how the reader gets old_secret and then blocks when it writes the sealed form.
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE identity_mfa SET totp_secret = $1", {sealed_new}));
  std::optional<base::Result<platform::identity::MFAConfig>> read;
  std::thread reader([&] { read = store_->TOTP("ws-acme"); });
  // If the commit came before the reader was blocked, the reader could find the new enrolment from
  // the start and the overlap would go untested.
  AwaitLockWaiter(*store_);
  ASSERT_TRUE(tx->Commit(ctx));
  reader.join();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->secret, old_secret) << "the read answers what it read";
  EXPECT_EQ(StoredSecret(), sealed_new) << "the enrolment written meanwhile stays";
  EXPECT_EQ(store_->TOTP("ws-acme").value().secret, new_secret);
}

TEST_F(PgStoreIdentityTest, ATOTPCodeCheckedAgainstAReplacedSecretIsRefused) {
  const std::string old_secret = platform::identity::GenerateTOTPSecret().value();
  const std::string new_secret = platform::identity::GenerateTOTPSecret().value();
  ASSERT_TRUE(store_->SetTOTP("ws-acme", old_secret, {}, true, 0));
  const base::Time t = clock_.Now();
  // The factor is replaced while a check of a code of the old secret holds its read.
  auto ctx = pgsql::OperationContext();
  auto tx = store_->pool().Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(
      ctx, "UPDATE identity_mfa SET totp_secret = $1",
      {Keys(testing::kTestEnvelopeKeys).Encrypt(new_secret, "identity-totp:ws-acme").value()}));
  std::optional<base::Result<bool>> taken;
  std::thread checker([&] { taken = store_->ConsumeTOTP("ws-acme", CodeAt(old_secret, t), t); });
  // The checker is held up by the row lock, having seen only the old secret. After the commit its
  // code no longer fits what is stored, and the answer is a plain false, not an error.
  AwaitLockWaiter(*store_);
  ASSERT_TRUE(tx->Commit(ctx));
  checker.join();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_FALSE(**taken) << "the code of a secret no longer stored";
  EXPECT_EQ(store_->TOTP("ws-acme").value().last_used_step, 0);
  // This code is for the same step t as the refused one. It passes because the refusal left
  // last_used_step at 0; a refusal that spent the step would block the valid code too.
  EXPECT_TRUE(store_->ConsumeTOTP("ws-acme", CodeAt(new_secret, t), t).value_or(false));
}

TEST_F(PgStoreIdentityTest, OneTimeTokensAreStoredAsDigestsOnly) {
  const base::Time expiry = clock_.Now() + std::chrono::hours(1);
  auto first = store_->IssueIdentityToken("ws-acme", platform::identity::kResetPassword, expiry);
  auto second = store_->IssueIdentityToken("ws-acme", platform::identity::kResetPassword, expiry);
  ASSERT_TRUE(first && second);
  PgRows rows = Sql(*store_, "SELECT token_hash, purpose FROM identity_tokens");
  ASSERT_EQ(rows.Size(), 1) << "issuing replaces the open token";
  EXPECT_EQ(rows.Str(0, 0), platform::identity::HashOpaqueToken(*second));
  auto used =
      store_->ConsumeIdentityToken(*second, platform::identity::kResetPassword, clock_.Now());
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(pgsql::ReadTime(Sql(*store_, "SELECT consumed_at FROM identity_tokens"), 0, 0).value(),
            clock_.Now())
      << "a used token stays, marked";
}

TEST_F(PgStoreIdentityTest, AShortIdleTimeoutKeepsASessionInSteadyUseAlive) {
  // The fixture has already opened the store, so the test relies on the variable being read after
  // construction.
  setenv("ZOLMER_SESSION_IDLE_TIMEOUT", "2m", 1);
  const base::Time t0 = clock_.Now();
  ASSERT_TRUE(store_->PutSession(Session{
      .token = "steady", .account_id = "ws-acme", .expires_at = t0 + std::chrono::hours(2)}));
  // Twelve steps of 50 seconds make ten minutes, five times the idle limit, so the session
  // survives only if requests move its sighting. The two-hour expiry stays far off.
  for (int i = 1; i <= 12; ++i) {
    clock_.Advance(std::chrono::seconds(50));
    ASSERT_TRUE(store_->GetSession("steady").has_value()) << "request " << i;
  }
  const base::Time seen =
      pgsql::ReadTime(Sql(*store_, "SELECT last_seen_at FROM sessions"), 0, 0).value();
  EXPECT_GE(seen, clock_.Now() - std::chrono::minutes(1));
  // Idle time runs from the stored sighting, which may trail the last request by up to a minute,
  // so the clock is set from seen. The limit is exclusive: at exactly two minutes the session is
  // refused.
  clock_.Set(seen + std::chrono::minutes(2));
  EXPECT_FALSE(store_->GetSession("steady").has_value()) << "idle exactly the timeout";
}

TEST_F(PgStoreIdentityTest, TheDefaultIdleTimeoutMovesTheSightingEveryFiveMinutes) {
  unsetenv("ZOLMER_SESSION_IDLE_TIMEOUT");
  const base::Time t0 = clock_.Now();
  ASSERT_TRUE(store_->PutSession(
      Session{.token = "s", .account_id = "ws-acme", .expires_at = t0 + std::chrono::hours(2)}));
  clock_.Set(t0 + std::chrono::minutes(4));
  // Four minutes is under the five-minute interval, so the sighting stays at t0; at six minutes
  // the read moves it and returns the new value. At 36 minutes the session has been idle for 30,
  // counted from minute 6, while its expiry is still 84 minutes away.
  EXPECT_EQ(store_->GetSession("s").value().last_seen_at, t0);
  clock_.Set(t0 + std::chrono::minutes(6));
  EXPECT_EQ(store_->GetSession("s").value().last_seen_at, t0 + std::chrono::minutes(6));
  clock_.Set(t0 + std::chrono::minutes(36));
  EXPECT_FALSE(store_->GetSession("s").has_value());
  EXPECT_EQ(SqlText(*store_, "SELECT count(*) FROM sessions"), "1") << "left to the sweep";
}

TEST_F(PgStoreIdentityTest, SessionRowsHoldEveryColumn) {
  const base::Time t0 = clock_.Now();
  // identity_id and mfa_at are not set. The row must still name ws-acme as its identity, taken
  // from account_id, and hold NULL for mfa_at. The token also serves as the row id, and the
  // absolute expiry starts equal to expires_at.
  ASSERT_TRUE(store_->PutSession(Session{.token = "digest-of-cookie",
                                         .account_id = "ws-acme",
                                         .email = "ada@example.com",
                                         .role = "owner",
                                         .expires_at = t0 + std::chrono::hours(1),
                                         .ip_address = "192.0.2.1",
                                         .user_agent = "test agent"}));
  PgRows row = Sql(*store_,
                   "SELECT id, identity_id, mfa_at IS NULL, absolute_expires_at = expires_at, "
                   "ip_address, user_agent FROM sessions WHERE token = 'digest-of-cookie'");
  ASSERT_EQ(row.Size(), 1);
  EXPECT_EQ(row.Str(0, 0), "digest-of-cookie");
  EXPECT_EQ(row.Str(0, 1), "ws-acme");
  EXPECT_TRUE(row.Bool(0, 2));
  EXPECT_TRUE(row.Bool(0, 3));
  EXPECT_EQ(row.Str(0, 4), "192.0.2.1");
  EXPECT_EQ(row.Str(0, 5), "test agent");
  // A session of an identity that does not exist is refused by the database.
  EXPECT_FALSE(store_->PutSession(Session{.token = "x",
                                          .identity_id = "nobody",
                                          .account_id = "ws-acme",
                                          .expires_at = t0 + std::chrono::hours(1)}));
}

}  // namespace
}  // namespace zolmer::account

namespace zolmer::account {
namespace {

TEST_F(PgStoreIdentityTest, KeysTheDatabaseCannotHoldMatchNothing) {
  const base::Time t0 = clock_.Now();
  // One key holds the byte 0xff, which never occurs in UTF-8, the other a NUL, which PostgreSQL
  // text can't hold. The length 9 covers the seven characters of ws-acme, the NUL and the x;
  // without it the string would end at the NUL.
  for (const std::string& bad : {std::string("ws-acme\xff"), std::string("ws-acme\0x", 9)}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FAILS_WITH(store_->IdentityByID(bad), kNotFound);
    EXPECT_FAILS_WITH(store_->IdentityByEmail(bad + "@example.com"), kNotFound);
    EXPECT_FAILS_WITH(store_->SetEmailVerified(bad, t0), kNotFound);
    EXPECT_FAILS_WITH(store_->SetTOTP(bad, "", {}, false, 0), kNotFound);
    EXPECT_FAILS_WITH(store_->TOTP(bad), kNotFound);
    EXPECT_FAILS_WITH(store_->ConsumeTOTP(bad, "123456", t0), kNotFound);
    EXPECT_FAILS_WITH(store_->ConsumeRecoveryCode(bad, "AAAAA-BBBBB-CCCCC"), kNotFound);
    EXPECT_FAILS_WITH(store_->IssueIdentityToken(bad, platform::identity::kVerifyEmail,
                                                 t0 + std::chrono::hours(1)),
                      kNotFound);
    EXPECT_FALSE(store_->GetSession(bad).has_value());
    EXPECT_SUCCEEDS(store_->DeleteSession(bad));
    EXPECT_TRUE(store_->SessionsForIdentity(bad).empty());
    EXPECT_FAILS_WITH(store_->RevokeIdentitySession("ws-acme", bad), kNotFound);
    EXPECT_FAILS_WITH(store_->UpdateSessionAuthentication(bad, t0, t0), kNotFound);
    EXPECT_FAILS_WITH(store_->MemberByInviteToken(bad), kNotFound);
    EXPECT_FAILS_WITH(store_->AcceptInvite(bad, "a long password"), kNotFound);
    EXPECT_FAILS_WITH(store_->VerifyMemberLogin(bad, "a long password"), kBadLogin);
    // Here the address is new input to be stored, not a key to look up, so it is reported as
    // invalid where the lookups answer not found.
    EXPECT_FAILS_WITH(store_->AddMember("ws-acme", bad + "@example.com", "member"), kInvalidEmail);
    EXPECT_FAILS_WITH(store_->RemoveMember("ws-acme", bad), kNotFound);
    EXPECT_FAILS_WITH(store_->ConsumeWebAuthnCeremony(bad, "ws-acme", "login", t0), kNotFound);
    EXPECT_FAILS_WITH(store_->OrganizationOIDC(bad), kNotFound);
    EXPECT_FAILS_WITH(store_->ConsumeOIDCCeremony(bad, t0), platform::identity::kInvalidOIDCState);
    EXPECT_FAILS_WITH(store_->BreakGlassByID(bad), platform::audit::kInvalidBreakGlass);
  }
  // What a browser sends is kept as far as the database can hold it; the sign-in goes on.
  ASSERT_TRUE(store_->PutSession(Session{.token = "t",
                                         .account_id = "ws-acme",
                                         .expires_at = t0 + std::chrono::hours(1),
                                         .user_agent = std::string("agent\xff\0!", 8)}));
  // The byte 0xff becomes U+FFFD and the NUL is dropped, while the text on both sides of them is
  // kept.
  EXPECT_EQ(store_->GetSession("t").value().user_agent, "agent\uFFFD!");
}

}  // namespace
}  // namespace zolmer::account
