/*
 * Typed test bodies for the settings attached to a public name and for the audit trail. Policies
 * and domains are written through the store, then read twice: as the workspace sees them, and
 * through the narrower repository the relay uses, where they count only while the workspace holds
 * the name. Claim and ReleaseName move names between workspaces to drive the two views apart. The
 * audit tests append events, read them back newest first, and reverse them for
 * VerifyAuditChainFrom, which walks from the oldest event and its anchor.
 */
#pragma once

// Route policies, custom domains and the audit log, with the relay's reads of them.

#include "account/audit.h"
#include "account/contract/fixture.h"
#include "base/bcrypt.h"

namespace zolmer::account::contract {

// The helpers flatten the relay's two-layered answer: a failed call is recorded as a test failure,
// while a successful call with nothing to apply comes back as nullopt.
template <typename Factory>
class PolicyContract : public StoreContract<Factory> {
 protected:
  std::optional<RoutePolicy> RelayPolicy(std::string_view name) {
    // The template keyword is required because Need belongs to a dependent base; without it the
    // angle bracket would be parsed as a comparison.
    auto relay = this->template Need<RelayConfigurationRepository>();
    if (relay == nullptr) return std::nullopt;
    auto got = relay->RelayRoutePolicy(name);
    // The message is streamed only when the check fails, so error() is not called on a result that
    // holds a value. The helper carries on after a failure, and value_or then turns the error into
    // nullopt.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
  // Works like RelayPolicy, for a host instead of a name.
  std::optional<Domain> RelayDomain(std::string_view host) {
    auto relay = this->template Need<RelayConfigurationRepository>();
    if (relay == nullptr) return std::nullopt;
    auto got = relay->RelayDomain(host);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
};

TYPED_TEST_SUITE_P(PolicyContract);

// SetRoutePolicy covers basic auth, address lists and the rate limit; headers, webhook and sign-on
// have their own setters. Each must change its own part and carry the others over, which is why
// the other three are set first.
TYPED_TEST_P(PolicyContract, SetRoutePolicyBuildsOnTheCurrentPolicy) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  this->Claim(a, {"web"});
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "web", "  set X-A 1 ", " del Server "));
  // The provider is trimmed but the secret is kept byte for byte, spaces included, because a
  // changed secret would no longer match the sender's.
  EXPECT_SUCCEEDS(s.SetRouteWebhook(a.id, "web", " github ", " s3cret "));
  const OIDCConfig oidc{.provider = "google", .client_id = "id", .client_secret = "sec"};
  EXPECT_SUCCEEDS(s.SetRouteOIDC(a.id, "web", oidc));

  auto p = s.SetRoutePolicy(a.id, " Web ", " bob ", "hunter2", {" 10.0.0.1 ", "bad", "10.1.2.3/24"},
                            {"2001:db8::1"}, -5);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->name, "web");
  EXPECT_EQ(p->basic_user, "bob");
  EXPECT_TRUE(base::BcryptCompare(p->basic_hash, "hunter2").has_value());
  EXPECT_EQ(p->ip_allow, (std::vector<std::string>{"10.0.0.1/32", "10.1.2.3/24"}));
  EXPECT_EQ(p->ip_deny, (std::vector<std::string>{"2001:db8::1/128"}));
  EXPECT_EQ(p->rate_limit_rpm, 0);
  EXPECT_EQ(p->req_headers, "set X-A 1");
  EXPECT_EQ(p->resp_headers, "del Server");
  EXPECT_EQ(p->webhook_provider, "github");
  EXPECT_EQ(p->webhook_secret, " s3cret ");
  EXPECT_EQ(p->oidc, oidc);
  EXPECT_EQ(s.RoutePolicyByName("  WEB"), *p);

  // The user alone keeps the hash; neither user nor password turns basic auth off and keeps
  // the rest.
  auto same = s.SetRoutePolicy(a.id, "web", "bob", "", {}, {}, 60);
  ASSERT_TRUE(same.has_value());
  // bcrypt salts each hash, so equal strings prove that the old hash was carried over and not
  // computed anew.
  EXPECT_EQ(same->basic_hash, p->basic_hash);
  EXPECT_EQ(same->rate_limit_rpm, 60);
  // The address lists are replaced, not merged: passing empty ones clears the earlier entries.
  EXPECT_TRUE(same->ip_allow.empty());
  auto off = s.SetRoutePolicy(a.id, "web", "", "", {}, {}, 0);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->basic_hash.empty());
  EXPECT_EQ(off->webhook_provider, "github");
  EXPECT_EQ(off->req_headers, "set X-A 1");
  EXPECT_EQ(off->oidc, oidc);
  // A user without any earlier hash has no basic auth.
  auto fresh = s.SetRoutePolicy(a.id, "other", "alice", "", {}, {}, 0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->basic_hash.empty());
  // SetRoutePolicy stores even a policy that configures nothing.
  EXPECT_TRUE(s.RoutePolicyByName("other").has_value());

  EXPECT_FAILS_WITH(s.SetRoutePolicy(a.id, "web", "bob", std::string(73, 'x'), {}, {}, 0),
                    base::kBcryptPasswordTooLong);
  // The 73-byte password was refused before anything was written, so the policy still equals the
  // result of the last successful call.
  EXPECT_EQ(s.RoutePolicyByName("web"), *off);
  EXPECT_FAILS_WITH(s.SetRoutePolicy("missing", "web", "", "", {}, {}, 0), kNotFound);
  EXPECT_FAILS_WITH(s.SetRouteHeaders("missing", "web", "x", ""), kNotFound);
}

