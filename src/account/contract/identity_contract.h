/*
 * Checks a store's identity security rules by writing through one of its interfaces and reading
 * the effect through another: the fixture holds the same store as Store and as
 * IdentitySecurityStore. Cases about deletion leave data on an identity with LeaveTraces, remove
 * the owner or member, then look for leftovers with ExpectNoTraces. Time comes from the fixture's
 * clock or is passed in as an argument, so expiry and TOTP steps are exact. The last case puts the
 * identity service on top of the store, with a mailer that records messages so the test can pick
 * tokens out of the links.
 */
#pragma once

// Identity security: identity views of owners and members, one-time identity tokens, TOTP with
// replay protection, recovery codes, the sessions of one identity, and what goes with an identity
// when its workspace or member record goes. Needs IdentitySecurityStore; the deletion cases also
// OrganizationOIDCRepository.

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/contract/fixture.h"
#include "base/bcrypt.h"
#include "platform/identity/oidc.h"
#include "platform/identity/passkey.h"
#include "platform/identity/secrets.h"
#include "platform/identity/service.h"
#include "platform/notifications/sender.h"

namespace zolmer::account::contract {

// The base class depends on Factory, so its members are reached through this-> and its templates
// through this->template. Without that the names are not looked up in the base.
template <typename Factory>
class IdentityContract : public StoreContract<Factory> {
 protected:
  using Identity = platform::identity::Identity;

  // The base constructor has already made store_, so it can be asked for the narrower interface
  // here.
  IdentityContract() : ids_(this->template Need<IdentitySecurityStore>()) {}

  IdentitySecurityStore& ids() { return *ids_; }

  // The six-digit code of the TOTP step that holds t.
  static std::string CodeAt(const std::string& secret, base::Time t) {
    // Whole division numbers the 30-second steps from the Unix epoch. The fixture starts at Unix
    // second 1741953600, which is step 58065120, and every time up to 29 seconds later gives the
    // same code.
    auto code = platform::identity::TOTPCodeForStep(secret, t.Unix() / 30);
    // An EXPECT, since the fatal ASSERT macros need a function that returns void. On failure the
    // empty string goes back to the caller.
    EXPECT_TRUE(code.has_value());
    return code.value_or("");
  }

  static std::string NewSecret() {
    auto secret = platform::identity::GenerateTOTPSecret();
    EXPECT_TRUE(secret.has_value());
    return secret.value_or("");
  }

  // Only builds the credential; the caller saves it. The id is a parameter of its own so that a
  // test can offer one identity's credential id for another.
  platform::identity::WebAuthnCredential Passkey(const std::string& identity, std::string id) {
    return {.id = std::move(id),
            .identity_id = identity,
            .public_key = "cose-key",
            .sign_count = 1,
            .created_at = this->Now(),
            .json = "{}"};
  }

  // A workspace owned by owner@<slug>.example with one invited member, member@<slug>.example.
  std::pair<Account, Member> Workspace(const std::string& slug) {
    Account a = this->NewAccount(slug, "free", "owner@" + slug + ".example");
    auto m = this->store().AddMember(a.id, "member@" + slug + ".example", "member");
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return {a, m.value_or(Member{})};
  }

  // Gives the identity a token of each purpose, a second factor, a passkey and a ceremony.
  struct Traces {
    std::string verify_token;
    std::string reset_token;
    std::string credential_id;
    std::string ceremony_id;
  };
  // The credential and ceremony ids contain the identity id, so traces of several identities can
  // sit in one store without clashing.
  Traces LeaveTraces(const std::string& identity) {
    Traces t{.credential_id = "cred-" + identity, .ceremony_id = "pk_" + identity};
    // An hour is far enough ahead that nothing expires in the deletion cases, which do not move
    // the clock. A trace that is gone afterwards was therefore removed, not timed out.
    const base::Time later = this->Now() + std::chrono::hours(1);
    t.verify_token =
        ids().IssueIdentityToken(identity, platform::identity::kVerifyEmail, later).value_or("");
    t.reset_token =
        ids().IssueIdentityToken(identity, platform::identity::kResetPassword, later).value_or("");
    EXPECT_SUCCEEDS(ids().SetTOTP(identity, NewSecret(), {"digest"}, true, 0));
    EXPECT_SUCCEEDS(ids().SavePasskey(Passkey(identity, t.credential_id)));
    EXPECT_SUCCEEDS(ids().PutWebAuthnCeremony({.id = t.ceremony_id,
                                               .identity_id = identity,
                                               .kind = "login",
                                               .session_json = "{}",
                                               .expires_at = later}));
    return t;
  }

