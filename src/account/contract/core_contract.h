/*
 * Checks the basic store operations on accounts, logins, names, keys and usage, each test starting
 * from workspaces it creates itself. The usual path is to change something through one method and
 * confirm it through a different lookup, so stale indexes and half-made changes show. Stores may
 * differ in two points, shared payment customers and usage for unknown accounts, and the tests ask
 * traits() which behaviour to expect. The last test fills a workspace with many kinds of records
 * and deletes it, to show that nothing can be read afterwards.
 */
#pragma once

// Workspaces, API keys, public names, usage counters and the deletion of a workspace.

#include <set>

#include "account/contract/fixture.h"
#include "base/bcrypt.h"
#include "platform/billing/billing.h"

namespace zolmer::account::contract {

template <typename Factory>
class CoreContract : public StoreContract<Factory> {};

TYPED_TEST_SUITE_P(CoreContract);

// Covers what the store tidies up by itself and what it refuses when a workspace is created.
TYPED_TEST_P(CoreContract, CreateAccountNormalisesAndRefuses) {
  Store& s = this->store();
  // Outer spaces are cut from the slug and the address, and the address and plan are turned to
  // lower case.
  auto a = s.CreateAccount("  Owner@Example.COM ", "  acme ", "PRO");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->slug, "acme");
  EXPECT_EQ(a->email, "owner@example.com");
  EXPECT_EQ(a->plan_name, "pro");
  // A new workspace starts as its own identity: both ids are the same.
  EXPECT_EQ(a->identity_id, a->id);
  EXPECT_EQ(a->id.size(), 32u);
  EXPECT_EQ(a->created_at, this->Now());
  EXPECT_TRUE(a->password_hash.empty());
  EXPECT_FALSE(a->suspended);
  EXPECT_TRUE(a->stripe_customer.empty() && a->stripe_subscription.empty());
  EXPECT_TRUE(a->email_verified_at.IsZero() && a->activated_at.IsZero());

  // A plan name the store does not know becomes free and is not an error.
  EXPECT_EQ(this->NewAccount("other", "enterprise").plan_name, "free");
  // Capitals in a slug are refused here, not lowered, although AccountBySlug accepts them when
  // searching. "ab" is too short.
  EXPECT_FAILS_WITH(s.CreateAccount("", "Acme", "free"), kInvalidSlug);
  EXPECT_FAILS_WITH(s.CreateAccount("", "ab", "free"), kInvalidSlug);
  EXPECT_FAILS_WITH(s.CreateAccount("", "acme", "free"), kSlugTaken);
  // Addresses are compared after normalising, so different capitals do not make a second account
  // possible.
  EXPECT_FAILS_WITH(s.CreateAccount("OWNER@example.com", "acme2", "free"), kEmailTaken);
  // Workspaces without an e-mail may coexist, and cannot be found by one.
  this->NewAccount("no-mail-1");
  this->NewAccount("no-mail-2");
  EXPECT_FAILS_WITH(s.AccountByEmail(""), kNotFound);
}

// Lookups clean their input in the same way and return a value of the caller's own.
TYPED_TEST_P(CoreContract, LookupsNormaliseAndHandOutCopies) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "owner@example.com");
  for (auto got :
       {s.AccountByID(a.id), s.AccountBySlug("  ACME "), s.AccountByEmail(" Owner@Example.com")}) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, a);
  }
  EXPECT_FAILS_WITH(s.AccountByID("missing"), kNotFound);
  EXPECT_FAILS_WITH(s.AccountBySlug("nope"), kNotFound);
  EXPECT_FAILS_WITH(s.AccountByEmail("nobody@example.com"), kNotFound);

  // Changing a copy changes nothing in the store; later store changes do not reach the copy.
  auto copy = s.AccountByID(a.id);
  ASSERT_TRUE(copy.has_value());
  copy->plan_name = "pro";
  copy->suspended = true;
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "free");
  EXPECT_SUCCEEDS(s.SetSuspended(a.id, true));
  // Taken between the two changes, so it has to go on saying suspended after the store has moved
  // on.
  auto before = s.AccountBySlug("acme");
  EXPECT_SUCCEEDS(s.SetSuspended(a.id, false));
  EXPECT_TRUE(before->suspended);
  EXPECT_FALSE(s.AccountBySlug("acme")->suspended);
}