// The single-purpose setters remove a policy once nothing in it has any effect, unlike
// SetRoutePolicy, which stores even an empty one.
TYPED_TEST_P(PolicyContract, SettersDropAPolicyThatConfiguresNothing) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  this->Claim(a, {"web", "api", "hook"});
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "web", "set X-A 1", ""));
  ASSERT_TRUE(s.RoutePolicyByName("web").has_value());
  // Both values are whitespace and trim to nothing. Headers were the only setting on "web", so the
  // whole policy goes.
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "web", "  ", "\n"));
  EXPECT_FALSE(s.RoutePolicyByName("web").has_value());

  // "api" also has an allow list, so clearing its headers must leave the policy in place. Dropping
  // it here would open the route to every address.
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "api", "", "", {"10.0.0.0/8"}, {}, 0).has_value());
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "api", "set X-A 1", ""));
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "api", "", ""));
  auto kept = s.RoutePolicyByName("api");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ip_allow, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(kept->req_headers.empty());

  // A secret without a provider protects nothing and is not kept.
  EXPECT_SUCCEEDS(s.SetRouteWebhook(a.id, "hook", "   ", "secret"));
  EXPECT_FALSE(s.RoutePolicyByName("hook").has_value());
  // Sign-on counts only when complete.
  EXPECT_SUCCEEDS(
      s.SetRouteOIDC(a.id, "hook", OIDCConfig{.provider = "google", .client_id = "id"}));
  EXPECT_FALSE(s.RoutePolicyByName("hook").has_value());

  // The name is normalised for clearing as well, so " API " removes the policy of "api".
  EXPECT_SUCCEEDS(s.ClearRoutePolicy(a.id, " API "));
  EXPECT_FALSE(s.RoutePolicyByName("api").has_value());
  EXPECT_SUCCEEDS(s.ClearRoutePolicy(a.id, "api"));  // nothing left: still no error
  EXPECT_TRUE(s.RoutePoliciesForAccount(a.id).empty());
}