  // Whether any of the traces can still be found or used.
  void ExpectNoTraces(const std::string& identity, const Traces& t) {
    // Still before the expiry LeaveTraces set, so a kNotFound below cannot come from an expired
    // token or ceremony.
    const base::Time now = this->Now();
    EXPECT_FAILS_WITH(ids().IdentityByID(identity), kNotFound);
    EXPECT_FAILS_WITH(
        ids().ConsumeIdentityToken(t.verify_token, platform::identity::kVerifyEmail, now),
        kNotFound);
    EXPECT_FAILS_WITH(
        ids().ConsumeIdentityToken(t.reset_token, platform::identity::kResetPassword, now),
        kNotFound);
    EXPECT_FAILS_WITH(ids().TOTP(identity), kNotFound);
    // Unlike the other lookups, listing the passkeys of an identity that is gone succeeds with an
    // empty list.
    auto keys = ids().Passkeys(identity);
    // The list is read on the next line, so a failure has to stop here. ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->empty());
    EXPECT_FAILS_WITH(ids().ConsumeWebAuthnCeremony(t.ceremony_id, identity, "login", now),
                      kNotFound);
  }

  // Shared with the identity service in the last case, which takes it as its repository.
  std::shared_ptr<IdentitySecurityStore> ids_;
};

// Has to come before the first TYPED_TEST_P of the suite. The cases stay templates until a store's
// test instantiates them with its factory.
TYPED_TEST_SUITE_P(IdentityContract);

TYPED_TEST_P(IdentityContract, IdentityViewsOfOwnersAndMembers) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "ada@example.com");
  // Gives the member a later creation time than the workspace, so the check on created_at below
  // fails if a store reports the workspace's time for the member.
  this->Advance(std::chrono::seconds(1));
  auto m = s.AddMember(a.id, "bob@example.com", "member");
  ASSERT_TRUE(m.has_value());

  auto owner = this->ids().IdentityByEmail("  ADA@Example.com ");
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_EQ(*owner,
            (platform::identity::Identity{
                .id = a.identity_id, .email = "ada@example.com", .created_at = a.created_at}));
  // An invited member has an identity too.
  auto member = this->ids().IdentityByEmail("bob@example.com");
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->id, m->identity_id);
  EXPECT_EQ(member->created_at, m->created_at);
  auto by_id = this->ids().IdentityByID(m->identity_id);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(*by_id, *member);
  EXPECT_EQ(this->ids().IdentityByID(a.identity_id), owner);

  EXPECT_FAILS_WITH(this->ids().IdentityByEmail("nobody@example.com"), kNotFound);
  // An empty address finds nobody, even though NewAccount creates workspaces with an empty address
  // by default.
  EXPECT_FAILS_WITH(this->ids().IdentityByEmail(""), kNotFound);
  EXPECT_FAILS_WITH(this->ids().IdentityByID("no-such-identity"), kNotFound);

  // The second factor shows in the view only while it is enabled.
  const std::string secret = this->NewSecret();
  ASSERT_TRUE(this->ids().SetTOTP(a.identity_id, secret, {}, false, 0).has_value());
  EXPECT_FALSE(this->ids().IdentityByID(a.identity_id)->mfa_enabled);
  ASSERT_TRUE(this->ids().SetTOTP(a.identity_id, secret, {}, true, 0).has_value());
  EXPECT_TRUE(this->ids().IdentityByID(a.identity_id)->mfa_enabled);
  // The factor belongs to one identity, so enabling the owner's leaves the member's view
  // unchanged.
  EXPECT_FALSE(this->ids().IdentityByID(m->identity_id)->mfa_enabled);

  // Three minutes ahead of the clock, so a store that records its own current time instead of the
  // one given is caught.
  const base::Time verified = this->Now() + std::chrono::minutes(3);
  ASSERT_TRUE(this->ids().SetEmailVerified(a.identity_id, verified).has_value());
  ASSERT_TRUE(this->ids().SetEmailVerified(m->identity_id, verified).has_value());
  EXPECT_EQ(this->ids().IdentityByID(a.identity_id)->email_verified_at, verified);
  // The verification time set on the identity also has to show in the account record and, on the
  // next line, in the member record.
  EXPECT_EQ(s.AccountByID(a.id)->email_verified_at, verified);
  EXPECT_EQ(s.MembersForAccount(a.id).at(0).email_verified_at, verified);
  EXPECT_FAILS_WITH(this->ids().SetEmailVerified("no-such-identity", verified), kNotFound);
}

