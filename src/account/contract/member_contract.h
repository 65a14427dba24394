/*
 * Typed test bodies that a store passes or fails through its public interface, whatever backs it.
 * Each test takes the store from the StoreContract fixture, creates workspaces with NewAccount,
 * then writes through one method and reads the effect through others, so members, invitations,
 * logins and sessions are checked against one another. Time comes from the fixture's clock, which
 * tests advance or set by hand; expected timestamps are therefore exact. Where stores may rightly
 * differ, traits() chooses the expectation or ends the test early. The suite is only declared and
 * registered here, and must be instantiated with concrete factories to run.
 */
#pragma once

// Workspace members, invitations and browser sessions.

#include <cstdlib>
#include <optional>

#include "account/contract/fixture.h"
#include "base/bcrypt.h"
#include "platform/identity/secrets.h"

namespace zolmer::account::contract {

// The base class depends on Factory, so inherited members are reached through this->; without it
// the compiler would not look them up in StoreContract.
template <typename Factory>
class MemberContract : public StoreContract<Factory> {
 protected:
  // A session of the workspace owner that expires in an hour.
  Session OwnerSession(std::string token, const Account& a) {
    // identity_id stays unset on purpose of the store's defaults: PutSession fills it with the
    // account id, which is what makes this the owner's session rather than a member's.
    return Session{.token = std::move(token),
                   .account_id = a.id,
                   .expires_at = this->Now() + std::chrono::hours(1)};
  }
};

TYPED_TEST_SUITE_P(MemberContract);

// Covers the three rules of AddMember: the address is trimmed and lower-cased, the role falls back
// to member unless it is exactly "admin", and an address is unique across all workspaces.
TYPED_TEST_P(MemberContract, AddMemberNormalisesAndRefuses) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "owner@example.com");
  const Account b = this->NewAccount("bravo");
  auto m = s.AddMember(a.id, "  Bob@Example.COM ", "Admin");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->email, "bob@example.com");
  EXPECT_EQ(m->role, "member");
  EXPECT_EQ(m->status, "invited");
  EXPECT_EQ(m->account_id, a.id);
  EXPECT_EQ(m->identity_id, m->id);
  EXPECT_EQ(m->id.size(), 32u);
  EXPECT_EQ(m->created_at, this->Now());
  // An invited member has neither a password nor a proven address; both arrive with AcceptInvite.
  EXPECT_TRUE(m->password_hash.empty() && m->email_verified_at.IsZero());
  // The result carries the invitation token once; the store keeps only its digest.
  EXPECT_EQ(m->invite_token.size(), 32u);
  auto stored = s.MembersForAccount(a.id);
  ASSERT_EQ(stored.size(), 1u);
  // Hashing the returned token must give the stored value. A lookup can thus go from the token to
  // its digest, but the listing does not give back a usable token.
  EXPECT_EQ(stored[0].invite_token, platform::identity::HashOpaqueToken(m->invite_token));

  const std::pair<std::string_view, std::string_view> roles[] = {
      {"owner", "member"}, {"", "member"}, {"admin", "admin"}, {"member", "member"}};
  int n = 0;
  for (auto [role, want] : roles) {
    auto r = s.AddMember(b.id, "role" + std::to_string(n++) + "@example.com", role);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->role, want) << role;
  }

  EXPECT_FAILS_WITH(s.AddMember(a.id, "no-at-sign", "member"), kInvalidEmail);
  EXPECT_FAILS_WITH(s.AddMember("missing", "x@example.com", "member"), kNotFound);
  EXPECT_FAILS_WITH(s.AddMember(a.id, "BOB@example.com", "member"), kEmailTaken);
  EXPECT_FAILS_WITH(s.AddMember(b.id, "bob@example.com", "member"), kEmailTaken);
  EXPECT_FAILS_WITH(s.AddMember(b.id, "Owner@example.com", "member"), kEmailTaken);
  EXPECT_FAILS_WITH(s.ProvisionMember(b.id, "bob@example.com", "member"), kEmailTaken);
  // An owner's address may not be a member's, and the converse.
  EXPECT_FAILS_WITH(s.CreateAccount("bob@example.com", "bobs", "free"), kEmailTaken);
}

