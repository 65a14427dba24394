/*
 * Runs the shared identity, sign-on and passkey contract suites against MemStore, then drives one
 * full passkey scenario through PasskeyService. For the sign-on and passkey suites, a small
 * factory struct builds a store on the suite's clock and hands over a function that makes a fresh
 * workspace or identity per call. The scenario keeps one store, one fake clock and one software
 * key throughout, so its steps depend on each other and must stay in order.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "account/contract/identity_contract.h"
#include "account/memstore_testing.h"
#include "platform/identity/oidc_contract.h"
#include "platform/identity/passkey_contract.h"
#include "platform/webauthn/testing/authenticator.h"
#include "platform/webauthn/webauthn.h"

namespace zolmer::account {

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, IdentityContract, ::testing::Types<MemStoreFactory>);
}  // namespace contract

namespace {

// Sign-on settings and ceremonies of workspaces made in the store.
struct MemStoreOIDC {
  static platform::identity::OIDCRepositoryUnderTest New(base::Clock clock) {
    auto store = NewMemStore({.now = std::move(clock)});
    // Shared because the lambda below may be copied, and an atomic cannot be. All copies then draw
    // from one counter, so workspace names do not repeat: ws-1, ws-2 and so on.
    auto n = std::make_shared<std::atomic<int>>(0);
    return {
        store,
        [store, n] { return store->CreateAccount("", "ws-" + std::to_string(++*n), "pro")->id; },
        kNotFound};
  }
};

// Passkeys of identities that are workspace owners and members in turn.
struct MemStorePasskeys {
  static platform::identity::PasskeyRepositoryUnderTest New(base::Clock clock) {
    auto store = NewMemStore({.now = std::move(clock)});
    // A fixed workspace for the members made below, since ProvisionMember needs an existing one.
    auto owner = store->CreateAccount("owner@example.com", "owner", "pro");
    auto n = std::make_shared<std::atomic<int>>(0);
    const std::string workspace = owner->id;
    return {store,
            [store, n, workspace]() -> std::string {
              const int i = ++*n;
              if (i % 2 == 1) {
                return store->CreateAccount("", "person-" + std::to_string(i), "free")->identity_id;
              }
              return store
                  ->ProvisionMember(workspace, "member" + std::to_string(i) + "@example.com",
                                    "member")
                  ->identity_id;
            },
            kNotFound};
  }
};

}  // namespace
}  // namespace zolmer::account

namespace zolmer::platform::identity {
// Instantiated in this namespace because a typed suite has to be instantiated where it was
// defined.
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, OIDCRepositoryContract,
                               ::testing::Types<account::MemStoreOIDC>);
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, PasskeyRepositoryContract,
                               ::testing::Types<account::MemStorePasskeys>);
}  // namespace zolmer::platform::identity

namespace zolmer::account {
namespace {

using platform::webauthn::testing::SoftAuthenticator;

// The passkey ceremonies end to end with the store as both repository and identity lookup, and a
// software authenticator in place of the browser.
TEST(MemStorePasskeyServiceTest, RegisterSignInAndRefuseAClone) {
  constexpr const char* kOrigin = "https://console.example.com";
  base::FakeClock clock(base::Time::Date(2031, 1, 2, 3, 4, 5));
  auto store = NewMemStore({.now = clock.AsClock()});
  auto a = store->CreateAccount("ada@example.com", "acme", "free");
  ASSERT_TRUE(a.has_value());
  // The second person, a member of the same workspace, who later tries to register the owner's
  // key.
  auto member = store->ProvisionMember(a->id, "eve@example.com", "member");
  ASSERT_TRUE(member.has_value());
  // The service shares the fake clock with the store, so both agree on when a ceremony expires.
  const platform::identity::PasskeyService svc{.repository = store,
                                               .identities = store,
                                               .rp_id = "example.com",
                                               .origin = kOrigin,
                                               .now = clock.AsClock()};

  SoftAuthenticator key(platform::webauthn::kES256);
  auto reg = svc.BeginRegistration(a->identity_id);
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  ASSERT_TRUE(svc.FinishRegistration(a->identity_id, reg->ceremony_id,
                                     key.Create(reg->public_key_json, kOrigin))
                  .has_value());
  auto stored = store->Passkeys(a->identity_id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0).id, key.credential_id());

  // Signs in twice, since a single success would not show that the stored counter moves on. From a
  // fresh key the count ends at 2, which the checks below build on.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(std::chrono::minutes(1));
    auto login = svc.BeginAuthentication(a->identity_id);
    ASSERT_TRUE(login.has_value());
    auto done = svc.FinishAuthentication(a->identity_id, login->ceremony_id,
                                         key.Get(login->public_key_json, kOrigin));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  EXPECT_EQ(store->Passkeys(a->identity_id)->at(0).sign_count, 2u);

  // A copy of the key whose counter lags behind is a clone.
  key.counter = 1;
  // The store holds 2 and the copy restarts from 1, so its assertion brings no higher count.
  // Beginning still succeeds; the refusal comes at the finish, when the counter is seen.
  auto login = svc.BeginAuthentication(a->identity_id);
  ASSERT_TRUE(login.has_value());
  auto clone = svc.FinishAuthentication(a->identity_id, login->ceremony_id,
                                        key.Get(login->public_key_json, kOrigin));
  ASSERT_FALSE(clone.has_value());
  EXPECT_TRUE(clone.error().Is(platform::identity::kAuthenticatorCloneWarning));

  // Another person cannot register the same authenticator's credential as theirs.
  auto theirs = svc.BeginRegistration(member->identity_id);
  ASSERT_TRUE(theirs.has_value());
  // Far above the stored 2, so the refusal cannot be put down to a lagging counter and must come
  // from the ownership check.
  key.counter = 100;
  auto taken = svc.FinishRegistration(member->identity_id, theirs->ceremony_id,
                                      key.Create(theirs->public_key_json, kOrigin));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(platform::identity::kPasskeyCredentialTaken));
  // The refused registration must leave no trace on either side: the member holds no passkey, and
  // the owner's count is still 2, not 100.
  EXPECT_TRUE(store->Passkeys(member->identity_id)->empty());
  EXPECT_EQ(store->Passkeys(a->identity_id)->at(0).sign_count, 2u);
}

}  // namespace
}  // namespace zolmer::account