TYPED_TEST_P(IdentityContract, SetIdentityPasswordIsTheLoginPassword) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "ada@example.com");
  auto m = s.ProvisionMember(a.id, "bob@example.com", "member");
  ASSERT_TRUE(m.has_value());

  // One call serves owners and members alike, while the logins below are separate: the owner's
  // password must reach VerifyLogin and the member's VerifyMemberLogin.
  ASSERT_TRUE(this->ids().SetIdentityPassword(a.identity_id, "owner passphrase").has_value());
  ASSERT_TRUE(this->ids().SetIdentityPassword(m->identity_id, "member passphrase").has_value());
  EXPECT_SUCCEEDS(s.VerifyLogin("ada@example.com", "owner passphrase"));
  EXPECT_SUCCEEDS(s.VerifyMemberLogin("bob@example.com", "member passphrase"));

  // A password bcrypt refuses changes nothing.
  EXPECT_FAILS_WITH(this->ids().SetIdentityPassword(a.identity_id, std::string(73, 'x')),
                    base::kBcryptPasswordTooLong);
  // The 73 bytes above are one more than bcrypt takes. The earlier password still logging in shows
  // that the refusal came before anything was overwritten.
  EXPECT_SUCCEEDS(s.VerifyLogin("ada@example.com", "owner passphrase"));
  EXPECT_FAILS_WITH(this->ids().SetIdentityPassword("no-such-identity", "a passphrase"), kNotFound);
}

TYPED_TEST_P(IdentityContract, OneTimeTokensAreBoundToPurposeAndLifetime) {
  using platform::identity::kResetPassword;
  using platform::identity::kVerifyEmail;
  auto& ids = this->ids();
  const Account a = this->NewAccount("acme", "free", "ada@example.com");
  const std::string id = a.identity_id;
  const base::Time expiry = this->Now() + std::chrono::hours(24);

  auto first = ids.IssueIdentityToken(id, kVerifyEmail, expiry);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->starts_with("zolmer_identity_")) << *first;
  // The prefix takes 16 characters, which leaves 43 for the rest of the token.
  EXPECT_EQ(first->size(), 59u);
  // Issued between the two verification tokens, so that the second of them has a reset token it
  // must not replace.
  auto reset = ids.IssueIdentityToken(id, kResetPassword, expiry);
  ASSERT_TRUE(reset.has_value());
  auto second = ids.IssueIdentityToken(id, kVerifyEmail, expiry);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);

  const base::Time now = this->Now();
  // A new token of the same purpose replaces the open one.
  EXPECT_FAILS_WITH(ids.ConsumeIdentityToken(*first, kVerifyEmail, now), kNotFound);
  // The purpose has to be compared before the token is used up, or the right call that follows
  // would find nothing.
  EXPECT_FAILS_WITH(ids.ConsumeIdentityToken(*second, kResetPassword, now), kNotFound);
  auto got = ids.ConsumeIdentityToken(*second, kVerifyEmail, now);
  ASSERT_TRUE(got.has_value()) << "a try for the other purpose leaves the token usable";
  EXPECT_EQ(got->id, id);
  EXPECT_EQ(got->email, "ada@example.com");
  EXPECT_FAILS_WITH(ids.ConsumeIdentityToken(*second, kVerifyEmail, now), kNotFound);  // once

  // Strictly before the expiry; the second verification token left the reset token alone.
  EXPECT_FAILS_WITH(ids.ConsumeIdentityToken(*reset, kResetPassword, expiry), kNotFound);
  // The try at the expiry itself has just failed, yet the token works for a moment one nanosecond
  // earlier. A store must therefore not delete a token merely because a call found it expired.
  EXPECT_SUCCEEDS(
      ids.ConsumeIdentityToken(*reset, kResetPassword, expiry - std::chrono::nanoseconds(1)));
  EXPECT_FAILS_WITH(ids.ConsumeIdentityToken("zolmer_identity_forged", kResetPassword, now),
                    kNotFound);

  // "login" is a ceremony kind in LeaveTraces but not a token purpose. The error is its own and
  // not kNotFound, which the next check keeps for an unknown identity.
  auto bad = ids.IssueIdentityToken(id, "login", expiry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "account: invalid identity token purpose");
  EXPECT_FAILS_WITH(ids.IssueIdentityToken("no-such-identity", kVerifyEmail, expiry), kNotFound);
}

