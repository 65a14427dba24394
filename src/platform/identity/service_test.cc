/*
 * Drives Service through email verification, password reset and TOTP second factors, against an
 * in-memory repository, a sender that records mail and a clock moved by hand. A link test asks the
 * service to start a flow, cuts the token out of the recorded message and hands it back to be
 * redeemed once. The repository keeps the digest of that token and applies the rules on expiry,
 * single use and spent TOTP steps. Tests that change the service's settings do so on a copy, which
 * shares the fixture's repository and sender.
 */
#include "platform/identity/service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/bcrypt.h"
#include "base/strings.h"
#include "platform/identity/secrets.h"

using namespace std::chrono_literals;

namespace zolmer::platform::identity {
namespace {

// One error stands for a missing identity, a second factor that is absent or not enabled, and a
// link token that is unknown, spent, expired or meant for another purpose.
const base::Error kNotFound = base::Error::New("account: not found");

// A security repository written from the contract the flows rely on.
class MemoryRepository : public SecurityRepository {
 public:
  void Add(Identity identity) {
    std::lock_guard lock(mu_);
    // The key is read before the move assignment runs, so the id is still intact here. Adding an
    // id again replaces the identity but keeps its password hash and TOTP state.
    people_[identity.id].identity = std::move(identity);
  }

  base::Result<Identity> ConsumeIdentityToken(std::string_view token, TokenPurpose purpose,
                                              base::Time now) override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(HashOpaqueToken(token));
    // Expiry is exclusive: a token that expires at exactly now is refused. A refused token stays
    // in the map, so trying it for the wrong purpose does not spend it.
    if (it == tokens_.end() || it->second.purpose != purpose || !it->second.expires.After(now)) {
      return base::Fail(kNotFound);
    }
    // Copied first, because erasing the entry invalidates the iterator.
    const std::string id = it->second.identity_id;
    tokens_.erase(it);
    // Tokens are issued for known identities and people are not removed, so at() finds the entry.
    return people_.at(id).identity;
  }

  base::Result<bool> ConsumeRecoveryCode(std::string_view identity_id,
                                         std::string_view code) override {
    std::lock_guard lock(mu_);
    auto* mfa = EnabledMFA(identity_id);
    if (mfa == nullptr) return base::Fail(kNotFound);
    // The qualified name is needed: inside the class the member function hides the free one. The
    // free function returns the hashes left after a match, and storing them is what makes a code
    // single use. No match gives false rather than an error.
    auto rest = identity::ConsumeRecoveryCode(mfa->recovery_hashes, code);
    if (!rest) return false;
    mfa->recovery_hashes = std::move(*rest);
    return true;
  }

  base::Result<bool> ConsumeTOTP(std::string_view identity_id, std::string_view code,
                                 base::Time now) override {
    std::lock_guard lock(mu_);
    auto* mfa = EnabledMFA(identity_id);
    if (mfa == nullptr) return base::Fail(kNotFound);
    auto step = TOTPMatchStep(mfa->secret, base::TrimSpace(code), now);
    // A code counts when its step is later than the last one used. After a success at step 100,
    // codes for 99 and 100 fail and 101 can pass. Comparing and updating under one lock keeps two
    // callers from spending the same step.
    if (!step || *step <= mfa->last_used_step) return false;
    mfa->last_used_step = *step;
    return true;
  }

  base::Result<Identity> IdentityByEmail(std::string_view email) override {
    std::lock_guard lock(mu_);
    // The query is trimmed and lowercased but the stored address is not, so Add must be given
    // lower-case addresses for them to be found.
    const std::string wanted = base::ToLowerASCII(base::TrimSpace(email));
    for (const auto& [id, p] : people_) {
      if (p.identity.email == wanted) return p.identity;
    }
    return base::Fail(kNotFound);
  }

  base::Result<Identity> IdentityByID(std::string_view identity_id) override {
    std::lock_guard lock(mu_);
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end()) return base::Fail(kNotFound);
    return it->second.identity;
  }