// A policy can be changed only by the workspace it belongs to. Others get kNotFound from the
// setters, the same answer as for an unknown workspace.
TYPED_TEST_P(PolicyContract, OnlyTheOwnerChangesAPolicy) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  this->Claim(a, {"web", "api"});
  this->Claim(b, {"zeta"});
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "web", "", "", {"10.0.0.0/8"}, {}, 5).has_value());
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "api", "", "", {}, {"192.0.2.0/24"}, 0).has_value());
  ASSERT_TRUE(s.SetRoutePolicy(b.id, "zeta", "", "", {}, {}, 9).has_value());
  // Kept as a whole optional, so the comparison after the foreign calls covers every field as well
  // as the policy's existence.
  const auto before = s.RoutePolicyByName("web");

  EXPECT_FAILS_WITH(s.SetRoutePolicy(b.id, "web", "", "", {}, {}, 0), kNotFound);
  EXPECT_FAILS_WITH(s.SetRouteHeaders(b.id, "web", "set X 1", ""), kNotFound);
  EXPECT_FAILS_WITH(s.SetRouteWebhook(b.id, "web", "github", "s"), kNotFound);
  EXPECT_FAILS_WITH(s.SetRouteOIDC(b.id, "web", OIDCConfig{}), kNotFound);
  // Clearing reports success even for a foreign policy but must not touch it; the comparison below
  // is what proves that.
  EXPECT_SUCCEEDS(s.ClearRoutePolicy(b.id, "web"));
  EXPECT_EQ(s.RoutePolicyByName("web"), before);

  auto mine = s.RoutePoliciesForAccount(a.id);
  ASSERT_EQ(mine.size(), 2u);
  // The listing is sorted by name: "web" was set first, yet "api" leads.
  EXPECT_EQ(mine[0].name, "api");
  EXPECT_EQ(mine[1].name, "web");
  ASSERT_EQ(s.RoutePoliciesForAccount(b.id).size(), 1u);
  // A copy keeps its lists whatever the store does next.
  EXPECT_SUCCEEDS(s.ClearRoutePolicy(a.id, "web"));
  EXPECT_EQ(mine[1].ip_allow, (std::vector<std::string>{"10.0.0.0/8"}));
}

// A name can be released and claimed by someone else, so a policy has to be tied to its workspace
// as well as to the name. The relay must ignore it while the name is unheld, and it must be
// deleted once another workspace claims the name.
TYPED_TEST_P(PolicyContract, APolicyNeverFollowsANameToItsNextHolder) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  this->Claim(a, {"web"});
  // Several kinds of settings are stored, so that any one of them leaking to the next holder is
  // noticed below.
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "web", "alice", "a-password", {"10.0.0.0/8"}, {}, 0));
  EXPECT_SUCCEEDS(s.SetRouteHeaders(a.id, "web", "set X-Owner acme", ""));
  EXPECT_SUCCEEDS(s.SetRouteWebhook(a.id, "web", "github", "acme-secret"));
  ASSERT_TRUE(this->RelayPolicy(" WEB ").has_value());

  // Released: the relay no longer applies it, but the owner still sees it.
  EXPECT_SUCCEEDS(s.ReleaseName(a.id, "web"));
  EXPECT_FALSE(this->RelayPolicy("web").has_value());
  EXPECT_EQ(s.RoutePoliciesForAccount(a.id).size(), 1u);
  // Re-claimed by its owner: in force again.
  this->Claim(a, {"web"});
  EXPECT_TRUE(this->RelayPolicy("web").has_value());
  EXPECT_SUCCEEDS(s.ReleaseName(a.id, "web"));

  // Claimed by another workspace: the old policy is gone and the new holder starts clean.
  this->Claim(b, {"web"});
  EXPECT_FALSE(this->RelayPolicy("web").has_value());
  EXPECT_FALSE(s.RoutePolicyByName("web").has_value());
  EXPECT_TRUE(s.RoutePoliciesForAccount(a.id).empty());
  // A single-purpose setter builds on whatever policy exists. Had acme's policy merely been
  // hidden, this call would bring its password, addresses and headers back into force under bravo.
  EXPECT_SUCCEEDS(s.SetRouteOIDC(
      b.id, "web", OIDCConfig{.provider = "google", .client_id = "b", .client_secret = "b"}));
  auto mine = this->RelayPolicy("web");
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->basic_hash.empty());
  EXPECT_TRUE(mine->ip_allow.empty());
  EXPECT_TRUE(mine->req_headers.empty());
  EXPECT_TRUE(mine->webhook_secret.empty());
  EXPECT_EQ(mine->oidc.client_id, "b");
}