// ConsumeTOTP has three outcomes here: kNotFound when no enabled factor exists, false for a code
// that is wrong, malformed or already used, and true for an accepted one. An accepted code moves
// last_used_step to its step, and later codes must belong to a higher step.
TYPED_TEST_P(IdentityContract, TOTPCodesAreAcceptedOnceAndOnlyForward) {
  auto& ids = this->ids();
  const Account a = this->NewAccount("acme");
  const std::string id = a.identity_id;
  const std::string secret = this->NewSecret();
  // A time in the middle of a 30-second step.
  const base::Time t = base::Time::Unix((this->Now().Unix() / 30) * 30 + 15);

  EXPECT_FAILS_WITH(ids.ConsumeTOTP(id, this->CodeAt(secret, t), t), kNotFound);  // none yet
  EXPECT_FAILS_WITH(ids.TOTP(id), kNotFound);

  // Pending enrolment: stored, but no code is accepted.
  ASSERT_TRUE(ids.SetTOTP(id, secret, {"h1", "h2"}, false, 0).has_value());
  EXPECT_FAILS_WITH(ids.ConsumeTOTP(id, this->CodeAt(secret, t), t), kNotFound);
  auto pending = ids.TOTP(id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, (platform::identity::MFAConfig{.secret = secret,
                                                     .recovery_hashes = {"h1", "h2"},
                                                     .enabled = false,
                                                     .last_used_step = 0}));

  ASSERT_TRUE(ids.SetTOTP(id, secret, {}, true, 0).has_value());
  // A pasted code may carry white space around it; the leading space and the trailing newline are
  // ignored.
  auto first = ids.ConsumeTOTP(id, " " + this->CodeAt(secret, t) + "\n", t);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(ids.TOTP(id)->last_used_step, t.Unix() / 30);
  auto replay = ids.ConsumeTOTP(id, this->CodeAt(secret, t), t);
  ASSERT_TRUE(replay.has_value());
  EXPECT_FALSE(*replay) << "the same code again";

  // With the fixture's start time, t lies in step 58065120 and next in step 58065121, which is
  // higher than the last one used and so accepted.
  const base::Time next = t + std::chrono::seconds(30);
  EXPECT_TRUE(ids.ConsumeTOTP(id, this->CodeAt(secret, next), next).value_or(false));
  // The previous step is still inside the window, but it is not after the last one accepted.
  EXPECT_FALSE(ids.ConsumeTOTP(id, this->CodeAt(secret, t), next).value_or(true));
  // Five digits here, and six characters that are not digits on the next line. Both give false and
  // not an error, and the check on last_used_step after them shows that refused codes do not move
  // it.
  EXPECT_FALSE(ids.ConsumeTOTP(id, "12345", next).value_or(true)) << "malformed";
  EXPECT_FALSE(ids.ConsumeTOTP(id, "abcdef", next).value_or(true)) << "malformed";
  EXPECT_EQ(ids.TOTP(id)->last_used_step, next.Unix() / 30);

  // Writing the configuration again replaces it whole, the last step included.
  ASSERT_TRUE(ids.SetTOTP(id, secret, {}, true, next.Unix() / 30 + 1).has_value());
  // The write above set the last step to 58065122 by hand, and this time lies in that same step.
  // Its code is correct and was not used before, but it is refused because its step is not higher
  // than the stored one.
  const base::Time after = next + std::chrono::seconds(30);
  EXPECT_FALSE(ids.ConsumeTOTP(id, this->CodeAt(secret, after), after).value_or(true));
  EXPECT_FAILS_WITH(ids.SetTOTP("no-such-identity", secret, {}, true, 0), kNotFound);
}