  base::Result<std::string> IssueIdentityToken(std::string_view identity_id, TokenPurpose purpose,
                                               base::Time expires_at) override {
    std::lock_guard lock(mu_);
    if (purpose != kVerifyEmail && purpose != kResetPassword) {
      return base::Fail("account: invalid identity token purpose");
    }
    if (!people_.contains(std::string(identity_id))) return base::Fail(kNotFound);
    auto token = NewOpaqueToken(kIdentityTokenPrefix);
    if (!token) return base::Fail(token.error());
    // A new token revokes earlier ones of the same identity and purpose, while tokens for the
    // other purpose survive. This runs after token generation, so a failure there leaves the old
    // link working.
    std::erase_if(tokens_, [&](const auto& t) {
      return t.second.identity_id == identity_id && t.second.purpose == purpose;
    });
    // Keyed by digest: the token itself goes back to the caller and is not kept.
    tokens_[token->digest] = {std::string(identity_id), std::string(purpose), expires_at};
    return token->token;
  }

  base::Result<void> SetEmailVerified(std::string_view identity_id, base::Time at) override {
    std::lock_guard lock(mu_);
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end()) return base::Fail(kNotFound);
    it->second.identity.email_verified_at = at;
    return {};
  }

  base::Result<void> SetIdentityPassword(std::string_view identity_id,
                                         std::string_view password) override {
    std::lock_guard lock(mu_);
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end()) return base::Fail(kNotFound);
    // Hashing comes before the write, so a password that bcrypt refuses leaves the old hash in
    // place.
    auto hash = base::BcryptHash(password, 4);
    if (!hash) return base::Fail(hash.error());
    it->second.password_hash = *hash;
    return {};
  }

  base::Result<void> SetTOTP(std::string_view identity_id, std::string_view secret,
                             const std::vector<std::string>& recovery_hashes, bool enabled,
                             std::int64_t last_used_step) override {
    std::lock_guard lock(mu_);
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end()) return base::Fail(kNotFound);
    // The whole config is replaced, recovery hashes and last used step included, so callers must
    // pass back whatever they want to keep. The flag on the identity is set with it to keep the
    // two in agreement.
    it->second.mfa = MFAConfig{std::string(secret), recovery_hashes, enabled, last_used_step};
    it->second.identity.mfa_enabled = enabled;
    return {};
  }

  // Unlike EnabledMFA, this also returns a config that is pending or disabled.
  base::Result<MFAConfig> TOTP(std::string_view identity_id) override {
    std::lock_guard lock(mu_);
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end() || !it->second.mfa) return base::Fail(kNotFound);
    return *it->second.mfa;
  }

  // For the tests' own checks; an unknown id throws std::out_of_range instead of returning an
  // error.
  std::string PasswordHash(const std::string& id) {
    std::lock_guard lock(mu_);
    return people_.at(id).password_hash;
  }
  std::optional<MFAConfig> MFA(const std::string& id) {
    std::lock_guard lock(mu_);
    return people_.at(id).mfa;
  }

 private:
  struct Person {
    Identity identity;
    std::string password_hash;
    // Empty until the first SetTOTP; after DisableTOTP it holds a default config rather than
    // nothing.
    std::optional<MFAConfig> mfa;
  };
  struct Token {
    std::string identity_id;
    std::string purpose;
    base::Time expires;
  };

  // The caller must hold mu_, which is not recursive and so cannot be taken again here. The
  // pointer leads into people_ and is for use under that same lock. Null covers an unknown
  // identity, one that never enrolled and one whose factor is pending or disabled.
  MFAConfig* EnabledMFA(std::string_view identity_id) {
    auto it = people_.find(std::string(identity_id));
    if (it == people_.end() || !it->second.mfa || !it->second.mfa->enabled) return nullptr;
    return &*it->second.mfa;
  }

  std::mutex mu_;
  std::map<std::string, Person> people_;
  std::map<std::string, Token> tokens_;
};

class RecordingSender : public notifications::Sender {
 public:
  base::Result<void> Send(const base::Context&, const notifications::Message& m) override {
    // Recorded before the failure check, so a message whose delivery fails still shows up in sent.
    sent.push_back(m);
    if (fail) return base::Fail(*fail);
    return {};
  }
  std::vector<notifications::Message> sent;
  std::optional<base::Error> fail;
};