// Where several workspaces share a customer id the oldest one is returned. Where a store keeps ids
// unique, the second holder is refused.
TYPED_TEST_P(CoreContract, PaymentCustomerLookupIsOldestFirst) {
  Store& s = this->store();
  const Account a = this->NewAccount("first");
  this->Advance(std::chrono::seconds(1));
  const Account b = this->NewAccount("second");
  // Every workspace without a customer has an empty id, so searching for the empty id must match
  // nobody.
  EXPECT_FAILS_WITH(s.AccountByStripeCustomer(""), kNotFound);  // a has an empty customer id
  EXPECT_FAILS_WITH(s.AccountByStripeCustomer("cus_1"), kNotFound);
  EXPECT_SUCCEEDS(s.SetStripeIDs(b.id, "cus_1", "sub_b"));
  EXPECT_EQ(s.AccountByStripeCustomer("cus_1")->id, b.id);
  if (this->traits().stripe_customer_shared) {
    EXPECT_SUCCEEDS(s.SetStripeIDs(a.id, "cus_1", "sub_a"));
    // Six more holders, all younger than a, make it likely that a store returning the newest or an
    // arbitrary one is caught.
    for (int i = 0; i < 6; ++i) {
      this->Advance(std::chrono::seconds(1));
      EXPECT_SUCCEEDS(
          s.SetStripeIDs(this->NewAccount("later-" + std::to_string(i)).id, "cus_1", ""));
    }
  } else {
    // The second holder is refused by the store itself, and neither workspace changes.
    auto second = s.SetStripeIDs(a.id, "cus_1", "sub_a");
    ASSERT_FALSE(second.has_value());
    // Workspace a exists, so the refusal must not claim that it was not found.
    EXPECT_FALSE(second.error().Is(kNotFound)) << second.error().message();
    EXPECT_EQ(s.AccountByStripeCustomer("cus_1")->id, b.id);
    // The refused call must not store half of its input: sub_a may not appear without cus_1.
    EXPECT_TRUE(s.AccountByID(a.id)->stripe_subscription.empty());
    EXPECT_EQ(s.AccountByID(b.id)->stripe_subscription, "sub_b");
    // Once its holder lets it go, the id may move.
    EXPECT_SUCCEEDS(s.SetStripeIDs(b.id, "", ""));
    EXPECT_SUCCEEDS(s.SetStripeIDs(a.id, "cus_1", "sub_a"));
  }
  // Both branches lead here with a as the right answer: as the oldest of many holders, or as the
  // single holder after b let go. Customer ids are compared with their capitals, unlike slugs and
  // addresses.
  EXPECT_EQ(s.AccountByStripeCustomer("cus_1")->id, a.id);
  EXPECT_FAILS_WITH(s.AccountByStripeCustomer("CUS_1"), kNotFound);
  EXPECT_SUCCEEDS(s.SetStripeIDs(a.id, "", ""));
  auto got = s.AccountByID(a.id);
  EXPECT_TRUE(got->stripe_customer.empty() && got->stripe_subscription.empty());
}

TYPED_TEST_P(CoreContract, UnknownAccountIsNotFound) {
  Store& s = this->store();
  // With one workspace present, the refusals below cannot come merely from an empty store.
  this->NewAccount("acme");
  EXPECT_FAILS_WITH(s.AccountByID("missing"), kNotFound);
  EXPECT_FAILS_WITH(s.SetPlan("missing", "pro"), kNotFound);
  EXPECT_FAILS_WITH(s.SetSuspended("missing", true), kNotFound);
  EXPECT_FAILS_WITH(s.SetStripeIDs("missing", "c", "s"), kNotFound);
  EXPECT_FAILS_WITH(s.SetPassword("missing", "a fine password"), kNotFound);
  EXPECT_FAILS_WITH(s.DeleteAccount("missing"), kNotFound);
  EXPECT_FAILS_WITH(s.IssueKey("missing", "ci", "agent", {}), kNotFound);
  EXPECT_FAILS_WITH(s.ClaimName("missing", "web"), kNotFound);
  // The refused claim must not leave the name behind without an owner.
  EXPECT_FALSE(s.AccountForName("web").has_value());
}