TYPED_TEST_P(IdentityContract, RecoveryCodesWorkOnce) {
  auto& ids = this->ids();
  const Account a = this->NewAccount("acme");
  // Codes and digests run in parallel: digests[i] belongs to codes[i]. The store is given the
  // digests alone, and the plain codes stay with the test.
  auto codes = platform::identity::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.has_value());
  ASSERT_TRUE(ids.SetTOTP(a.identity_id, this->NewSecret(), codes->digests, false, 0));
  // Not while enrolment is pending.
  EXPECT_FAILS_WITH(ids.ConsumeRecoveryCode(a.identity_id, codes->codes[0]), kNotFound);
  // Enables the factor by writing the whole configuration again with the secret read back from the
  // store, since SetTOTP has no way to change the enabled flag alone.
  ASSERT_TRUE(ids.SetTOTP(a.identity_id, ids.TOTP(a.identity_id)->secret, codes->digests, true, 0));

  // Typed in lower case without its dashes, it is the same code.
  std::string typed;
  for (char c : codes->codes[3]) {
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  auto used = ids.ConsumeRecoveryCode(a.identity_id, typed);
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(*used);
  // The dashed upper-case form of the code just used is refused as well, because both spellings
  // lead to the same digest.
  auto again = ids.ConsumeRecoveryCode(a.identity_id, codes->codes[3]);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(ids.ConsumeRecoveryCode(a.identity_id, "AAAAA-BBBBB-CCCCC").value_or(true));
  // Only the digest at index 3 may be gone, and the others keep their order, since the lists are
  // compared element by element.
  std::vector<std::string> left = codes->digests;
  left.erase(left.begin() + 3);
  EXPECT_EQ(ids.TOTP(a.identity_id)->recovery_hashes, left);
  EXPECT_FAILS_WITH(ids.ConsumeRecoveryCode("no-such-identity", codes->codes[0]), kNotFound);
}

