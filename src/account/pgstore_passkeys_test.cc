/*
 * Runs two shared contract suites, one for OIDC sign-on and one for passkeys, against the
 * PostgreSQL store, then adds tests that read and alter its rows with plain SQL. Each factory
 * struct hands its suite a store, a function that inserts another owner row, and the error that
 * stands for a missing record. The fixture tests share a fake clock, a store seeded with one
 * workspace, and a keyring that opens what the store sealed, so they can check or replace a sealed
 * column without going through the store.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "base/encoding.h"
#include "platform/audit/break_glass.h"
#include "platform/identity/oidc_contract.h"
#include "platform/identity/passkey_contract.h"

namespace zolmer::account {
namespace {

using testing::InsertIdentity;
using testing::InsertWorkspace;
using testing::Sql;
using testing::SqlText;

// Sign-on settings and logins of workspaces written as plain rows.
struct PgStoreOIDC {
  static platform::identity::OIDCRepositoryUnderTest New(base::Clock clock) {
    std::shared_ptr<PgStore> store = testing::NewTestStore(std::move(clock));
    // The counter sits on the heap because the lambda outlives this call. Copies of the lambda
    // share it, so ids run ws-1, ws-2 and do not repeat within one store.
    auto n = std::make_shared<std::atomic<int>>(0);
    return {store,
            [store, n] {
              const std::string id = "ws-" + std::to_string(++*n);
              InsertWorkspace(*store, id);
              return id;
            },
            kNotFound};
  }
};

// Passkeys of identities written as plain rows.
struct PgStorePasskeys {
  static platform::identity::PasskeyRepositoryUnderTest New(base::Clock clock) {
    std::shared_ptr<PgStore> store = testing::NewTestStore(std::move(clock));
    auto n = std::make_shared<std::atomic<int>>(0);
    // The lambda holds its own reference to the store, so it can still insert rows after this
    // function returns.
    return {store,
            [store, n] {
              const std::string id = "person-" + std::to_string(++*n);
              InsertIdentity(*store, id, id + "@example.com");
              return id;
            },
            kNotFound};
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::identity {
// The suites are named unqualified and belong to this namespace, which is why it is reopened here.
// Both can use the prefix PgStore because the suite name tells them apart.
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, OIDCRepositoryContract,
                               ::testing::Types<account::PgStoreOIDC>);
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, PasskeyRepositoryContract,
                               ::testing::Types<account::PgStorePasskeys>);
}  // namespace zolmer::platform::identity

namespace zolmer::account {
namespace {

namespace identity = platform::identity;
namespace audit = platform::audit;

class PgStorePasskeysTest : public ::testing::Test {
 protected:
  PgStorePasskeysTest()
      : clock_(base::Time::Date(2030, 4, 5, 6, 7, 8)),
        store_(testing::NewTestStore(clock_.AsClock())),
        keys_(secretbox::Keyring::Parse(testing::kTestEnvelopeKeys).value()) {
    // The tests use ws-acme both as a workspace id and as an identity id, so this one call has to
    // provide both.
    InsertWorkspace(*store_, "ws-acme", "ada@example.com");
  }

  // Must stay declared before store_: members are initialized in declaration order, and store_ is
  // built from this clock. No test advances it, so the expiry times set below are never reached.
  base::FakeClock clock_;
  std::shared_ptr<PgStore> store_;
  secretbox::Keyring keys_;
};

TEST_F(PgStorePasskeysTest, EverySecretIsSealedUnderTheLabelOfItsRow) {
  // The length is explicit because the third byte is NUL, which would otherwise end the string
  // after two bytes. 0xfe is never valid in UTF-8, so the id also cannot pass as text.
  const std::string credential_id("\x01\xfe\x00\x7f", 4);
  ASSERT_TRUE(store_->SavePasskey({.id = credential_id,
                                   .identity_id = "ws-acme",
                                   .public_key = "cose-public-key",
                                   .sign_count = 1,
                                   .created_at = clock_.Now(),
                                   .json = R"({"whole":"credential"})"}));
  ASSERT_TRUE(store_->SaveOrganizationOIDC({.account_id = "ws-acme",
                                            .issuer = "https://login.example.com",
                                            .client_id = "client",
                                            .client_secret = "the-client-secret",
                                            .allowed_domains = {"example.com"},
                                            .enabled = true}));
  ASSERT_TRUE(store_->PutOIDCCeremony({.state_hash = "state-digest",
                                       .account_id = "ws-acme",
                                       .nonce_hash = "nonce-digest",
                                       .verifier = "the-pkce-verifier",
                                       .expires_at = clock_.Now() + std::chrono::minutes(10)}));

  // Labels are text, so the binary id enters them as unpadded base64url: 01 fe 00 7f becomes
  // Af4Afw.
  const std::string b64 = base::Base64URLRaw(credential_id);
  // The sealed text is kept in binary columns here, so it is converted before its prefix can be
  // compared.
  PgRows passkey = Sql(*store_,
                       "SELECT convert_from(public_key, 'UTF8'), convert_from(credential_json, "
                       "'UTF8') FROM webauthn_credentials");
  const struct {
    std::string stored, label, plain;
  } cases[] = {
      {passkey.Str(0, 0), "webauthn-credential:" + b64 + ":public", "cose-public-key"},
      {passkey.Str(0, 1), "webauthn-credential:" + b64 + ":json", R"({"whole":"credential"})"},
      {SqlText(*store_, "SELECT client_secret FROM organization_oidc"), "organization-oidc:ws-acme",
       "the-client-secret"},
      {SqlText(*store_, "SELECT verifier FROM oidc_login_states"), "oidc-state:state-digest",
       "the-pkce-verifier"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.stored.starts_with("enc:k1:")) << c.label << ": " << c.stored;
    EXPECT_EQ(c.stored.find(c.plain), std::string::npos) << c.label;
    // Opening needs the exact label, so a value sealed under another row's or column's label fails
    // here even though its prefix looks right.
    auto opened = keys_.Decrypt(c.stored, c.label);
    ASSERT_TRUE(opened.has_value()) << c.label << ": " << opened.error().message();
    EXPECT_EQ(opened->plaintext, c.plain);
  }
  // The id itself is stored unsealed and byte for byte, including the NUL.
  EXPECT_EQ(SqlText(*store_, "SELECT encode(credential_id, 'hex') FROM webauthn_credentials"),
            "01fe007f");
}

TEST_F(PgStorePasskeysTest, ALoginWhoseVerifierDoesNotOpenStays) {
  ASSERT_TRUE(store_->PutOIDCCeremony({.state_hash = "state-digest",
                                       .account_id = "ws-acme",
                                       .nonce_hash = "nonce-digest",
                                       .verifier = "the-pkce-verifier",
                                       .expires_at = clock_.Now() + std::chrono::minutes(10)}));
  // Sealed for another row: the label does not match.
  const std::string original = SqlText(*store_, "SELECT verifier FROM oidc_login_states");
  // The key and plaintext are right and only the label differs, so the label alone makes the open
  // fail.
  Sql(*store_, "UPDATE oidc_login_states SET verifier = $1",
      {keys_.Encrypt("the-pkce-verifier", "oidc-state:another").value()});
  auto got = store_->ConsumeOIDCCeremony("state-digest", clock_.Now());
  ASSERT_FALSE(got.has_value());
  // A seal that does not open must stay distinguishable from an invalid state.
  EXPECT_FALSE(got.error().Is(identity::kInvalidOIDCState)) << "the keyring's error";
  EXPECT_EQ(SqlText(*store_, "SELECT count(*) FROM oidc_login_states"), "1");
  // With the first seal back, the same state hash must work, which shows the failed attempt did
  // not use up the login.
  Sql(*store_, "UPDATE oidc_login_states SET verifier = $1", {original});
  auto again = store_->ConsumeOIDCCeremony("state-digest", clock_.Now());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->verifier, "the-pkce-verifier");
}

TEST_F(PgStorePasskeysTest, ACeremonyIDOfAnotherIdentityIsNotTakenOver) {
  InsertIdentity(*store_, "eve", "eve@example.com");
  const base::Time exp = clock_.Now() + std::chrono::minutes(5);
  ASSERT_TRUE(store_->PutWebAuthnCeremony({.id = "pk_1",
                                           .identity_id = "ws-acme",
                                           .kind = "login",
                                           .session_json = "{}",
                                           .expires_at = exp}));
  // The second put reports success but must leave the first row as it was; the two consumes below
  // show whose ceremony survived.
  ASSERT_TRUE(store_->PutWebAuthnCeremony({.id = "pk_1",
                                           .identity_id = "eve",
                                           .kind = "register",
                                           .session_json = "{}",
                                           .expires_at = exp}));
  // This runs before the owner's consume, so it also proves that a refused attempt does not delete
  // the row.
  EXPECT_FAILS_WITH(store_->ConsumeWebAuthnCeremony("pk_1", "eve", "register", clock_.Now()),
                    kNotFound);
  EXPECT_SUCCEEDS(store_->ConsumeWebAuthnCeremony("pk_1", "ws-acme", "login", clock_.Now()));
  EXPECT_FAILS_WITH(store_->PutWebAuthnCeremony({.id = "pk_2",
                                                 .identity_id = "nobody",
                                                 .kind = "login",
                                                 .session_json = "{}",
                                                 .expires_at = exp}),
                    kNotFound);
}

TEST_F(PgStorePasskeysTest, BreakGlassKeepsItsRequestsWhenTheWorkspaceGoes) {
  auto r = audit::NewBreakGlassRequest("ws-acme", audit::kActionSuspend, "abuse report", "op-1",
                                       clock_.Now());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(store_->CreateBreakGlass(*r));
  auto missing_workspace = *r;
  // A new id keeps this from colliding with the saved request, so the missing workspace is what
  // gets refused.
  missing_workspace.id = std::string(32, 'a');
  missing_workspace.account_id = "no-such-workspace";
  EXPECT_FAILS_WITH(store_->CreateBreakGlass(missing_workspace), audit::kInvalidBreakGlass);
  // A blank approver is refused without spending the request, since the approval that follows
  // still succeeds.
  EXPECT_FAILS_WITH(store_->ApproveBreakGlass(r->id, "", clock_.Now()), audit::kInvalidBreakGlass);
  auto approved = store_->ApproveBreakGlass(r->id, "op-2", clock_.Now());
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->approved_by, "op-2");
  EXPECT_FAILS_WITH(store_->ExecuteBreakGlass(r->id, "", clock_.Now()), audit::kInvalidBreakGlass);

  // Rows naming the workspace are removed before the workspace itself. The request must then still
  // be found by its own id, with account_id emptied and its approval intact.
  Sql(*store_, "DELETE FROM account_identities WHERE account_id = 'ws-acme'");
  Sql(*store_, "DELETE FROM accounts WHERE id = 'ws-acme'");
  auto kept = store_->BreakGlassByID(r->id);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->account_id, "");
  EXPECT_EQ(kept->status, "approved");
  EXPECT_TRUE(kept->executed_at.IsZero());
  EXPECT_EQ(kept->executed_by, "");
}

}  // namespace
}  // namespace zolmer::account