TYPED_TEST_P(CoreContract, PlanAndSuspension) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  EXPECT_SUCCEEDS(s.SetPlan(a.id, " PRO "));
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "pro");
  // An unknown plan name succeeds and sets free, so a typing mistake here takes a paid plan away
  // without an error.
  EXPECT_SUCCEEDS(s.SetPlan(a.id, "gold"));
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "free");
  EXPECT_SUCCEEDS(s.SetSuspended(a.id, true));
  EXPECT_TRUE(s.AccountByID(a.id)->suspended);
}

// Each failed login gives the same error, so the answer does not reveal whether the address
// exists.
TYPED_TEST_P(CoreContract, OwnerLogin) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "free", "owner@example.com");
  // Has neither address nor password, so the login with two empty texts below could match it by
  // mistake.
  this->NewAccount("nomail");
  // No password yet, an unknown address, and no address at all are the same refusal.
  EXPECT_FAILS_WITH(s.VerifyLogin("owner@example.com", ""), kBadLogin);
  EXPECT_FAILS_WITH(s.VerifyLogin("nobody@example.com", "whatever"), kBadLogin);
  EXPECT_FAILS_WITH(s.VerifyLogin("", ""), kBadLogin);

  // 72 bytes is the longest password bcrypt reads in full, so this one is just allowed.
  const std::string password(72, 'p');
  EXPECT_SUCCEEDS(s.SetPassword(a.id, password));
  auto got = s.VerifyLogin(" OWNER@example.com ", password);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->id, a.id);
  // This lookup returns the stored hash with the account, so the caller must keep it out of
  // anything it passes on.
  EXPECT_FALSE(got->password_hash.empty());
  EXPECT_FAILS_WITH(s.VerifyLogin("owner@example.com", "wrong"), kBadLogin);
  // bcrypt reads 72 bytes: a longer text that starts with the password is still wrong.
  EXPECT_FAILS_WITH(s.VerifyLogin("owner@example.com", password + "x"), kBadLogin);

  // Passwords bcrypt would cut are refused when set, and the old password stays.
  EXPECT_FAILS_WITH(s.SetPassword(a.id, password + "x"), base::kBcryptPasswordTooLong);
  // The length of 7 is needed because a plain C string would end at the NUL and become "abc".
  EXPECT_FAILS_WITH(s.SetPassword(a.id, std::string("abc\0def", 7)), base::kBcryptPasswordHasNUL);
  EXPECT_SUCCEEDS(s.VerifyLogin("owner@example.com", password));
  // Suspension is the caller's business.
  EXPECT_SUCCEEDS(s.SetSuspended(a.id, true));
  EXPECT_SUCCEEDS(s.VerifyLogin("owner@example.com", password));
}

// Once a tunnels subscription exists, it decides which plan the account shows, whatever plan is
// stored.
TYPED_TEST_P(CoreContract, EffectivePlanFollowsTheSubscription) {
  Store& s = this->store();
  auto billing = this->template Need<platform::billing::Repository>();
  ASSERT_NE(billing, nullptr);
  const Account a = this->NewAccount("acme", "pro");
  const base::Time grace = this->Now() + std::chrono::hours(1);
  EXPECT_SUCCEEDS(billing->ReconcileBillingSubscription(
      base::Context(), platform::billing::Subscription{.account_id = a.id,
                                                       .provider = "stripe",
                                                       .product = "tunnels",
                                                       .plan = "pro",
                                                       .status = "past_due",
                                                       .grace_until = grace}));
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "pro");
  // 59 minutes and then one more reach the grace end exactly: pro before it, free at it.
  this->Advance(std::chrono::minutes(59));
  EXPECT_EQ(s.AccountBySlug("acme")->plan_name, "pro");
  this->Advance(std::chrono::minutes(1));  // exactly at the end of the grace period
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "free");
  // The stored plan no longer shows while the subscription decides.
  EXPECT_SUCCEEDS(s.SetPlan(a.id, "pro"));
  // SetPlan succeeded, but the past-due subscription whose grace is over still decides.
  EXPECT_EQ(s.AccountByID(a.id)->plan_name, "free");

  // The name quota is the effective plan's: 3 for free, although the stored plan is pro.
  this->Claim(a, {"a1", "a2", "a3"});
  EXPECT_FAILS_WITH(s.ClaimName(a.id, "a4"), kTunnelLimit);
  EXPECT_EQ(s.AccountForName("a1")->plan_name, "free");
}