TYPED_TEST_P(IdentityContract, SessionsOfOneIdentity) {
  Store& s = this->store();
  auto& ids = this->ids();
  auto [a, m] = this->Workspace("acme");
  const base::Time t = this->Now();
  // Takes the minutes since the session was last seen, so a larger number means an older session.
  auto put = [&](std::string token, const std::string& identity, int seen_minutes_ago) {
    EXPECT_SUCCEEDS(s.PutSession(Session{.token = std::move(token),
                                         .identity_id = identity,
                                         .account_id = a.id,
                                         .last_seen_at = t - std::chrono::minutes(seen_minutes_ago),
                                         .expires_at = t + std::chrono::hours(1)}));
  };
  // Put in the order old, new, mid, so neither the order of insertion nor its reverse happens to
  // match the expected newest-first list.
  put("token-old", a.identity_id, 20);
  put("token-new", a.identity_id, 1);
  put("token-mid", a.identity_id, 5);
  // Seen more recently than the owner's three, so it would head the list if the store did not
  // filter by identity.
  put("token-member", m.identity_id, 0);

  auto mine = ids.SessionsForIdentity(a.identity_id);
  ASSERT_EQ(mine.size(), 3u);
  // The id equals the value the session was put under, and the revoke and update calls below take
  // it.
  EXPECT_EQ(mine[0].id, "token-new");
  EXPECT_EQ(mine[1].id, "token-mid");
  EXPECT_EQ(mine[2].id, "token-old");
  for (const auto& session : mine) EXPECT_TRUE(session.token.empty()) << "never the storage token";
  EXPECT_TRUE(ids.SessionsForIdentity("no-such-identity").empty());

  // Another identity's session.
  EXPECT_FAILS_WITH(ids.RevokeIdentitySession(m.identity_id, "token-mid"), kNotFound);
  ASSERT_TRUE(ids.RevokeIdentitySession(a.identity_id, "token-mid").has_value());
  // Looks up the revoked session and no live one. On a store with session_touch_every_lookup a
  // successful GetSession would move last_seen_at and upset the order that back() relies on
  // further down.
  EXPECT_FALSE(s.GetSession("token-mid").has_value());
  EXPECT_EQ(ids.SessionsForIdentity(a.identity_id).size(), 2u);
  EXPECT_FAILS_WITH(ids.RevokeIdentitySession(a.identity_id, "token-mid"), kNotFound);

  const base::Time signed_in = t + std::chrono::minutes(2);
  const base::Time second_factor = t + std::chrono::minutes(3);
  ASSERT_TRUE(ids.UpdateSessionAuthentication("token-old", signed_in, second_factor));
  // Last in the list because it was seen 20 minutes ago. It has to stay there, so updating the
  // sign-in times must not count as activity.
  auto updated = ids.SessionsForIdentity(a.identity_id).back();
  EXPECT_EQ(updated.id, "token-old");
  EXPECT_EQ(updated.authenticated_at, signed_in);
  EXPECT_EQ(updated.mfa_at, second_factor);
  EXPECT_EQ(updated.expires_at, t + std::chrono::hours(1)) << "expiry stays";
  // A zero second-factor time is written like any other and clears the earlier one; it does not
  // mean "leave unchanged".
  ASSERT_TRUE(ids.UpdateSessionAuthentication("token-old", signed_in, base::Time()));
  EXPECT_TRUE(ids.SessionsForIdentity(a.identity_id).back().mfa_at.IsZero());
  EXPECT_FAILS_WITH(ids.UpdateSessionAuthentication("no-such-session", signed_in, second_factor),
                    kNotFound);
}

TYPED_TEST_P(IdentityContract, DeletingAWorkspaceForgetsItsIdentities) {
  Store& s = this->store();
  auto [a, m] = this->Workspace("acme");
  // A second workspace with the same kinds of traces, to show that the deletion reaches no further
  // than the first.
  auto [other, other_member] = this->Workspace("other");
  const auto owner_traces = this->LeaveTraces(a.identity_id);
  const auto member_traces = this->LeaveTraces(m.identity_id);
  const auto kept = this->LeaveTraces(other.identity_id);

  ASSERT_TRUE(s.DeleteAccount(a.id).has_value());
  this->ExpectNoTraces(a.identity_id, owner_traces);
  this->ExpectNoTraces(m.identity_id, member_traces);

  // A credential id is free again once its identity is gone.
  const Account fresh = this->NewAccount("fresh");
  // Saving under the same id is a stricter test than an empty passkey list: a leftover entry that
  // still held the id would make it fail.
  EXPECT_SUCCEEDS(
      this->ids().SavePasskey(this->Passkey(fresh.identity_id, owner_traces.credential_id)));
  // Another workspace's people keep everything.
  EXPECT_SUCCEEDS(this->ids().TOTP(other.identity_id));
  EXPECT_EQ(this->ids().Passkeys(other.identity_id)->size(), 1u);
  EXPECT_SUCCEEDS(this->ids().ConsumeIdentityToken(kept.verify_token,
                                                   platform::identity::kVerifyEmail, this->Now()));
}