// The token of a link sent by mail.
std::string TokenOf(const notifications::Message& m) {
  const std::string& url = m.data.at("url");
  // The marker is 7 characters long and the token runs to the end of the URL. The message must
  // carry a url that contains the marker.
  return url.substr(url.find("?token=") + 7);
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // Alice starts unverified and Bob verified, which gives the verification test one address that
    // gets mail and one that does not.
    repo_->Add({.id = "id-alice", .email = "alice@example.com"});
    repo_->Add({.id = "id-bob",
                .email = "bob@example.com",
                .email_verified_at = base::Time::Date(2024, 1, 1)});
    svc_.repository = repo_;
    svc_.notifications = sender_;
    svc_.base_url = "https://app.zolmer.test";
    // The service takes its time from the fake clock, so Advance ages links and moves TOTP steps
    // without waiting.
    svc_.now = clock_.AsClock();
  }

  std::string CurrentCode(const std::string& secret) const {
    // A TOTP step is 30 seconds of Unix time, counted by integer division: seconds 60 to 89 all
    // belong to step 2.
    return *TOTPCodeForStep(secret, clock_.Now().Unix() / 30);
  }

  // A six-digit code that no step around now accepts.
  std::string WrongCode(const std::string& secret) const {
    const std::int64_t t = clock_.Now().Unix() / 30;
    for (int i = 0;; ++i) {
      // Counting from 100000 gives six digits without padding. The three steps rule out at most
      // three candidates, so the loop returns by i = 3.
      std::string code = std::to_string(100000 + i);
      if (code != *TOTPCodeForStep(secret, t - 1) && code != *TOTPCodeForStep(secret, t) &&
          code != *TOTPCodeForStep(secret, t + 1)) {
        return code;
      }
    }
  }

  // Enrolled and confirmed; returns the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> Enroll(const std::string& id) {
    auto begun = svc_.BeginTOTP(id);
    // EXPECT rather than ASSERT, since the fatal form needs a function that returns void.
    EXPECT_TRUE(begun.has_value());
    // Confirming spends the current step, so a caller must advance the clock before another TOTP
    // code can pass.
    auto codes = svc_.ConfirmTOTP(id, CurrentCode(begun->secret));
    EXPECT_TRUE(codes.has_value());
    return {begun->secret, codes.value_or(std::vector<std::string>{})};
  }

  // Ten seconds into a 30-second step, so Advance(30s) lands at the same point of the next one:
  // 09:00:10 becomes 09:00:40.
  base::FakeClock clock_{base::Time::Date(2025, 5, 1, 9, 0, 10)};
  std::shared_ptr<MemoryRepository> repo_ = std::make_shared<MemoryRepository>();
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  Service svc_;
};

TEST_F(ServiceTest, EmailVerification) {
  // Case and surrounding spaces in the typed address do not matter, and the mail goes to the
  // stored form.
  ASSERT_TRUE(svc_.StartEmailVerification(base::Context(), "  Alice@Example.COM ").has_value());
  ASSERT_EQ(sender_->sent.size(), 1u);
  const auto& m = sender_->sent[0];
  EXPECT_EQ(m.to, "alice@example.com");
  EXPECT_EQ(m.template_id, "identity.verify_email");
  EXPECT_EQ(m.account_id, "");
  const std::string token = TokenOf(m);
  EXPECT_TRUE(token.starts_with("zolmer_identity_"));
  EXPECT_EQ(m.data.at("url"), "https://app.zolmer.test/verify-email?token=" + token);

  // Still an hour short of the 24 at which the link stops working.
  clock_.Advance(23h);
  auto verified = svc_.VerifyEmail(token);
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(verified->id, "id-alice");
  // The clock has not moved since the call, so the times can be compared exactly.
  EXPECT_EQ(verified->email_verified_at, clock_.Now());
  EXPECT_EQ(repo_->IdentityByID("id-alice")->email_verified_at, clock_.Now());

  // Single use; and a verified address gets no further mail.
  auto again = svc_.VerifyEmail(token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kNotFound));
  // Both calls succeed though nothing is sent: Alice was verified above and Bob from the start.
  ASSERT_TRUE(svc_.StartEmailVerification(base::Context(), "alice@example.com").has_value());
  ASSERT_TRUE(svc_.StartEmailVerification(base::Context(), "bob@example.com").has_value());
  EXPECT_EQ(sender_->sent.size(), 1u);

  auto unknown = svc_.StartEmailVerification(base::Context(), "nobody@example.com");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error() == kNotFound);
}

TEST_F(ServiceTest, VerificationLinkExpiresAfterADay) {
  ASSERT_TRUE(svc_.StartEmailVerification(base::Context(), "alice@example.com").has_value());
  // Lands exactly on the expiry time, which already counts as expired.
  clock_.Advance(24h);
  EXPECT_FALSE(svc_.VerifyEmail(TokenOf(sender_->sent[0])).has_value());
}