// A free workspace may hold three names, and a name has one holder at a time.
TYPED_TEST_P(CoreContract, ClaimNameQuotaAndOwnership) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  this->Claim(a, {"web", "api", "docs"});
  EXPECT_FAILS_WITH(s.ClaimName(a.id, "blog"), kTunnelLimit);
  // Holding a name again is free, whatever its spelling.
  EXPECT_SUCCEEDS(s.ClaimName(a.id, "api"));
  EXPECT_SUCCEEDS(s.ClaimName(a.id, "  Web "));
  // The list is sorted by name and not by time of claim, and claiming twice added no entries.
  EXPECT_EQ(s.NamesForAccount(a.id), (std::vector<std::string>{"api", "docs", "web"}));

  EXPECT_FAILS_WITH(s.ClaimName(b.id, "WEB"), kNameTaken);
  EXPECT_EQ(s.AccountForName(" WEB ")->id, a.id);
  EXPECT_FALSE(s.AccountForName("blog").has_value());
  // Releasing is silent and only the holder's release counts.
  EXPECT_SUCCEEDS(s.ReleaseName(b.id, "web"));
  EXPECT_SUCCEEDS(s.ReleaseName(a.id, "nothing"));
  // The release by b reported success but did nothing, so a caller cannot tell from the result
  // whether a name was freed.
  EXPECT_EQ(s.AccountForName("web")->id, a.id);
  EXPECT_SUCCEEDS(s.ReleaseName(a.id, " Web"));
  EXPECT_FALSE(s.AccountForName("web").has_value());
  EXPECT_SUCCEEDS(s.ClaimName(b.id, "web"));
  EXPECT_SUCCEEDS(s.ClaimName(a.id, "blog"));  // a is below its limit again
  EXPECT_EQ(s.NamesForAccount(a.id), (std::vector<std::string>{"api", "blog", "docs"}));
  EXPECT_EQ(s.NamesForAccount(b.id), (std::vector<std::string>{"web"}));
  EXPECT_TRUE(s.NamesForAccount("missing").empty());
}

// The first successful claim sets the activation time. Later claims do not move it, and giving up
// all names does not clear it.
TYPED_TEST_P(CoreContract, FirstClaimActivates) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  this->Claim(a, {"web"});
  this->Advance(std::chrono::seconds(5));
  // A refused claim is no activation, so b's time is still unset after it.
  EXPECT_FAILS_WITH(s.ClaimName(b.id, "web"), kNameTaken);
  EXPECT_TRUE(s.AccountByID(b.id)->activated_at.IsZero());
  const base::Time activated = this->Now();
  this->Claim(b, {"api"});
  this->Advance(std::chrono::seconds(5));
  this->Claim(b, {"docs"});
  EXPECT_SUCCEEDS(s.ReleaseName(b.id, "api"));
  EXPECT_SUCCEEDS(s.ReleaseName(b.id, "docs"));
  // The claim of docs came five seconds later and both names are gone by now, yet the time is that
  // of the first claim.
  EXPECT_EQ(s.AccountByID(b.id)->activated_at, activated);
  EXPECT_FALSE(s.AccountByID(a.id)->activated_at.IsZero());
}