TYPED_TEST_P(IdentityContract, RemovingAMemberForgetsItsIdentity) {
  Store& s = this->store();
  auto oidc = this->template Need<platform::identity::OrganizationOIDCRepository>();
  ASSERT_NE(oidc, nullptr);
  auto [a, m] = this->Workspace("acme");
  const auto member_traces = this->LeaveTraces(m.identity_id);
  const auto owner_traces = this->LeaveTraces(a.identity_id);
  // Tied to an account and to no identity, which is why it has to outlive the member removed
  // below.
  const platform::identity::OIDCCeremony sign_on{
      .state_hash = "state-digest",
      .account_id = a.id,
      .nonce_hash = "nonce-digest",
      .verifier = "verifier",
      .expires_at = this->Now() + std::chrono::minutes(10)};
  ASSERT_TRUE(oidc->PutOIDCCeremony(sign_on).has_value());

  // The member record is removed by its own id, while the traces hang on the member's identity_id.
  // The store has to get from one to the other.
  ASSERT_TRUE(s.RemoveMember(a.id, m.id).has_value());
  this->ExpectNoTraces(m.identity_id, member_traces);
  EXPECT_SUCCEEDS(this->ids().TOTP(a.identity_id));
  EXPECT_EQ(this->ids().Passkeys(a.identity_id)->size(), 1u);
  // Sign-on ceremonies belong to the workspace.
  EXPECT_SUCCEEDS(oidc->ConsumeOIDCCeremony("state-digest", this->Now()));
}

TYPED_TEST_P(IdentityContract, AcceptanceIsAtomicUnderRacingCalls) {
  using platform::identity::kVerifyEmail;
  auto& ids = this->ids();
  const Account a = this->NewAccount("acme");
  const std::string id = a.identity_id;
  const std::string secret = this->NewSecret();
  auto codes = platform::identity::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.has_value());
  ASSERT_TRUE(ids.SetTOTP(id, secret, codes->digests, true, 0).has_value());
  auto token = ids.IssueIdentityToken(id, kVerifyEmail, this->Now() + std::chrono::hours(1));
  ASSERT_TRUE(token.has_value());
  // Time and code are fixed before the threads start, so every call competes for the same TOTP
  // step and none of them reads the fixture's clock.
  const base::Time t = this->Now();
  const std::string code = this->CodeAt(secret, t);

  constexpr int kThreads = 8;
  std::atomic<int> tokens{0}, totp{0}, recovery{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread tries all three secrets, which makes 24 calls of which exactly three may
    // succeed. A store that checks first and marks as used in a separate, unguarded step can let
    // two threads through.
    threads.emplace_back([&] {
      if (ids.ConsumeIdentityToken(*token, kVerifyEmail, t).has_value()) ++tokens;
      if (ids.ConsumeTOTP(id, code, t).value_or(false)) ++totp;
      if (ids.ConsumeRecoveryCode(id, codes->codes[0]).value_or(false)) ++recovery;
    });
  }
  // The threads use this test's locals by reference and write the counters, so all of them must
  // finish before the counts are read or the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(tokens.load(), 1);
  EXPECT_EQ(totp.load(), 1);
  EXPECT_EQ(recovery.load(), 1);
  // The seven losing calls must not remove a digest either, so the list is shorter by exactly one.
  EXPECT_EQ(ids.TOTP(id)->recovery_hashes.size(), codes->digests.size() - 1);
}

// A mailer that keeps what it was given.
class RecordingSender : public platform::notifications::Sender {
 public:
  base::Result<void> Send(const base::Context&,
                          const platform::notifications::Message& m) override {
    std::lock_guard lock(mu_);
    sent_.push_back(m);
    return {};
  }
  // The token of the last link sent.
  std::string LastToken() {
    std::lock_guard lock(mu_);
    if (sent_.empty()) return "";
    // A reference into sent_, valid while the lock is held; substr makes the copy that is
    // returned.
    const std::string& url = sent_.back().data.at("url");
    const auto at = url.find("token=");
    return at == std::string::npos ? "" : url.substr(at + 6);
  }

 private:
  std::mutex mu_;
  std::vector<platform::notifications::Message> sent_;
};