TYPED_TEST_P(PolicyContract, APolicyOnSomeoneElsesNameNeverApplies) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  this->Claim(b, {"web"});
  // The store leaves the holder check to its callers; a policy written without it must neither
  // reach the relay nor lock the holder out.
  ASSERT_TRUE(s.SetRoutePolicy(a.id, "web", "", "", {"10.0.0.0/8"}, {}, 0).has_value());
  EXPECT_FALSE(this->RelayPolicy("web").has_value());
  // bravo holds the name, so its write replaces acme's stray policy instead of being refused with
  // kNotFound. The outcome starts clean, without acme's allow list.
  auto own = s.SetRoutePolicy(b.id, "web", "", "", {}, {"192.0.2.0/24"}, 0);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_TRUE(own->ip_allow.empty());
  auto applied = this->RelayPolicy("web");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->ip_deny, (std::vector<std::string>{"192.0.2.0/24"}));
  // The replaced policy also disappears from acme's own listing, since a name has one policy at a
  // time.
  EXPECT_TRUE(s.RoutePoliciesForAccount(a.id).empty());
}

// Takes domains through their life: refused, pending, verified, back to pending, and deleted. The
// host is unique across workspaces, while changes are limited to the workspace that added it.
TYPED_TEST_P(PolicyContract, CustomDomains) {
  Store& s = this->store();
  const Account free = this->NewAccount("freebie");
  const Account a = this->NewAccount("acme", "pro");
  const Account b = this->NewAccount("bravo", "pro");
  this->Claim(free, {"f"});
  this->Claim(a, {"web", "api"});
  this->Claim(b, {"shop"});

  // Custom domains depend on the plan: this account is refused although it holds the route, and
  // the two "pro" accounts below are not.
  EXPECT_FAILS_WITH(s.AddDomain(free.id, "free.example.com", "f"), kPlanFeature);
  // The route has to be a name this workspace holds, and "shop" belongs to bravo.
  EXPECT_FAILS_WITH(s.AddDomain(a.id, "app.example.com", "shop"), kNotFound);
  EXPECT_FAILS_WITH(s.AddDomain(a.id, "localhost", "web"), kInvalidDomain);
  EXPECT_FAILS_WITH(s.AddDomain("missing", "app.example.com", "web"), kNotFound);

  auto d1 = s.AddDomain(a.id, "  App.Example.COM ", " WEB ");
  ASSERT_TRUE(d1.has_value()) << d1.error().message();
  EXPECT_EQ(d1->host, "app.example.com");
  EXPECT_EQ(d1->route, "web");
  EXPECT_EQ(d1->status, "pending");
  EXPECT_EQ(d1->account_id, a.id);
  EXPECT_EQ(d1->created_at, this->Now());
  EXPECT_TRUE(d1->verified_at.IsZero());
  // A host is reserved as soon as it is pending, against other workspaces and against a second
  // entry by its own, whatever the letter case.
  EXPECT_FAILS_WITH(s.AddDomain(b.id, "app.example.com", "shop"), kDomainTaken);
  EXPECT_FAILS_WITH(s.AddDomain(a.id, "APP.example.com", "api"), kDomainTaken);
  // The step gives d2 a later creation time than d1, so that newest first is well defined.
  this->Advance(std::chrono::seconds(1));
  auto d2 = s.AddDomain(a.id, "api.example.com", "api");
  auto d3 = s.AddDomain(b.id, "b.example.org", "shop");
  ASSERT_TRUE(d2 && d3);

  auto listed = s.DomainsForAccount(a.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, d2->id);  // newest first
  EXPECT_EQ(listed[1].id, d1->id);
  EXPECT_EQ(s.DomainByHost(" APP.example.com")->id, d1->id);  // pending is found too
  EXPECT_FALSE(s.DomainByHost("nope.example.com").has_value());
  // Three domains exist by now, but all are pending, and this list takes verified ones only.
  EXPECT_TRUE(s.VerifiedDomainHosts().empty());

  this->Advance(std::chrono::seconds(1));
  // Verified in the order api, b, app across two workspaces. The list expected below is
  // alphabetical, so it cannot simply be following the order of verification.
  EXPECT_SUCCEEDS(s.SetDomainStatus(a.id, d2->id, "verified"));
  EXPECT_SUCCEEDS(s.SetDomainStatus(b.id, d3->id, "verified"));
  EXPECT_SUCCEEDS(s.SetDomainStatus(a.id, d1->id, "verified"));
  EXPECT_EQ(s.DomainByHost("app.example.com")->verified_at, this->Now());
  EXPECT_TRUE(s.DomainByHost("app.example.com")->Verified());
  EXPECT_EQ(s.VerifiedDomainHosts(),
            (std::vector<std::string>{"api.example.com", "app.example.com", "b.example.org"}));
  // Leaving the verified state clears verified_at, so an old proof does not linger on a pending
  // domain.
  EXPECT_SUCCEEDS(s.SetDomainStatus(a.id, d1->id, "pending"));
  EXPECT_TRUE(s.DomainByHost("app.example.com")->verified_at.IsZero());
  EXPECT_FAILS_WITH(s.SetDomainStatus(b.id, d1->id, "verified"), kNotFound);
  EXPECT_FAILS_WITH(s.SetDomainStatus(a.id, "missing", "verified"), kNotFound);

  // The id alone is not enough to delete; it must come with its own workspace. Once deleted, the
  // same id gives kNotFound to its former owner too.
  EXPECT_FAILS_WITH(s.DeleteDomain(b.id, d1->id), kNotFound);
  EXPECT_SUCCEEDS(s.DeleteDomain(a.id, d1->id));
  EXPECT_FAILS_WITH(s.DeleteDomain(a.id, d1->id), kNotFound);
  EXPECT_FALSE(s.DomainByHost("app.example.com").has_value());
  // The host is free again, for any workspace.
  EXPECT_SUCCEEDS(s.AddDomain(b.id, "app.example.com", "shop"));
}