TEST_F(ServiceTest, PasswordReset) {
  ASSERT_TRUE(svc_.StartPasswordReset(base::Context(), "bob@example.com").has_value());
  ASSERT_TRUE(svc_.StartPasswordReset(base::Context(), "bob@example.com").has_value());
  ASSERT_EQ(sender_->sent.size(), 2u);
  EXPECT_EQ(sender_->sent[1].template_id, "identity.reset_password");
  const std::string first = TokenOf(sender_->sent[0]);
  const std::string second = TokenOf(sender_->sent[1]);
  EXPECT_EQ(sender_->sent[1].data.at("url"),
            "https://app.zolmer.test/reset-password?token=" + second);

  // The second link replaced the first.
  auto old = svc_.ResetPassword(first, "a long enough password");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(), "account: not found");

  // Passwords that could never be stored fail before the link is used.
  struct Bad {
    std::string password;
    const base::Error* error;
  };
  // The rows sit just outside the limits: 11 characters against a minimum of 12, and 73 bytes
  // against bcrypt's maximum of 72. The last row gives its length, 12 + 1 + 8 = 21, because a
  // plain C string would end at the NUL; it is long enough to pass the minimum and fail on the NUL
  // itself.
  const Bad bad[] = {
      {"elevenchars", &kPasswordTooShort},
      {"", &kPasswordTooShort},
      {std::string(73, 'p'), &base::kBcryptPasswordTooLong},
      {std::string("twelve bytes\0and more", 21), &base::kBcryptPasswordHasNUL},
  };
  for (const auto& b : bad) {
    // Each attempt uses the live second token. The successful reset further down shows that none
    // of these refusals spent it.
    auto r = svc_.ResetPassword(second, b.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*b.error)) << r.error().message();
  }
  EXPECT_EQ(svc_.ResetPassword(second, "short").error().message(),
            "identity: password must be at least 12 characters");
  EXPECT_EQ(svc_.ResetPassword(second, std::string(73, 'p')).error().message(),
            "bcrypt: password length exceeds 72 bytes");

  // 72 bytes is the longest password bcrypt takes, so this checks the upper limit from the
  // accepted side.
  const std::string password(72, 'q');
  auto reset = svc_.ResetPassword(second, password);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_EQ(reset->id, "id-bob");
  EXPECT_TRUE(base::BcryptCompare(repo_->PasswordHash("id-bob"), password).has_value());
  EXPECT_FALSE(svc_.ResetPassword(second, password).has_value());
}

TEST_F(ServiceTest, LinksAreBoundToTheirPurposeAndLifetime) {
  ASSERT_TRUE(svc_.StartEmailVerification(base::Context(), "alice@example.com").has_value());
  const std::string verify = TokenOf(sender_->sent[0]);
  // Tried for the wrong purpose first: the refusal must leave the token usable, as the next line
  // shows.
  EXPECT_FALSE(svc_.ResetPassword(verify, "a long enough password").has_value());
  EXPECT_TRUE(svc_.VerifyEmail(verify).has_value());

  ASSERT_TRUE(svc_.StartPasswordReset(base::Context(), "alice@example.com").has_value());
  const std::string reset = TokenOf(sender_->sent[1]);
  EXPECT_FALSE(svc_.VerifyEmail(reset).has_value());
  // Reset links are shorter lived than verification links: one hour is enough to end this one. The
  // wrong-purpose attempt above did not spend it, so the refusal below comes from its age.
  clock_.Advance(1h);
  EXPECT_FALSE(svc_.ResetPassword(reset, "a long enough password").has_value());
}

