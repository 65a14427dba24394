/*
 * Tests PasskeyService from end to end on an in-memory repository, with a software authenticator
 * in the browser's place. Service and store read one fake clock, so timestamps and expiry move
 * together, and one repository object also serves as the identity lookup. A typical test takes
 * options from a Begin call, lets the authenticator answer them and passes the answer with the
 * ceremony id to the matching Finish call; Register and SignIn wrap that round trip. The tests
 * then look at the returned error, the stored credentials or the number of ceremonies left.
 */
#include "platform/identity/passkey.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/identity/testing/memory_repositories.h"
#include "platform/webauthn/testing/authenticator.h"
#include "platform/webauthn/webauthn.h"

namespace zolmer::platform::identity {
namespace {

using webauthn::testing::SoftAuthenticator;

// The service expects this origin and the authenticator answers with it, so the two agree except
// where a test changes one. Its host lies under the fixture's rp_id, as WebAuthn requires.
constexpr const char* kOrigin = "https://console.example.com";

class PasskeyServiceTest : public ::testing::Test {
 protected:
  PasskeyServiceTest()
      : clock_(base::Time::Unix(1'900'000'000)),
        repo_(std::make_shared<testing::MemoryPasskeyRepository>(clock_.AsClock())),
        ada_(repo_->NewIdentity("ada@example.com")) {
    service_ = PasskeyService{.repository = repo_,
                              .identities = repo_,
                              .rp_id = "example.com",
                              .origin = kOrigin,
                              .now = clock_.AsClock()};
  }

  // The authenticator is passed by reference because the same object, with its key and counter,
  // must answer the later sign-ins.
  void Register(SoftAuthenticator& a, const std::string& identity) {
    auto opts = service_.BeginRegistration(identity);
    ASSERT_TRUE(opts.has_value()) << opts.error().message();
    auto done = service_.FinishRegistration(identity, opts->ceremony_id,
                                            a.Create(opts->public_key_json, kOrigin));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // Hands errors back instead of asserting, so that tests can also use it for sign-ins that must
  // be refused.
  base::Result<void> SignIn(SoftAuthenticator& a, const std::string& identity) {
    auto opts = service_.BeginAuthentication(identity);
    if (!opts) return base::Fail(opts.error());
    return service_.FinishAuthentication(identity, opts->ceremony_id,
                                         a.Get(opts->public_key_json, kOrigin));
  }

  std::vector<WebAuthnCredential> Stored(const std::string& identity) {
    return *repo_->Passkeys(identity);
  }

  // Initialized in this order: the repository takes the clock, and ada_ is an identity made by the
  // repository.
  base::FakeClock clock_;
  std::shared_ptr<testing::MemoryPasskeyRepository> repo_;
  std::string ada_;
  PasskeyService service_;
};

TEST_F(PasskeyServiceTest, RegisterThenSignIn) {
  auto opts = service_.BeginRegistration(ada_);
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  EXPECT_TRUE(opts->ceremony_id.starts_with("pk_"));
  EXPECT_EQ(opts->ceremony_id.size(), 3u + 43u);
  auto browser = *base::JsonParse(opts->JSON());
  EXPECT_EQ(browser["ceremonyId"], opts->ceremony_id);
  EXPECT_EQ(browser["publicKey"]["rp"]["name"], "Zolmer");
  EXPECT_EQ(browser["publicKey"]["rp"]["id"], "example.com");
  EXPECT_EQ(browser["publicKey"]["user"]["name"], "ada@example.com");
  EXPECT_EQ(browser["publicKey"]["authenticatorSelection"]["userVerification"], "preferred");

  SoftAuthenticator key(webauthn::kES256);
  // Registration reports the count as it stands, so 3 is stored. A sign-in steps the counter
  // before reporting it, which gives the 4 expected further down.
  key.counter = 3;
  ASSERT_TRUE(
      service_
          .FinishRegistration(ada_, opts->ceremony_id, key.Create(opts->public_key_json, kOrigin))
          .has_value());
  auto stored = Stored(ada_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, key.credential_id());
  EXPECT_EQ(stored[0].identity_id, ada_);
  EXPECT_EQ(stored[0].sign_count, 3u);
  EXPECT_EQ(stored[0].created_at, clock_.Now());
  EXPECT_TRUE(stored[0].last_used_at.IsZero());
  EXPECT_EQ(stored[0].transports, (std::vector<std::string>{"internal", "hybrid"}));
  EXPECT_TRUE(webauthn::DecodeCredential(stored[0].json).has_value());

  // The hour keeps the time of the sign-in apart from the time of registration. It does not affect
  // the first ceremony, which is already consumed.
  clock_.Advance(std::chrono::hours(1));
  auto login = service_.BeginAuthentication(ada_);
  ASSERT_TRUE(login.has_value());
  auto request = *base::JsonParse(login->public_key_json);
  EXPECT_EQ(request["userVerification"], "required");
  ASSERT_TRUE(
      service_
          .FinishAuthentication(ada_, login->ceremony_id, key.Get(login->public_key_json, kOrigin))
          .has_value());
  stored = Stored(ada_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sign_count, 4u);
  EXPECT_EQ(stored[0].last_used_at, clock_.Now());
  EXPECT_TRUE(stored[0].created_at.IsZero()) << "a record written after a sign-in";

  // A second passkey, every algorithm.
  SoftAuthenticator ed(webauthn::kEdDSA);
  SoftAuthenticator rsa(webauthn::kRS256);
  Register(ed, ada_);
  Register(rsa, ada_);
  EXPECT_EQ(Stored(ada_).size(), 3u);
  EXPECT_TRUE(SignIn(ed, ada_).has_value());
  EXPECT_TRUE(SignIn(rsa, ada_).has_value());
  EXPECT_TRUE(SignIn(key, ada_).has_value());
  // Each Begin call in this test was followed by a Finish call that consumed its ceremony, so none
  // may remain.
  EXPECT_EQ(repo_->Ceremonies(), 0u);
}

TEST_F(PasskeyServiceTest, ACeremonyOfTheWrongKindOrPersonIsNotConsumed) {
  SoftAuthenticator key(webauthn::kES256);
  Register(key, ada_);
  auto login = service_.BeginAuthentication(ada_);
  ASSERT_TRUE(login.has_value());

  // An empty object is enough as the body, because the ceremony lookup fails on the kind before
  // the body is read.
  auto as_registration = service_.FinishRegistration(ada_, login->ceremony_id, "{}");
  ASSERT_FALSE(as_registration.has_value());
  EXPECT_EQ(as_registration.error().message(), "account: not found");
  const std::string bob = repo_->NewIdentity("bob@example.com");
  // The response is a proper answer to Ada's ceremony. Only the identity differs, and the lookup
  // fails on it, leaving the ceremony for her own attempt below.
  auto as_bob = service_.FinishAuthentication(bob, login->ceremony_id,
                                              key.Get(login->public_key_json, kOrigin));
  ASSERT_FALSE(as_bob.has_value());
  EXPECT_EQ(as_bob.error().message(), "account: not found");

  auto mine = service_.FinishAuthentication(ada_, login->ceremony_id,
                                            key.Get(login->public_key_json, kOrigin));
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  // The authenticator makes a new answer here, so what fails is the second use of the ceremony and
  // not a repeated response.
  auto again = service_.FinishAuthentication(ada_, login->ceremony_id,
                                             key.Get(login->public_key_json, kOrigin));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "account: not found");
}

TEST_F(PasskeyServiceTest, CeremoniesExpireAfterFiveMinutes) {
  SoftAuthenticator key(webauthn::kES256);
  auto opts = service_.BeginRegistration(ada_);
  ASSERT_TRUE(opts.has_value());
  // Lands exactly on expires_at, the first instant at which the ceremony is refused.
  clock_.Advance(std::chrono::minutes(5));
  auto late = service_.FinishRegistration(ada_, opts->ceremony_id,
                                          key.Create(opts->public_key_json, kOrigin));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "account: not found");
  EXPECT_TRUE(Stored(ada_).empty());
}

TEST_F(PasskeyServiceTest, SignInNeedsAPasskey) {
  auto got = service_.BeginAuthentication(ada_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "identity: no passkeys enrolled");
  EXPECT_EQ(repo_->Ceremonies(), 0u);
  // The identity lookup fails before options are made, and the service passes the store's error on
  // with its message unchanged.
  auto unknown = service_.BeginRegistration("nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "account: not found");
}

TEST_F(PasskeyServiceTest, CountersAndCloneWarnings) {
  // An authenticator that keeps no counter can be used again and again.
  SoftAuthenticator zero(webauthn::kES256);
  // Without a step the count stays at zero, the one value that CounterAdvances lets repeat.
  zero.counter_step = 0;
  Register(zero, ada_);
  for (int i = 0; i < 3; ++i) {
    auto got = SignIn(zero, ada_);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
  }

  // One whose counter stays or goes back is refused and nothing is saved.
  const std::string bob = repo_->NewIdentity("bob@example.com");
  SoftAuthenticator key(webauthn::kES256);
  key.counter = 10;
  Register(key, bob);
  ASSERT_TRUE(SignIn(key, bob).has_value());  // 11
  key.counter_step = 0;
  // With the step at zero the authenticator reports 11 again, equal to the stored count.
  auto same = SignIn(key, bob);
  ASSERT_FALSE(same.has_value());
  // The service returns on the library's clone warning before it reaches SavePasskey, hence this
  // error and not kCounterNotAdvanced.
  EXPECT_TRUE(same.error() == kAuthenticatorCloneWarning);
  EXPECT_EQ(same.error().message(), "identity: authenticator clone warning");
  // Stepping from 2 reports 3, which is below the stored 11.
  key.counter = 2;
  key.counter_step = 1;
  auto back = SignIn(key, bob);
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(back.error() == kAuthenticatorCloneWarning);
  EXPECT_EQ(Stored(bob).at(0).sign_count, 11u);
  // Reports 21, which is above the stored 11. The refusals did not lock the credential; it works
  // again as soon as the count moves past the last accepted one.
  key.counter = 20;
  EXPECT_TRUE(SignIn(key, bob).has_value()) << "forward again";
  EXPECT_EQ(Stored(bob).at(0).sign_count, 21u);
}

TEST_F(PasskeyServiceTest, BadResponsesSpendTheCeremony) {
  auto opts = service_.BeginRegistration(ada_);
  ASSERT_TRUE(opts.has_value());
  // Valid JSON, but without the parts of a registration response. The ceremony is consumed before
  // the body is parsed, so none is left although nothing was registered.
  auto bad = service_.FinishRegistration(ada_, opts->ceremony_id, R"({"type":"public-key"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(webauthn::kInvalidResponse)) << bad.error().message();
  EXPECT_EQ(repo_->Ceremonies(), 0u);

  SoftAuthenticator key(webauthn::kES256);
  auto other_origin = service_.BeginRegistration(ada_);
  // This answer is complete and matches its ceremony; only the origin differs from the one the
  // service was given. It therefore fails in verification and not in parsing.
  auto refused = service_.FinishRegistration(
      ada_, other_origin->ceremony_id,
      key.Create(other_origin->public_key_json, "https://evil.example.net"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(webauthn::kVerificationFailed));
  EXPECT_TRUE(Stored(ada_).empty());
}

TEST_F(PasskeyServiceTest, AnotherIdentityCannotClaimACredential) {
  SoftAuthenticator key(webauthn::kES256);
  Register(key, ada_);
  // The same authenticator answering a registration of another person with the same id.
  const std::string eve = repo_->NewIdentity("eve@example.com");
  auto opts = service_.BeginRegistration(eve);
  ASSERT_TRUE(opts.has_value());
  // A count far above the one stored for Ada rules out the counter rule as the reason for the
  // refusal. The library accepts the response, and SavePasskey then refuses it because the
  // credential id belongs to her.
  key.counter = 100;
  auto got = service_.FinishRegistration(eve, opts->ceremony_id,
                                         key.Create(opts->public_key_json, kOrigin));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == kPasskeyCredentialTaken);
  EXPECT_TRUE(Stored(eve).empty());
  EXPECT_EQ(Stored(ada_).size(), 1u);
}

TEST_F(PasskeyServiceTest, WithoutRepositoryOrIdentities) {
  // Each of the two services lacks one of the pointers. All four methods must give the same error,
  // as they check both pointers before using either; the ceremony id and body are never looked at.
  for (PasskeyService s :
       {PasskeyService{.identities = repo_, .rp_id = "example.com", .origin = kOrigin},
        PasskeyService{.repository = repo_, .rp_id = "example.com", .origin = kOrigin}}) {
    const std::string want = "identity: passkey repository unavailable";
    EXPECT_EQ(s.BeginRegistration(ada_).error().message(), want);
    EXPECT_EQ(s.FinishRegistration(ada_, "pk_x", "{}").error().message(), want);
    EXPECT_EQ(s.BeginAuthentication(ada_).error().message(), want);
    EXPECT_EQ(s.FinishAuthentication(ada_, "pk_x", "{}").error().message(), want);
  }
  // A copy of the working service with only the origin changed, so the error can be put down to
  // the origin alone.
  PasskeyService bad_origin = service_;
  bad_origin.origin = "not an origin";
  auto got = bad_origin.BeginRegistration(ada_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(webauthn::kInvalidConfig));
}

}  // namespace
}  // namespace zolmer::platform::identity