// Issues two keys and uses one, to show what the raw key reveals and which record a login touches.
TYPED_TEST_P(CoreContract, IssueAndAuthenticateKeys) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  auto first = s.IssueKey(a.id, "  ci  ", "admin", {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Seven characters of "zolmer_" and 43 more make 50; the prefix takes the first 14, so it shows
  // seven characters of the key proper.
  EXPECT_EQ(first->raw.size(), 50u);
  EXPECT_EQ(first->raw.substr(0, 7), "zolmer_");
  EXPECT_EQ(first->key.prefix, first->raw.substr(0, 14));
  // The record holds the hash of the raw key, and the raw text is returned beside it for the
  // caller to keep.
  EXPECT_EQ(first->key.hash, HashKey(first->raw));
  EXPECT_EQ(first->key.label, "ci");
  // A scope the store does not know becomes publish and raises no error.
  EXPECT_EQ(first->key.scope, "publish");
  EXPECT_EQ(first->key.account_id, a.id);
  EXPECT_EQ(first->key.created_at, this->Now());
  EXPECT_TRUE(first->key.last_used_at.IsZero());
  EXPECT_TRUE(first->key.expires_at.IsZero());
  EXPECT_TRUE(first->key.service_account_id.empty() && first->key.scopes.empty());

  // The pauses give the keys different creation times for the ordering check and make the time of
  // use differ from both.
  this->Advance(std::chrono::seconds(1));
  auto second = s.IssueKey(a.id, "agent", "agent", {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->key.scope, "agent");
  this->Advance(std::chrono::seconds(1));

  auto auth = s.AccountByKey(first->raw);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_EQ(auth->account.id, a.id);
  EXPECT_EQ(auth->key.id, first->key.id);
  // The record returned by a login already contains the use that is just happening.
  EXPECT_EQ(auth->key.last_used_at, this->Now());
  auto keys = s.KeysForAccount(a.id);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, first->key.id);  // oldest first
  EXPECT_EQ(keys[1].id, second->key.id);
  EXPECT_EQ(keys[0].last_used_at, this->Now());
  EXPECT_TRUE(keys[1].last_used_at.IsZero());
  // The record handed out earlier is the caller's own and does not move.
  EXPECT_TRUE(first->key.last_used_at.IsZero());
  EXPECT_TRUE(s.KeysForAccount("missing").empty());
}

// A refused key must leave no trace of use, whatever the reason for refusing it.
TYPED_TEST_P(CoreContract, KeyRefusalsLeaveLastUsedUntouched) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account doomed = this->NewAccount("doomed");
  auto expiring = s.IssueKey(a.id, "short", "publish", this->Now() + std::chrono::minutes(1));
  auto orphan = s.IssueKey(doomed.id, "gone", "publish", {});
  ASSERT_TRUE(expiring && orphan);

  EXPECT_FAILS_WITH(s.AccountByKey("zolmer_not-a-key"), kInvalidAPIKey);
  EXPECT_FAILS_WITH(s.AccountByKey(""), kInvalidAPIKey);
  // Someone who can read stored hashes must not be able to log in with one, so the input is hashed
  // before it is compared.
  EXPECT_FAILS_WITH(s.AccountByKey(expiring->key.hash), kInvalidAPIKey);  // the digest is no key

  this->Advance(std::chrono::minutes(1));  // exactly at the expiry: still valid
  // A key is still good at its expiry and ends one microsecond later, unlike a grace period, which
  // is over at its end.
  const base::Time used = this->Now();
  EXPECT_SUCCEEDS(s.AccountByKey(expiring->raw));
  this->Advance(std::chrono::microseconds(1));
  EXPECT_FAILS_WITH(s.AccountByKey(expiring->raw), kInvalidAPIKey);
  // The time of the last successful use remains; the failed attempt a microsecond later did not
  // move it.
  EXPECT_EQ(s.KeysForAccount(a.id).at(0).last_used_at, used);

  // The expired key is still listed; the orphan's workspace goes and takes the key with it.
  EXPECT_SUCCEEDS(s.DeleteAccount(doomed.id));
  EXPECT_FAILS_WITH(s.AccountByKey(orphan->raw), kInvalidAPIKey);
}

// Revoking needs the workspace as well as the key id. Another workspace's key gives the same error
// as a missing one, and the key goes on working.
TYPED_TEST_P(CoreContract, RevokeKeyOnlyForItsWorkspace) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  auto k = s.IssueKey(a.id, "ci", "publish", {});
  ASSERT_TRUE(k.has_value());
  EXPECT_FAILS_WITH(s.RevokeKey(b.id, k->key.id), kNotFound);
  EXPECT_SUCCEEDS(s.AccountByKey(k->raw));
  EXPECT_FAILS_WITH(s.RevokeKey(a.id, "missing"), kNotFound);
  EXPECT_SUCCEEDS(s.RevokeKey(a.id, k->key.id));
  EXPECT_FAILS_WITH(s.AccountByKey(k->raw), kInvalidAPIKey);
  // Revoking twice is an error, unlike releasing a name, which succeeds even if there is nothing
  // to release.
  EXPECT_FAILS_WITH(s.RevokeKey(a.id, k->key.id), kNotFound);
  EXPECT_TRUE(s.KeysForAccount(a.id).empty());
}