TYPED_TEST_P(IdentityContract, TheAccountSecurityFlowsRunOnTheStore) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "ada@example.com");
  auto sender = std::make_shared<RecordingSender>();
  // The service works on the same store and clock as the test, so its effects show through store()
  // and ids(), and CodeAt(Now()) falls in the step the service sees.
  const platform::identity::Service svc{.repository = this->ids_,
                                        .notifications = sender,
                                        .base_url = "https://console.example.com",
                                        .now = this->clock_.AsClock()};

  ASSERT_TRUE(svc.StartEmailVerification(base::Context(), "Ada@Example.com").has_value());
  auto verified = svc.VerifyEmail(sender->LastToken());
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(s.AccountByID(a.id)->email_verified_at, this->Now());

  ASSERT_TRUE(svc.StartPasswordReset(base::Context(), "ada@example.com").has_value());
  // Kept in a variable because the same link is tried three times: with a password that is
  // refused, with a good one, and again once it is used up.
  const std::string reset = sender->LastToken();
  EXPECT_FALSE(svc.ResetPassword(reset, "short").has_value());
  ASSERT_TRUE(svc.ResetPassword(reset, "a long new passphrase").has_value())
      << "a refused password left the link usable";
  EXPECT_SUCCEEDS(s.VerifyLogin("ada@example.com", "a long new passphrase"));
  EXPECT_FALSE(svc.ResetPassword(reset, "another long passphrase").has_value());

  auto enrol = svc.BeginTOTP(a.identity_id);
  ASSERT_TRUE(enrol.has_value());
  EXPECT_FALSE(this->ids().IdentityByID(a.identity_id)->mfa_enabled);
  // A code from the pending secret proves that the enrolment works. Confirming enables the factor
  // and hands out the recovery codes in plain form.
  auto recovery = svc.ConfirmTOTP(a.identity_id, this->CodeAt(enrol->secret, this->Now()));
  ASSERT_TRUE(recovery.has_value()) << recovery.error().message();
  EXPECT_TRUE(this->ids().IdentityByID(a.identity_id)->mfa_enabled);
  // The confirming code was the last one accepted: the same code is now a replay.
  EXPECT_FALSE(
      svc.VerifySecondFactor(a.identity_id, this->CodeAt(enrol->secret, this->Now())).has_value());
  // Exactly one step further, from 58065120 to 58065121, so the next code is higher than the one
  // that confirmed the enrolment.
  this->Advance(std::chrono::seconds(30));
  EXPECT_SUCCEEDS(svc.VerifySecondFactor(a.identity_id, this->CodeAt(enrol->secret, this->Now())));
  // The same call also takes a recovery code, and each of those works once.
  EXPECT_SUCCEEDS(svc.VerifySecondFactor(a.identity_id, recovery->at(0)));
  EXPECT_FALSE(svc.VerifySecondFactor(a.identity_id, recovery->at(0)).has_value());
  auto renewed = svc.RegenerateRecoveryCodes(a.identity_id);
  ASSERT_TRUE(renewed.has_value());
  // Index 1 was never used, so its refusal shows that renewing replaced the whole old set; index 0
  // would have been refused anyway.
  EXPECT_FALSE(svc.VerifySecondFactor(a.identity_id, recovery->at(1)).has_value());
  EXPECT_SUCCEEDS(svc.VerifySecondFactor(a.identity_id, renewed->at(1)));
  ASSERT_TRUE(svc.DisableTOTP(a.identity_id).has_value());
  EXPECT_FALSE(this->ids().IdentityByID(a.identity_id)->mfa_enabled);
}

// Every TYPED_TEST_P above has to be listed, since GoogleTest stops with an error over a case that
// is defined but missing here. These are also the names a factory's Excluded receives, so renaming
// a case affects the stores that skip it.
REGISTER_TYPED_TEST_SUITE_P(IdentityContract, IdentityViewsOfOwnersAndMembers,
                            SetIdentityPasswordIsTheLoginPassword,
                            OneTimeTokensAreBoundToPurposeAndLifetime,
                            TOTPCodesAreAcceptedOnceAndOnlyForward, RecoveryCodesWorkOnce,
                            SessionsOfOneIdentity, DeletingAWorkspaceForgetsItsIdentities,
                            RemovingAMemberForgetsItsIdentity, AcceptanceIsAtomicUnderRacingCalls,
                            TheAccountSecurityFlowsRunOnTheStore);

}  // namespace zolmer::account::contract