// A pending domain that nobody proved for a week stops holding its host against another
// workspace; a verified one, or one pending for less, keeps it, and so does the workspace's own.
TYPED_TEST_P(PolicyContract, AStalePendingDomainFreesItsHost) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "pro");
  const Account b = this->NewAccount("bravo", "pro");
  this->Claim(a, {"web", "api"});
  this->Claim(b, {"shop"});
  // Both hosts are added at the same moment and only the second is verified, so their different
  // fates below come from the status and not from age.
  auto squat = s.AddDomain(a.id, "app.example.com", "web");
  auto proven = s.AddDomain(a.id, "www.example.com", "web");
  ASSERT_TRUE(squat && proven);
  EXPECT_SUCCEEDS(s.SetDomainStatus(a.id, proven->id, "verified"));

  this->Advance(std::chrono::hours(24 * 7));
  // Exactly seven days old still blocks.
  EXPECT_FAILS_WITH(s.AddDomain(b.id, "app.example.com", "shop"), kDomainTaken);
  // One second past seven days is enough: the limit has to be exceeded, not just reached.
  this->Advance(std::chrono::seconds(1));
  // These two refusals must be checked before the takeover below, which removes acme's pending
  // entry.
  EXPECT_FAILS_WITH(s.AddDomain(a.id, "app.example.com", "api"), kDomainTaken);
  EXPECT_FAILS_WITH(s.AddDomain(b.id, "www.example.com", "shop"), kDomainTaken);
  auto taken = s.AddDomain(b.id, " APP.example.com", "shop");
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(taken->account_id, b.id);
  EXPECT_EQ(taken->status, "pending");
  EXPECT_EQ(s.DomainByHost("app.example.com")->id, taken->id);
  // The stale claim is gone from its old workspace.
  auto left = s.DomainsForAccount(a.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, proven->id);
  // The takeover deleted the old entry instead of handing it over, so its id no longer leads to
  // anything.
  EXPECT_FAILS_WITH(s.DeleteDomain(a.id, squat->id), kNotFound);
}