// Follows one invitation from open to used, with a failed attempt in between that must leave it
// open.
TYPED_TEST_P(MemberContract, InvitationIsAcceptedOnce) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  auto m = s.AddMember(a.id, "bob@example.com", "admin");
  ASSERT_TRUE(m.has_value());
  auto found = s.MemberByInviteToken(m->invite_token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, m->id);
  EXPECT_FAILS_WITH(s.MemberByInviteToken(""), kNotFound);
  // The token is hashed before the comparison, so presenting the stored digest looks for a digest
  // of a digest and finds nobody.
  EXPECT_FAILS_WITH(s.MemberByInviteToken(found->invite_token), kNotFound);  // the digest

  // bcrypt reads at most 72 bytes, so 73 are refused rather than cut. The refusal has to come
  // before any change to the member, or the invitation would be spent without a password being
  // set.
  EXPECT_FAILS_WITH(s.AcceptInvite(m->invite_token, std::string(73, 'p')),
                    base::kBcryptPasswordTooLong);
  EXPECT_SUCCEEDS(s.MemberByInviteToken(m->invite_token));  // still open

  // Moving the clock separates the time of acceptance from that of the invitation;
  // email_verified_at must show the later one.
  this->Advance(std::chrono::minutes(3));
  auto accepted = s.AcceptInvite(m->invite_token, "a long password");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->status, "active");
  // The role was settled when the invitation was made; accepting it does not change it.
  EXPECT_EQ(accepted->role, "admin");
  EXPECT_EQ(accepted->email_verified_at, this->Now());
  EXPECT_TRUE(accepted->invite_token.empty());
  EXPECT_TRUE(base::BcryptCompare(accepted->password_hash, "a long password").has_value());
  // Acceptance clears the stored token, so a used token gives the same kNotFound as an unknown
  // one, and the first password stays in place.
  EXPECT_FAILS_WITH(s.AcceptInvite(m->invite_token, "another password"), kNotFound);
  EXPECT_FAILS_WITH(s.MemberByInviteToken(m->invite_token), kNotFound);
  EXPECT_SUCCEEDS(s.VerifyMemberLogin(" BOB@example.com ", "a long password"));
}

// Compares members in three states: invited, provisioned without a password, and active with one.
// Every refused login gives the same kBadLogin, whether the address is unknown, no password is set
// or the password is wrong.
TYPED_TEST_P(MemberContract, MemberLogin) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  auto invited = s.AddMember(a.id, "invited@example.com", "member");
  auto provisioned = s.ProvisionMember(a.id, " Prov@Example.com", "admin");
  auto active = s.AddMember(a.id, "active@example.com", "member");
  // Checked together because the results are dereferenced below.
  ASSERT_TRUE(invited && provisioned && active);
  ASSERT_TRUE(s.AcceptInvite(active->invite_token, "the right password").has_value());

  EXPECT_FAILS_WITH(s.VerifyMemberLogin("invited@example.com", ""), kBadLogin);
  EXPECT_FAILS_WITH(s.VerifyMemberLogin("prov@example.com", ""), kBadLogin);
  EXPECT_FAILS_WITH(s.VerifyMemberLogin("nobody@example.com", "x"), kBadLogin);
  EXPECT_FAILS_WITH(s.VerifyMemberLogin("active@example.com", "wrong"), kBadLogin);
  // The right password is 18 bytes; the explicit length of 20 keeps the zero byte and the "x"
  // after it. Code that handled the password as a C string would stop at byte 18 and accept it.
  EXPECT_FAILS_WITH(
      s.VerifyMemberLogin("active@example.com", std::string("the right password\0x", 20)),
      kBadLogin);
  auto ok = s.VerifyMemberLogin("Active@Example.com", "the right password");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, active->id);

  // Provisioning skips the invitation: the member is active and verified from the start, with no
  // token and no password. The clock has not moved, so both timestamps equal the present time.
  EXPECT_EQ(provisioned->email, "prov@example.com");
  EXPECT_EQ(provisioned->status, "active");
  EXPECT_EQ(provisioned->role, "admin");
  EXPECT_TRUE(provisioned->invite_token.empty() && provisioned->password_hash.empty());
  EXPECT_EQ(provisioned->created_at, this->Now());
  EXPECT_EQ(provisioned->email_verified_at, this->Now());
  // ProvisionMember refuses an unknown workspace and a malformed address with the same errors as
  // AddMember.
  EXPECT_FAILS_WITH(s.ProvisionMember("missing", "x@example.com", "member"), kNotFound);
  EXPECT_FAILS_WITH(s.ProvisionMember(a.id, "x.example.com", "member"), kInvalidEmail);
}