TEST_F(ServiceTest, LinkMailNeedsASenderAndABaseURL) {
  struct Case {
    std::string base_url;
    bool with_sender;
    std::string want;  // error text; empty for success
    std::string url_prefix;
  };
  // Trailing slashes are dropped before the path is added, while a path in the base URL is kept. A
  // base of nothing but slashes has nothing left after that and is reported as not configured.
  const Case cases[] = {
      {"https://app.zolmer.test/", true, "", "https://app.zolmer.test/reset-password?token="},
      {"https://app.zolmer.test///", true, "", "https://app.zolmer.test/reset-password?token="},
      {"https://x.test/base", true, "", "https://x.test/base/reset-password?token="},
      {"///", true, "identity: base URL is not configured", ""},
      {"", true, "identity: base URL is not configured", ""},
      {"https://app.zolmer.test", false, "identity: notification sender is not configured", ""},
  };
  for (const auto& c : cases) {
    sender_->sent.clear();
    // The copy takes this row's settings without touching the fixture, yet shares its sender, so
    // the mail still lands in sender_->sent.
    Service svc = svc_;
    svc.base_url = c.base_url;
    if (!c.with_sender) svc.notifications = nullptr;
    auto r = svc.StartPasswordReset(base::Context(), "alice@example.com");
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.base_url << ": " << r.error().message();
      ASSERT_EQ(sender_->sent.size(), 1u);
      EXPECT_TRUE(sender_->sent[0].data.at("url").starts_with(c.url_prefix))
          << sender_->sent[0].data.at("url");
    } else {
      ASSERT_FALSE(r.has_value()) << c.base_url;
      EXPECT_EQ(r.error().message(), c.want);
      // A configuration error must show before any mail goes out.
      EXPECT_TRUE(sender_->sent.empty());
    }
  }
}

TEST_F(ServiceTest, FailedMailStillReplacedTheEarlierLink) {
  ASSERT_TRUE(svc_.StartPasswordReset(base::Context(), "alice@example.com").has_value());
  const std::string delivered = TokenOf(sender_->sent[0]);
  const base::Error down = base::Error::New("notifications: connect SMTP: refused");
  sender_->fail = down;
  // The token is issued before the mail is sent, and issuing revokes the earlier one. The send
  // then fails, which leaves the delivered link dead and its replacement undelivered.
  auto r = svc_.StartPasswordReset(base::Context(), "alice@example.com");
  ASSERT_FALSE(r.has_value());
  // Equality, not just Is: the sender's error reaches the caller unchanged.
  EXPECT_TRUE(r.error() == down);
  sender_->fail.reset();
  EXPECT_FALSE(svc_.ResetPassword(delivered, "a long enough password").has_value());
}