// Checks the relay's view of a verified domain while its route name changes hands. Being verified
// is not enough; the workspace must hold the name at the time of the lookup.
TYPED_TEST_P(PolicyContract, ADomainRoutesOnlyToANameItsWorkspaceHolds) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme", "pro");
  const Account b = this->NewAccount("bravo", "pro");
  this->Claim(a, {"web"});
  auto d = s.AddDomain(a.id, "app.example.com", "web");
  ASSERT_TRUE(d.has_value());
  EXPECT_SUCCEEDS(s.SetDomainStatus(a.id, d->id, "verified"));
  auto routed = this->RelayDomain(" App.Example.com ");
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->id, d->id);

  // Nothing is written to the domain here. The relay stops answering for it because the name is
  // unheld, and goes on refusing when bravo claims it, since the traffic would otherwise reach a
  // stranger's route.
  EXPECT_SUCCEEDS(s.ReleaseName(a.id, "web"));
  EXPECT_FALSE(this->RelayDomain("app.example.com").has_value());
  this->Claim(b, {"web"});
  EXPECT_FALSE(this->RelayDomain("app.example.com").has_value());
  // The workspace still sees and manages its domain.
  EXPECT_EQ(s.DomainByHost("app.example.com")->account_id, a.id);
  // The name returns to acme and the domain routes again at once, with no second verification.
  EXPECT_SUCCEEDS(s.ReleaseName(b.id, "web"));
  this->Claim(a, {"web"});
  EXPECT_TRUE(this->RelayDomain("app.example.com").has_value());
  EXPECT_FALSE(this->RelayDomain("other.example.com").has_value());
}

// Each event's hash covers its fields and the hash before it, so a changed or missing event breaks
// the chain. The stored form must therefore match exactly what was hashed.
TYPED_TEST_P(PolicyContract, AuditEventsFormAHashChain) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  this->clock_.Set(ContractStart() + base::Duration(789));  // inside a microsecond
  s.AddAudit(a.id, "owner@example.com", "key.create", "key-1", "203.0.113.7", "label=ci");
  // 789 and 999 nanoseconds lie in the same microsecond, so both events get the time
  // ContractStart() and only their order tells them apart.
  this->clock_.Set(ContractStart() + base::Duration(999));
  s.AddAudit(a.id, "owner@example.com", "key.revoke", "key-1", "", "");
  this->clock_.Set(ContractStart() + std::chrono::seconds(1));
  s.AddAudit(a.id, "ev\x1fil", "x", "y", "", "d\x1f");

  auto events = s.AuditForAccount(a.id, 10, 0);
  ASSERT_EQ(events.size(), 3u);
  // The store lists newest first, while the chain is checked from its oldest event.
  std::reverse(events.begin(), events.end());
  const AuditEvent& first = events[0];
  EXPECT_EQ(first.account_id, a.id);
  EXPECT_EQ(first.at, ContractStart());  // cut to the microsecond
  EXPECT_EQ(first.actor, "owner@example.com");
  EXPECT_EQ(first.action, "key.create");
  EXPECT_EQ(first.target, "key-1");
  EXPECT_EQ(first.ip, "203.0.113.7");
  EXPECT_EQ(first.detail, "label=ci");
  EXPECT_TRUE(first.prev_hash.empty());
  // Recomputed from the event as read back: if the store had hashed the uncut time and saved the
  // cut one, the two would differ.
  EXPECT_EQ(first.event_hash, AuditEventHash(a.id, "", first));
  // Two events of one microsecond share their time; the order stays in the numbers.
  EXPECT_EQ(events[1].at, first.at);
  EXPECT_EQ(events[1].prev_hash, first.event_hash);
  // Stores that number per workspace must give 1, 2, 3. Otherwise gaps are allowed and only a
  // rising order is required.
  if (this->traits().audit_numbers_per_account) {
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(events[1].id, 2);
    EXPECT_EQ(events[2].id, 3);
  } else {
    EXPECT_LT(first.id, events[1].id);
  }
  // The separator byte cannot move text between fields of a new event.
  EXPECT_EQ(events[2].actor, "ev il");
  EXPECT_EQ(events[2].detail, "d ");
  EXPECT_SUCCEEDS(VerifyAuditChainFrom(a.id, "", events));

  auto anchors = this->template Need<AuditChainRepository>();
  ASSERT_NE(anchors, nullptr);
  // value_or turns a failed call into "?", so an error cannot pass for the anchor of an untrimmed
  // chain.
  EXPECT_EQ(anchors->AuditChainAnchor(base::Context(), a.id).value_or("?"), "");
  EXPECT_FAILS_WITH(anchors->AuditChainAnchor(base::Context(), "missing"), kNotFound);
  // Chains are per workspace.
  EXPECT_TRUE(s.AuditForAccount(this->NewAccount("bravo").id, 10, 0).empty());
}