// Removing a member must end that member's sessions and leave those of colleagues and the owner
// alone. Two members and an owner in one workspace make a deletion by account id alone show up.
TYPED_TEST_P(MemberContract, RemoveMemberTakesItsSessions) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  auto m1 = s.ProvisionMember(a.id, "one@example.com", "member");
  // One second apart, the two members have different creation times, which fixes the order of the
  // listing below.
  this->Advance(std::chrono::seconds(1));
  auto m2 = s.ProvisionMember(a.id, "two@example.com", "member");
  auto other = s.ProvisionMember(b.id, "three@example.com", "member");
  ASSERT_TRUE(m1 && m2 && other);
  auto listed = s.MembersForAccount(a.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, m1->id);  // oldest first
  EXPECT_EQ(listed[1].id, m2->id);
  EXPECT_TRUE(s.MembersForAccount("missing").empty());

  const base::Time exp = this->Now() + std::chrono::hours(1);
  EXPECT_SUCCEEDS(s.PutSession(Session{
      .token = "m1", .identity_id = m1->identity_id, .account_id = a.id, .expires_at = exp}));
  EXPECT_SUCCEEDS(s.PutSession(Session{
      .token = "m2", .identity_id = m2->identity_id, .account_id = a.id, .expires_at = exp}));
  EXPECT_SUCCEEDS(s.PutSession(this->OwnerSession("owner", a)));

  // A member id counts only together with its own workspace. The wrong pair gives kNotFound, and
  // the next two checks show that neither the member nor the session was touched.
  EXPECT_FAILS_WITH(s.RemoveMember(b.id, m1->id), kNotFound);
  EXPECT_EQ(s.MembersForAccount(a.id).size(), 2u);
  EXPECT_TRUE(s.GetSession("m1").has_value());
  EXPECT_SUCCEEDS(s.RemoveMember(a.id, m1->id));
  // A second removal is an error, unlike a second DeleteSession, which succeeds.
  EXPECT_FAILS_WITH(s.RemoveMember(a.id, m1->id), kNotFound);
  EXPECT_FALSE(s.GetSession("m1").has_value());
  EXPECT_TRUE(s.GetSession("m2").has_value());
  EXPECT_TRUE(s.GetSession("owner").has_value());
  ASSERT_EQ(s.MembersForAccount(a.id).size(), 1u);
  // The address is free again.
  EXPECT_SUCCEEDS(s.AddMember(b.id, "one@example.com", "member"));
}

// A session carries its own copy of the role, so a change to the member has to be written to the
// open sessions too, or it would take effect only at the next login.
TYPED_TEST_P(MemberContract, RoleChangesReachOpenSessions) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  auto m = s.ProvisionMember(a.id, "m@example.com", "member");
  ASSERT_TRUE(m.has_value());
  const base::Time exp = this->Now() + std::chrono::hours(1);
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "here",
                                       .identity_id = m->identity_id,
                                       .account_id = a.id,
                                       .role = "member",
                                       .expires_at = exp}));
  // The same identity in another workspace's session keeps its role there.
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "there",
                                       .identity_id = m->identity_id,
                                       .account_id = b.id,
                                       .role = "member",
                                       .expires_at = exp}));
  // The update selects sessions by identity and account together: "here" matches both, "there"
  // only the identity.
  EXPECT_SUCCEEDS(s.UpdateMemberRole(a.id, m->id, "admin"));
  EXPECT_EQ(s.MembersForAccount(a.id).at(0).role, "admin");
  EXPECT_EQ(s.GetSession("here")->role, "admin");
  EXPECT_EQ(s.GetSession("there")->role, "member");
  // "owner" is no role a member can be given, so it falls back to "member" as in AddMember, and
  // the open session is lowered with it.
  EXPECT_SUCCEEDS(s.UpdateMemberRole(a.id, m->id, "owner"));
  EXPECT_EQ(s.GetSession("here")->role, "member");
  EXPECT_EQ(s.MembersForAccount(a.id).at(0).status, "active");
  EXPECT_FAILS_WITH(s.UpdateMemberRole(b.id, m->id, "admin"), kNotFound);
  EXPECT_FAILS_WITH(s.UpdateMemberRole(a.id, "missing", "admin"), kNotFound);
}