TEST_F(ServiceTest, ProvisioningURI) {
  repo_->Add({.id = "id-odd", .email = "a+b c/d@example.com"});
  struct Case {
    std::string issuer, id;
    std::string label, query_issuer;
  };
  // The issuer appears twice with different escaping. In the label, a path segment, a space
  // becomes %20 and &, = and + stay as they are; in the query a space becomes + and both & and =
  // are escaped. Thus "Acme Corp" gives Acme%20Corp and Acme+Corp. An empty issuer falls back to
  // Zolmer.
  const Case cases[] = {
      {"", "id-alice", "Zolmer:alice@example.com", "Zolmer"},
      {"Zolmer", "id-alice", "Zolmer:alice@example.com", "Zolmer"},
      {"Acme Corp", "id-alice", "Acme%20Corp:alice@example.com", "Acme+Corp"},
      {"A&B=C?", "id-odd", "A&B=C%3F:a+b%20c%2Fd@example.com", "A%26B%3DC%3F"},
  };
  for (const auto& c : cases) {
    Service svc = svc_;
    svc.issuer = c.issuer;
    auto begun = svc.BeginTOTP(c.id);
    ASSERT_TRUE(begun.has_value());
    EXPECT_EQ(begun->uri, "otpauth://totp/" + c.label + "?algorithm=SHA1&digits=6&issuer=" +
                              c.query_issuer + "&period=30&secret=" + begun->secret);
    // In the base32 that otpauth URIs use, 32 characters carry 160 bits, or 20 bytes.
    EXPECT_EQ(begun->secret.size(), 32u);
  }
  auto missing = svc_.BeginTOTP("id-nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == kNotFound);
}

TEST_F(ServiceTest, TOTPLifeCycle) {
  auto begun = svc_.BeginTOTP("id-alice");
  ASSERT_TRUE(begun.has_value());
  auto pending = repo_->MFA("id-alice");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->secret, begun->secret);
  EXPECT_FALSE(pending->enabled);
  EXPECT_TRUE(pending->recovery_hashes.empty());
  // Not enabled yet: nothing passes as a second factor.
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", CurrentCode(begun->secret)).has_value());

  // A wrong code must leave the enrolment pending, so that the same secret can still be confirmed
  // below.
  auto wrong = svc_.ConfirmTOTP("id-alice", WrongCode(begun->secret));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kInvalidSecondFactor));
  EXPECT_FALSE(repo_->MFA("id-alice")->enabled);
  const std::string code = CurrentCode(begun->secret);
  auto codes = svc_.ConfirmTOTP("id-alice", " " + code + " ");
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(codes->size(), 10u);
  auto enabled = repo_->MFA("id-alice");
  EXPECT_TRUE(enabled->enabled);
  // The confirming step is stored as already used, which is why the same code fails as a second
  // factor afterwards.
  EXPECT_EQ(enabled->last_used_step, clock_.Now().Unix() / 30);
  EXPECT_EQ(enabled->recovery_hashes.size(), 10u);
  EXPECT_TRUE(repo_->IdentityByID("id-alice")->mfa_enabled);

  auto twice = svc_.ConfirmTOTP("id-alice", code);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "identity: invalid second factor");

  // The confirming code is spent; the next step's code passes once.
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", code).has_value());
  // One full step on, so the current code belongs to a step later than the one stored at
  // confirmation.
  clock_.Advance(30s);
  const std::string next = CurrentCode(begun->secret);
  EXPECT_TRUE(svc_.VerifySecondFactor("id-alice", next).has_value());
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", next).has_value());

  // A recovery code passes once, in any case and without dashes.
  std::string typed = (*codes)[2];
  std::erase(typed, '-');
  EXPECT_TRUE(svc_.VerifySecondFactor("id-alice", base::ToLowerASCII(typed)).has_value());
  // The same code in its printed form: both spellings name one code, so using either spends it.
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", (*codes)[2]).has_value());
  EXPECT_TRUE(svc_.VerifySecondFactor("id-alice", (*codes)[3]).has_value());
  // Ten codes less the two accepted above; the refused repeat removed nothing.
  EXPECT_EQ(repo_->MFA("id-alice")->recovery_hashes.size(), 8u);

  // New recovery codes replace the old ones and keep the last used step.
  const std::int64_t step = repo_->MFA("id-alice")->last_used_step;
  auto fresh = svc_.RegenerateRecoveryCodes("id-alice");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 10u);
  // If regeneration reset this step, the TOTP code already used would pass again, since the clock
  // has not moved. The last check of this block tries exactly that.
  EXPECT_EQ(repo_->MFA("id-alice")->last_used_step, step);
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", (*codes)[4]).has_value());
  EXPECT_TRUE(svc_.VerifySecondFactor("id-alice", (*fresh)[0]).has_value());
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", next).has_value());

  ASSERT_TRUE(svc_.DisableTOTP("id-alice").has_value());
  // Disabling clears the secret, the recovery hashes and the last used step, not just the enabled
  // flag.
  EXPECT_EQ(*repo_->MFA("id-alice"), MFAConfig{});
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", (*fresh)[1]).has_value());
  auto off = svc_.DisableTOTP("id-alice");
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().Is(kInvalidSecondFactor));
  EXPECT_FALSE(svc_.RegenerateRecoveryCodes("id-alice").has_value());
}

TEST_F(ServiceTest, BeginTOTPAgainDropsAWorkingSecondFactor) {
  auto [secret, codes] = Enroll("id-alice");
  ASSERT_EQ(codes.size(), 10u);
  // Starting over replaces the enabled config with a pending one, so from here until confirmation
  // the old recovery codes are gone and no second factor passes.
  auto again = svc_.BeginTOTP("id-alice");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->secret, secret);
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", codes[0]).has_value());
  // Moves past the step spent at enrolment, so the refusal below comes from the factor not being
  // enabled and not from a used step.
  clock_.Advance(30s);
  EXPECT_FALSE(svc_.VerifySecondFactor("id-alice", CurrentCode(again->secret)).has_value());
  EXPECT_TRUE(svc_.ConfirmTOTP("id-alice", CurrentCode(again->secret)).has_value());
}

TEST_F(ServiceTest, SecondFactorWithoutTOTP) {
  // Bob never enrolled: a well-formed recovery code or TOTP code is still refused.
  for (const char* code : {"ABCDE-FGHIJ-KLMNO", "123456", ""}) {
    auto r = svc_.VerifySecondFactor("id-bob", code);
    ASSERT_FALSE(r.has_value());
    // The repository answers kNotFound when no factor is enabled, but callers of the service see
    // the same error as for a wrong code.
    EXPECT_TRUE(r.error().Is(kInvalidSecondFactor));
  }
  EXPECT_FALSE(svc_.ConfirmTOTP("id-bob", "123456").has_value());
  EXPECT_FALSE(svc_.VerifySecondFactor("id-nobody", "123456").has_value());
}

}  // namespace
}  // namespace zolmer::platform::identity