TYPED_TEST_P(CoreContract, UsageCounters) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", 100));
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", 100));
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", -50));
  // 100 + 100 - 50 = 150: calls add up, and a negative amount corrects the counter downwards.
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 150);
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-04"), 0);
  EXPECT_EQ(s.UsageForMonth("missing", "2025-03"), 0);
  // Stores may differ here: one counts for an id it has never seen, another refuses and then has
  // to leave the counter at 0.
  if (this->traits().usage_for_unknown_accounts) {
    // The account is not checked.
    EXPECT_SUCCEEDS(s.AddUsage("missing", "2025-03", 7));
    EXPECT_EQ(s.UsageForMonth("missing", "2025-03"), 7);
  } else {
    EXPECT_FALSE(s.AddUsage("missing", "2025-03", 7).has_value());
    EXPECT_EQ(s.UsageForMonth("missing", "2025-03"), 0);
  }
}

// A kind of record added to the store later belongs in this test twice: once in the setup and once
// after the deletion.
TYPED_TEST_P(CoreContract, DeleteAccountLeavesNothingReadable) {
  Store& s = this->store();
  auto automation = this->template Need<AutomationStore>();
  auto billing = this->template Need<platform::billing::Repository>();
  auto overrides = this->template Need<platform::entitlements::OverrideRepository>();
  auto ledger = this->template Need<UsageRecorder>();
  auto relay = this->template Need<RelayConfigurationRepository>();
  // Stops before anything is created if an interface is absent, as each pointer is used further
  // down.
  ASSERT_TRUE(automation && billing && overrides && ledger && relay);

  const Account a = this->NewAccount("acme", "pro", "owner@example.com");
  // A second workspace with records of its own shows that the deletion removes no more than it
  // should.
  const Account keep = this->NewAccount("keeper", "pro", "keeper@example.com");
  auto key = s.IssueKey(a.id, "ci", "agent", {});
  ASSERT_TRUE(key.has_value());
  this->Claim(a, {"web", "api"});
  this->Claim(keep, {"kept"});
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "web", "set X-A 1", ""));
  EXPECT_SUCCEEDS(s.SetRouteHeaders(keep.id, "kept", "set X-B 1", ""));
  auto domain = s.AddDomain(a.id, "app.example.com", "web");
  ASSERT_TRUE(domain.has_value()) << domain.error().message();
  auto member = s.AddMember(a.id, "member@example.com", "admin");
  ASSERT_TRUE(member.has_value());
  EXPECT_SUCCEEDS(s.PutSession(Session{
      .token = "sess-a", .account_id = a.id, .expires_at = this->Now() + std::chrono::hours(1)}));
  EXPECT_SUCCEEDS(s.PutSession(Session{.token = "sess-keep",
                                       .account_id = keep.id,
                                       .expires_at = this->Now() + std::chrono::hours(1)}));
  EXPECT_SUCCEEDS(s.AddUsage(a.id, "2025-03", 10));
  auto sa = automation->CreateServiceAccount(a.id, "deployer");
  ASSERT_TRUE(sa.has_value());
  auto token = automation->IssueServiceToken(a.id, sa->id, "deploy", {"api:read"}, {}, {});
  ASSERT_TRUE(token.has_value());
  EXPECT_SUCCEEDS(billing->ReconcileBillingSubscription(
      base::Context(),
      platform::billing::Subscription{
          .account_id = a.id, .product = "tunnels", .plan = "pro", .status = "active"}));
  EXPECT_SUCCEEDS(overrides->PutEntitlementOverride(
      base::Context(), platform::entitlements::Override{.account_id = a.id,
                                                        .product = "tunnels",
                                                        .name = "tunnels.active",
                                                        .kind = "quota",
                                                        .int_value = 9,
                                                        .reason = "trial"}));
  EXPECT_SUCCEEDS(ledger->RecordUsage(UsageRecord{.source_id = "src-1",
                                                  .account_id = a.id,
                                                  .product = "tunnels",
                                                  .metric = "bytes",
                                                  .quantity = 5,
                                                  .occurred_at = this->Now()}));
  s.AddAudit(a.id, "owner", "key.create", "k", "", "");

  EXPECT_SUCCEEDS(s.DeleteAccount(a.id));
  EXPECT_FAILS_WITH(s.DeleteAccount(a.id), kNotFound);
  EXPECT_FAILS_WITH(s.AccountByID(a.id), kNotFound);
  EXPECT_FAILS_WITH(s.AccountBySlug("acme"), kNotFound);
  EXPECT_FAILS_WITH(s.AccountByEmail("owner@example.com"), kNotFound);
  EXPECT_FAILS_WITH(s.AccountByKey(key->raw), kInvalidAPIKey);
  // Service tokens are checked by the same AccountByKey as normal keys, so they have to disappear
  // with the workspace too.
  EXPECT_FAILS_WITH(s.AccountByKey(token->raw), kInvalidAPIKey);
  EXPECT_TRUE(s.KeysForAccount(a.id).empty());
  EXPECT_TRUE(s.NamesForAccount(a.id).empty());
  EXPECT_FALSE(s.AccountForName("web").has_value());
  EXPECT_FALSE(s.RoutePolicyByName("web").has_value());
  EXPECT_TRUE(s.RoutePoliciesForAccount(a.id).empty());
  EXPECT_FALSE(s.DomainByHost("app.example.com").has_value());
  EXPECT_TRUE(s.DomainsForAccount(a.id).empty());
  EXPECT_TRUE(s.VerifiedDomainHosts().empty());
  EXPECT_TRUE(s.MembersForAccount(a.id).empty());
  // An open invitation must not let someone join a workspace that no longer exists.
  EXPECT_FAILS_WITH(s.MemberByInviteToken(member->invite_token), kNotFound);
  EXPECT_FALSE(s.GetSession("sess-a").has_value());
  EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), 0);
  EXPECT_TRUE(s.AuditForAccount(a.id, 10, 0).empty());
  EXPECT_TRUE(automation->ServiceAccountsForAccount(a.id).empty());
  EXPECT_FAILS_WITH(billing->BillingSubscription(base::Context(), a.id, "tunnels"),
                    platform::billing::kSubscriptionNotFound);
  auto left = overrides->EntitlementOverrides(base::Context(), a.id, "tunnels", this->Now());
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  if (this->traits().usage_for_unknown_accounts) {
    // Reconciling adds up the ledger again, so 0 shows that the usage records are gone as well as
    // the counter.
    EXPECT_EQ(ledger->ReconcileUsage(a.id, "tunnels", "bytes", "2025-03").value_or(-1), 0);
  } else {
    // No counter can be kept for a workspace that is gone.
    EXPECT_FAILS_WITH(ledger->ReconcileUsage(a.id, "tunnels", "bytes", "2025-03"), kNotFound);
  }
  EXPECT_FAILS_WITH(relay->RelayAccountGate(a.id, "2025-03"), kNotFound);

  // Slug, e-mail and names are free again; the member's address too.
  const Account again = this->NewAccount("acme", "free", "owner@example.com");
  // The new workspace gets a fresh id, so anything still filed under the old id cannot become its
  // property.
  EXPECT_NE(again.id, a.id);
  this->Claim(again, {"web"});
  EXPECT_SUCCEEDS(s.AddMember(again.id, "member@example.com", "member"));
  // Header rules are looked up by name, so rules left over from the old web would now apply to the
  // new owner.
  EXPECT_FALSE(s.RoutePolicyByName("web").has_value());

  // The other workspace is untouched.
  EXPECT_EQ(s.AccountForName("kept")->id, keep.id);
  EXPECT_TRUE(s.RoutePolicyByName("kept").has_value());
  EXPECT_TRUE(s.GetSession("sess-keep").has_value());
}

// A test defined above but absent from this list is reported by GoogleTest as an error.
REGISTER_TYPED_TEST_SUITE_P(CoreContract, CreateAccountNormalisesAndRefuses,
                            LookupsNormaliseAndHandOutCopies, PaymentCustomerLookupIsOldestFirst,
                            UnknownAccountIsNotFound, PlanAndSuspension, OwnerLogin,
                            EffectivePlanFollowsTheSubscription, ClaimNameQuotaAndOwnership,
                            FirstClaimActivates, IssueAndAuthenticateKeys,
                            KeyRefusalsLeaveLastUsedUntouched, RevokeKeyOnlyForItsWorkspace,
                            UsageCounters, DeleteAccountLeavesNothingReadable);

}  // namespace zolmer::account::contract