TYPED_TEST_P(MemberContract, PutSessionFillsDefaults) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const base::Time exp = this->Now() + std::chrono::hours(2);
  // Only the token, account and expiry are given. The store takes the token as id, the account as
  // identity, the present time for three timestamps and the expiry as absolute limit; mfa_at stays
  // zero.
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "tok", .account_id = a.id, .expires_at = exp}));
  auto got = s.GetSession("tok");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, "tok");
  EXPECT_EQ(got->id, "tok");
  EXPECT_EQ(got->identity_id, a.id);
  EXPECT_EQ(got->created_at, this->Now());
  EXPECT_EQ(got->last_seen_at, this->Now());
  EXPECT_EQ(got->authenticated_at, this->Now());
  EXPECT_EQ(got->absolute_expires_at, exp);
  EXPECT_TRUE(got->mfa_at.IsZero());

  // Given values stay; a second put under the same token replaces the session. (The identity
  // is a real one: a store may require it to exist.)
  auto member = s.ProvisionMember(a.id, "x@example.com", "admin");
  ASSERT_TRUE(member.has_value());
  // The times all differ, so a store that swapped two of them would be caught: with a present time
  // of T, they run from T minus 60 minutes for created_at to T plus 3 hours for
  // absolute_expires_at.
  const Session full{.token = "tok",
                     .id = "sid",
                     .identity_id = member->identity_id,
                     .account_id = a.id,
                     .email = "x@example.com",
                     .role = "admin",
                     .created_at = this->Now() - std::chrono::hours(1),
                     .last_seen_at = this->Now() - std::chrono::minutes(1),
                     .expires_at = exp,
                     .absolute_expires_at = exp + std::chrono::hours(1),
                     .authenticated_at = this->Now() - std::chrono::minutes(30),
                     .mfa_at = this->Now() - std::chrono::minutes(20),
                     .ip_address = "203.0.113.9",
                     .user_agent = "curl"};
  EXPECT_SUCCEEDS(s.PutSession(full));
  got = s.GetSession("tok");
  ASSERT_TRUE(got.has_value());
  Session want = full;
  // A lookup may itself refresh last_seen_at, so this field is copied from the result and left out
  // of the comparison.
  want.last_seen_at = got->last_seen_at;
  // A store that keeps the first creation time still holds the one from the first put, which
  // equals the present time because the clock has not moved.
  if (!this->traits().session_put_replaces_created_at) want.created_at = this->Now();
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(s.GetSession("other").has_value());
}

// Sets up sessions that differ in which limit ends them, then moves the clock forward through the
// limits. Steps must stay in time order, since a successful lookup can itself extend a session.
TYPED_TEST_P(MemberContract, SessionExpiryBoundaries) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::minutes;
  // A value left in the environment would replace the default idle timeout, which the steps below
  // take to be 30 minutes.
  unsetenv("ZOLMER_SESSION_IDLE_TIMEOUT");

  // No expiry at all: expired at once.
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "none", .account_id = a.id}));
  EXPECT_FALSE(s.GetSession("none").has_value());

  const base::Time t0 = this->Now();
  // "fixed" and "absolute" end at 20 and 25 minutes, before the idle timeout could be the cause.
  // "idle" and "slides" last ten hours, so for them only idleness can matter.
  EXPECT_SUCCEEDS(
      s.PutSession(Session{.token = "fixed", .account_id = a.id, .expires_at = t0 + minutes(20)}));
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "absolute",
                                       .account_id = a.id,
                                       .expires_at = t0 + hours(10),
                                       .absolute_expires_at = t0 + minutes(25)}));
  EXPECT_SUCCEEDS(
      s.PutSession(Session{.token = "idle", .account_id = a.id, .expires_at = t0 + hours(10)}));
  EXPECT_SUCCEEDS(
      s.PutSession(Session{.token = "slides", .account_id = a.id, .expires_at = t0 + hours(10)}));

  this->clock_.Set(t0 + minutes(20));
  EXPECT_FALSE(s.GetSession("fixed").has_value());  // exactly at the expiry
  // expires_at is still hours away; the earlier of the two limits wins.
  this->clock_.Set(t0 + minutes(25));
  EXPECT_FALSE(s.GetSession("absolute").has_value());
  // This lookup at minute 29 restarts the idle window of "slides", while "idle" is left untouched.
  this->clock_.Set(t0 + minutes(29));
  auto slid = s.GetSession("slides");
  ASSERT_TRUE(slid.has_value());
  this->clock_.Set(t0 + minutes(30) - microseconds(1));  // idle just under the timeout
  auto idle = s.GetSession("idle");
  ASSERT_TRUE(idle.has_value());
  // What follows needs last_seen_at to be exact after each lookup, which a store that updates it
  // less often does not provide.
  if (!this->traits().session_touch_every_lookup) return;
  EXPECT_EQ(slid->last_seen_at, t0 + minutes(29));
  EXPECT_EQ(idle->last_seen_at, this->Now());
  // The idle window moved with each lookup, while the expiry times did not.
  EXPECT_EQ(idle->expires_at, t0 + hours(10));
  EXPECT_EQ(idle->absolute_expires_at, t0 + hours(10));
  // Minute 58 is 29 minutes after the last lookup of "slides", though 58 after its creation, so it
  // is alive only because the window moved.
  this->clock_.Set(t0 + minutes(58));
  EXPECT_TRUE(s.GetSession("slides").has_value());
  // "idle" was last seen one microsecond before minute 30, so exactly 30 minutes have passed.
  // Reaching the timeout is enough to expire, just as with the fixed expiry.
  this->clock_.Set(t0 + minutes(60) - microseconds(1));  // idle exactly the timeout
  EXPECT_FALSE(s.GetSession("idle").has_value());
}