// Fills the log past its limit of 500 and checks that the remaining events can still be verified,
// although the start of their chain is gone.
TYPED_TEST_P(PolicyContract, AuditKeepsTheNewest500WithTheirAnchor) {
  if (!this->traits().audit_numbers_per_account) GTEST_SKIP() << "the store keeps every event";
  Store& s = this->store();
  auto anchors = this->template Need<AuditChainRepository>();
  ASSERT_NE(anchors, nullptr);
  const Account a = this->NewAccount("acme");
  s.AddAudit(a.id, "op", "thing.do", "1", "", "");
  // Saved now, because the first event will have been dropped by the time its hash is needed.
  const std::string first_hash = s.AuditForAccount(a.id, 1, 0).at(0).event_hash;
  // Events 2 to 501 bring the total to 501, one over the limit, so exactly event 1 is dropped.
  for (int i = 2; i <= 501; ++i) {
    this->Advance(std::chrono::milliseconds(1));
    s.AddAudit(a.id, "op", "thing.do", std::to_string(i), "", "");
  }
  auto all = s.AuditForAccount(a.id, 1000, 0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 501);
  EXPECT_EQ(all.back().id, 2);
  // The anchor is the hash of the last dropped event. It equals the prev_hash of the oldest one
  // kept, which ties event 2 to the lost event 1.
  auto anchor = anchors->AuditChainAnchor(base::Context(), a.id);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, first_hash);
  EXPECT_EQ(all.back().prev_hash, first_hash);
  std::reverse(all.begin(), all.end());
  EXPECT_SUCCEEDS(VerifyAuditChainFrom(a.id, *anchor, all));
  // Event 2 still names the hash of event 1, so the trimmed chain does not verify from a different
  // starting point.
  EXPECT_FALSE(VerifyAuditChainFrom(a.id, "", all).has_value());

  // Paging runs from the newest event.
  auto page = s.AuditForAccount(a.id, 31, 0);
  ASSERT_EQ(page.size(), 31u);
  EXPECT_EQ(page.front().id, 501);
  EXPECT_EQ(page.back().id, 471);
  // The third argument skips events from the newest: 495 skipped takes away 501 to 7 and leaves 6
  // to 2, five events although ten were asked for.
  auto tail = s.AuditForAccount(a.id, 10, 495);
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail.front().id, 6);
  EXPECT_EQ(tail.back().id, 2);
  // An offset past the end, or a limit or offset that makes no sense, gives an empty page; a
  // negative limit does not mean unlimited.
  EXPECT_TRUE(s.AuditForAccount(a.id, 10, 500).empty());
  EXPECT_TRUE(s.AuditForAccount(a.id, 10, -1).empty());
  EXPECT_TRUE(s.AuditForAccount(a.id, -1, 0).empty());
  EXPECT_TRUE(s.AuditForAccount(a.id, 0, 0).empty());

  // The clock stands still here, so events 501 to 1000 share one time, and both trimming and order
  // have to follow the numbers.
  for (int i = 502; i <= 1000; ++i) s.AddAudit(a.id, "op", "thing.do", std::to_string(i), "", "");
  all = s.AuditForAccount(a.id, 1000, 0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 1000);
  EXPECT_EQ(all.back().id, 501);
  std::reverse(all.begin(), all.end());
  // The anchor is read again because it moves with each dropped event: with 501 the oldest kept,
  // it now has to be the hash of event 500.
  EXPECT_SUCCEEDS(
      VerifyAuditChainFrom(a.id, anchors->AuditChainAnchor(base::Context(), a.id).value(), all));
}

// A test missing from this list is reported by GoogleTest as an error, so additions above need an
// entry here.
REGISTER_TYPED_TEST_SUITE_P(PolicyContract, SetRoutePolicyBuildsOnTheCurrentPolicy,
                            SettersDropAPolicyThatConfiguresNothing, OnlyTheOwnerChangesAPolicy,
                            APolicyNeverFollowsANameToItsNextHolder,
                            APolicyOnSomeoneElsesNameNeverApplies, CustomDomains,
                            AStalePendingDomainFreesItsHost,
                            ADomainRoutesOnlyToANameItsWorkspaceHolds, AuditEventsFormAHashChain,
                            AuditKeepsTheNewest500WithTheirAnchor);

}  // namespace zolmer::account::contract