TYPED_TEST_P(MemberContract, IdleTimeoutComesFromTheEnvironment) {
  // The steps lie within seconds of a one-minute limit, so they need a last_seen_at refreshed by
  // every lookup.
  if (!this->traits().session_touch_every_lookup) GTEST_SKIP() << "coarse LastSeenAt";
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  setenv("ZOLMER_SESSION_IDLE_TIMEOUT", "1m", 1);
  EXPECT_SUCCEEDS(s.PutSession(Session{
      .token = "t", .account_id = a.id, .expires_at = this->Now() + std::chrono::hours(1)}));
  // After 59 seconds the session is alive and the lookup restarts its window; 60 more seconds then
  // reach the limit exactly. The one-hour expiry plays no part.
  this->Advance(std::chrono::seconds(59));
  EXPECT_TRUE(s.GetSession("t").has_value());
  this->Advance(std::chrono::seconds(60));
  // Looked up while the variable is still set, then cleared: the environment belongs to the whole
  // process, and a leftover value would shorten sessions in later tests.
  const bool alive = s.GetSession("t").has_value();
  unsetenv("ZOLMER_SESSION_IDLE_TIMEOUT");
  EXPECT_FALSE(alive);
}

TYPED_TEST_P(MemberContract, DeleteSessions) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  for (auto t : {"a1", "a2", "a3"}) EXPECT_SUCCEEDS(s.PutSession(this->OwnerSession(t, a)));
  EXPECT_SUCCEEDS(s.PutSession(this->OwnerSession("b1", b)));
  EXPECT_SUCCEEDS(s.DeleteSession("a1"));
  // Deleting a session that is already gone succeeds, so callers need not check for it first.
  EXPECT_SUCCEEDS(s.DeleteSession("a1"));
  EXPECT_FALSE(s.GetSession("a1").has_value());
  // The second argument is the token to spare: a2 goes, a3 stays, and bravo's b1 is outside the
  // account.
  EXPECT_SUCCEEDS(s.DeleteSessionsForAccount(a.id, "a3"));
  EXPECT_FALSE(s.GetSession("a2").has_value());
  EXPECT_TRUE(s.GetSession("a3").has_value());
  EXPECT_TRUE(s.GetSession("b1").has_value());
  // a3 is no longer the token to spare, so it goes too, while b1 still stands.
  EXPECT_SUCCEEDS(s.DeleteSessionsForAccount(a.id, ""));
  EXPECT_FALSE(s.GetSession("a3").has_value());
  EXPECT_TRUE(s.GetSession("b1").has_value());
}

// GoogleTest compares this list with the tests defined above, so a new test has to be added here
// as well.
REGISTER_TYPED_TEST_SUITE_P(MemberContract, AddMemberNormalisesAndRefuses, InvitationIsAcceptedOnce,
                            MemberLogin, RemoveMemberTakesItsSessions, RoleChangesReachOpenSessions,
                            PutSessionFillsDefaults, SessionExpiryBoundaries,
                            IdleTimeoutComesFromTheEnvironment, DeleteSessions);

}  // namespace zolmer::account::contract
