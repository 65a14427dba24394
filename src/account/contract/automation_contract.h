/*
 * Behaviour tests that a store must pass, written once and run for each Factory type the suite is
 * instantiated with. SetUp obtains three further interfaces beside the base fixture's Store, and
 * the token tests use both sides: they issue, rotate or disable through AutomationStore, then
 * check the effect through the Store's AccountByKey and KeysForAccount. Time comes from the
 * fixture's Now and Advance, so expiry and timestamps are tested without waiting.
 */
#pragma once

// Service accounts and their tokens, idempotency reservations and break-glass requests.

#include "account/contract/fixture.h"
#include "platform/audit/break_glass.h"

namespace zolmer::account::contract {

namespace audit = platform::audit;

// The base class depends on Factory, so inherited members need this-> to be found, and calls to
// its member templates need the template keyword as well.
template <typename Factory>
class AutomationContract : public StoreContract<Factory> {
 protected:
  void SetUp() override {
    StoreContract<Factory>::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the code below
    // would go on to request interfaces for a skipped test.
    if (this->IsSkipped()) return;
    auto_ = this->template Need<AutomationStore>();
    idem_ = this->template Need<IdempotencyStore>();
    glass_ = this->template Need<audit::BreakGlassRepository>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // these pointers without checking them.
    ASSERT_TRUE(auto_ && idem_ && glass_);
  }

  // A refusal is recorded as a test failure and an empty ServiceAccount is returned, so the
  // calling test carries on with blank fields instead of reading a missing value.
  ServiceAccount NewServiceAccount(const Account& a, std::string_view name) {
    auto sa = auto_->CreateServiceAccount(a.id, name);
    EXPECT_TRUE(sa.has_value()) << sa.error().message();
    return sa.value_or(ServiceAccount{});
  }

  std::shared_ptr<AutomationStore> auto_;
  std::shared_ptr<IdempotencyStore> idem_;
  std::shared_ptr<audit::BreakGlassRepository> glass_;
};

TYPED_TEST_SUITE_P(AutomationContract);

TYPED_TEST_P(AutomationContract, ServiceAccountNames) {
  auto& st = *this->auto_;
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  // The name is trimmed but keeps its capital. Uniqueness ignores case, so "deployer" is refused
  // next in this account, while the other account may still use it.
  const ServiceAccount first = this->NewServiceAccount(a, "  Deployer ");
  EXPECT_EQ(first.name, "Deployer");
  EXPECT_EQ(first.account_id, a.id);
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_FALSE(first.disabled);
  EXPECT_EQ(first.created_at, this->Now());
  EXPECT_FAILS_WITH(st.CreateServiceAccount(a.id, "deployer"), kNameTaken);
  this->NewServiceAccount(b, "deployer");
  // The second account gets a later creation time, which goes with the oldest-first order expected
  // of the listing below.
  this->Advance(std::chrono::seconds(1));
  // 100 characters is the longest name accepted; 101 is refused, as is a name that is empty once
  // trimmed.
  const ServiceAccount second = this->NewServiceAccount(a, std::string(100, 'n'));
  EXPECT_FAILS_WITH(st.CreateServiceAccount(a.id, std::string(101, 'n')), kInvalidTokenPolicy);
  EXPECT_FAILS_WITH(st.CreateServiceAccount(a.id, "   "), kInvalidTokenPolicy);
  EXPECT_FAILS_WITH(st.CreateServiceAccount("missing", "ci"), kNotFound);

  auto listed = st.ServiceAccountsForAccount(a.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], first);
  EXPECT_EQ(listed[1], second);
  EXPECT_TRUE(st.ServiceAccountsForAccount("missing").empty());
}

TYPED_TEST_P(AutomationContract, ServiceTokens) {
  Store& s = this->store();
  auto& st = *this->auto_;
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const ServiceAccount sa = this->NewServiceAccount(a, "deployer");
  const base::Time expiry = this->Now() + std::chrono::hours(24);
  auto t = st.IssueServiceToken(a.id, sa.id, "  deploy ", {"Tunnels:Publish", "api:read"},
                                {"10.1.2.3/24", "192.0.2.1"}, expiry);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->raw.size(), 50u);
  EXPECT_EQ(t->key.hash, HashKey(t->raw));
  EXPECT_EQ(t->key.label, "deploy");
  // The single scope is derived from the list: "publish" when tunnels:publish is in it, and
  // "readonly" for the mail:read token below.
  EXPECT_EQ(t->key.scope, "publish");
  EXPECT_EQ(t->key.scopes, (std::vector<std::string>{"api:read", "tunnels:publish"}));
  EXPECT_EQ(t->key.allowed_cidrs, (std::vector<std::string>{"10.1.2.0/24", "192.0.2.1/32"}));
  EXPECT_EQ(t->key.service_account_id, sa.id);
  EXPECT_EQ(t->key.expires_at, expiry);
  EXPECT_EQ(t->key.created_at, this->Now());
  EXPECT_TRUE(t->key.rotated_from.empty());

  auto reader = st.IssueServiceToken(a.id, sa.id, "read", {"mail:read"}, {}, {});
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->key.scope, "readonly");
  EXPECT_FALSE(reader->key.CanPublish());

  auto auth = s.AccountByKey(t->raw);
  ASSERT_TRUE(auth.has_value()) << auth.error().message();
  EXPECT_EQ(auth->account.id, a.id);
  EXPECT_TRUE(auth->key.AllowsIP("10.1.2.200"));
  EXPECT_FALSE(auth->key.AllowsIP("10.1.3.1"));
  // Service tokens are listed together with the account's ordinary keys; these two are "deploy"
  // and "read".
  EXPECT_EQ(s.KeysForAccount(a.id).size(), 2u);

  // An unknown scope, an empty scope list and an unreadable network are all policy errors.
  EXPECT_FAILS_WITH(st.IssueServiceToken(a.id, sa.id, "x", {"root"}, {}, {}), kInvalidTokenPolicy);
  EXPECT_FAILS_WITH(st.IssueServiceToken(a.id, sa.id, "x", {}, {}, {}), kInvalidTokenPolicy);
  EXPECT_FAILS_WITH(st.IssueServiceToken(a.id, sa.id, "x", {"api:read"}, {"nope"}, {}),
                    kInvalidTokenPolicy);
  // A service account of another workspace gets the same answer as an id that does not exist, so
  // the reply does not reveal that it does.
  EXPECT_FAILS_WITH(st.IssueServiceToken(b.id, sa.id, "x", {"api:read"}, {}, {}), kNotFound);
  EXPECT_FAILS_WITH(st.IssueServiceToken(a.id, "missing", "x", {"api:read"}, {}, {}), kNotFound);
  // A service token is revoked like any key.
  EXPECT_SUCCEEDS(s.RevokeKey(a.id, reader->key.id));
  EXPECT_FAILS_WITH(s.AccountByKey(reader->raw), kInvalidAPIKey);
}

TYPED_TEST_P(AutomationContract, RotationReplacesTheToken) {
  Store& s = this->store();
  auto& st = *this->auto_;
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const ServiceAccount sa = this->NewServiceAccount(a, "deployer");
  const base::Time expiry = this->Now() + std::chrono::hours(1);
  auto old = st.IssueServiceToken(a.id, sa.id, "deploy", {"api:read"}, {"10.0.0.0/8"}, expiry);
  ASSERT_TRUE(old.has_value());
  // Moving the clock separates the new token's creation time from the old one's. It also shows
  // that rotation does not extend the life: the expiry stays at one hour from the start, now 55
  // minutes away.
  this->Advance(std::chrono::minutes(5));
  EXPECT_FAILS_WITH(st.RotateServiceToken(b.id, old->key.id), kNotFound);
  auto fresh = st.RotateServiceToken(a.id, old->key.id);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(fresh->raw, old->raw);
  EXPECT_NE(fresh->key.id, old->key.id);
  EXPECT_EQ(fresh->key.rotated_from, old->key.id);
  EXPECT_EQ(fresh->key.label, "deploy");
  EXPECT_EQ(fresh->key.scopes, old->key.scopes);
  EXPECT_EQ(fresh->key.allowed_cidrs, old->key.allowed_cidrs);
  EXPECT_EQ(fresh->key.expires_at, expiry);
  EXPECT_EQ(fresh->key.created_at, this->Now());
  // The old token stops working as soon as the new one exists, with no period in which both are
  // accepted.
  EXPECT_FAILS_WITH(s.AccountByKey(old->raw), kInvalidAPIKey);
  EXPECT_SUCCEEDS(s.AccountByKey(fresh->raw));
  // A token can be rotated only once; the next rotation has to name the id of its replacement.
  EXPECT_FAILS_WITH(st.RotateServiceToken(a.id, old->key.id), kNotFound);
  auto keys = s.KeysForAccount(a.id);
  // One key remains, so rotation removes the old record and does not merely mark it.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, fresh->key.id);

  // Only service tokens rotate.
  auto api = s.IssueKey(a.id, "ci", "agent", {});
  ASSERT_TRUE(api.has_value());
  EXPECT_FAILS_WITH(st.RotateServiceToken(a.id, api->key.id), kNotFound);

  // An expired token is replaced by an equally expired one.
  this->Advance(std::chrono::hours(2));
  // The clock now stands 2 hours and 5 minutes after the start, past the one-hour expiry. Rotation
  // still succeeds but keeps that expiry, so it cannot bring an expired token back to life.
  auto expired = st.RotateServiceToken(a.id, fresh->key.id);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->key.expires_at, expiry);
  EXPECT_FAILS_WITH(s.AccountByKey(expired->raw), kInvalidAPIKey);
}

TYPED_TEST_P(AutomationContract, DisablingIsFinal) {
  Store& s = this->store();
  auto& st = *this->auto_;
  const Account a = this->NewAccount("acme");
  const Account b = this->NewAccount("bravo");
  const ServiceAccount sa = this->NewServiceAccount(a, "deployer");
  // No networks and a default expiry time mean no restriction: the lookup below succeeds with this
  // token.
  auto t = st.IssueServiceToken(a.id, sa.id, "deploy", {"api:read"}, {}, {});
  ASSERT_TRUE(t.has_value());
  EXPECT_FAILS_WITH(st.DisableServiceAccount(b.id, sa.id), kNotFound);
  EXPECT_FAILS_WITH(st.DisableServiceAccount(a.id, "missing"), kNotFound);
  // The refused attempts above must leave the token working. This successful lookup also sets the
  // last use that is checked further down.
  EXPECT_SUCCEEDS(s.AccountByKey(t->raw));
  // The time is saved before the clock moves, so that a refused lookup which wrongly updated
  // last_used_at would show as one minute later.
  const base::Time used = this->Now();
  this->Advance(std::chrono::minutes(1));
  EXPECT_SUCCEEDS(st.DisableServiceAccount(a.id, sa.id));
  // Disabling an account twice succeeds, so a caller can repeat the request.
  EXPECT_SUCCEEDS(st.DisableServiceAccount(a.id, sa.id));
  EXPECT_FAILS_WITH(s.AccountByKey(t->raw), kInvalidAPIKey);
  // The token's record is still listed after disabling, with its last use unchanged by the refused
  // lookup.
  EXPECT_EQ(s.KeysForAccount(a.id).at(0).last_used_at, used);
  EXPECT_FAILS_WITH(st.IssueServiceToken(a.id, sa.id, "x", {"api:read"}, {}, {}),
                    kServiceAccountDisabled);
  // Rotation must be refused as well, or it would hand out a new token for a disabled account.
  EXPECT_FAILS_WITH(st.RotateServiceToken(a.id, t->key.id), kServiceAccountDisabled);
  auto listed = st.ServiceAccountsForAccount(a.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].disabled);
}

TYPED_TEST_P(AutomationContract, IdempotencyLifecycle) {
  auto& idem = *this->idem_;
  auto begin = idem.BeginIdempotency("acct-1", "key-1", "hash-a");
  ASSERT_TRUE(begin.has_value());
  EXPECT_TRUE(begin->started);
  EXPECT_EQ(begin->record.status, "started");
  EXPECT_EQ(begin->record.request_hash, "hash-a");
  // While the first request is open, the request hash decides the error: the same hash means a
  // repeat still in progress, another hash means the key is being reused for a different request.
  EXPECT_FAILS_WITH(idem.BeginIdempotency("acct-1", "key-1", "hash-a"), kIdempotencyInProgress);
  EXPECT_FAILS_WITH(idem.BeginIdempotency("acct-1", "key-1", "hash-b"), kIdempotencyConflict);
  // Only the hash that opened the reservation can finish or release it, so another request cannot
  // store its response under this key.
  EXPECT_FAILS_WITH(idem.CompleteIdempotency("acct-1", "key-1", "hash-b", 201, "x"),
                    kIdempotencyConflict);
  EXPECT_FAILS_WITH(idem.FailIdempotency("acct-1", "key-1", "hash-b"), kIdempotencyConflict);
  // The same key in another scope is another record.
  EXPECT_TRUE(idem.BeginIdempotency("acct-2", "key-1", "hash-b").value().started);

  // The explicit length keeps the zero byte and what follows: 10 bytes of JSON, the zero and
  // "tail" make 15. Without it the string would end after 10.
  const std::string body("{\"id\":\"k\"}\0tail", 15);
  EXPECT_SUCCEEDS(idem.CompleteIdempotency("acct-1", "key-1", "hash-a", 201, body));
  auto replay = idem.BeginIdempotency("acct-1", "key-1", "hash-a");
  ASSERT_TRUE(replay.has_value());
  // A completed key starts nothing; the stored code and body come back for the caller to replay.
  EXPECT_FALSE(replay->started);
  EXPECT_EQ(replay->record,
            (IdempotencyRecord{
                .request_hash = "hash-a", .status = "completed", .code = 201, .body = body}));
  EXPECT_FAILS_WITH(idem.BeginIdempotency("acct-1", "key-1", "hash-b"), kIdempotencyConflict);

  // Failing a reservation frees the key, so even a different request hash may start afresh. A
  // completed key, as above, still refuses one.
  EXPECT_SUCCEEDS(idem.FailIdempotency("acct-2", "key-1", "hash-b"));
  EXPECT_TRUE(idem.BeginIdempotency("acct-2", "key-1", "hash-c").value().started);
  // Completing or failing a key that was never begun is reported as a conflict, not as not found.
  EXPECT_FAILS_WITH(idem.CompleteIdempotency("acct-3", "none", "h", 200, ""), kIdempotencyConflict);
  EXPECT_FAILS_WITH(idem.FailIdempotency("acct-3", "none", "h"), kIdempotencyConflict);
  // A scope and key are joined so that no pair can pose as another.
  EXPECT_TRUE(idem.BeginIdempotency("acct-1key", "-1", "hash-a").value().started);
}

TYPED_TEST_P(AutomationContract, BreakGlassNeedsASecondOperator) {
  auto& glass = *this->glass_;
  const Account a = this->NewAccount("acme");
  auto r =
      audit::NewBreakGlassRequest(a.id, audit::kActionSuspend, "abuse report", "op-1", this->Now());
  ASSERT_TRUE(r.has_value());
  // Each bad request is a new copy of the valid one with a single field changed, so every refusal
  // has one cause: a status other than the initial one, an empty id, or an unknown account.
  audit::BreakGlassRequest bad = *r;
  bad.status = "approved";
  EXPECT_FAILS_WITH(glass.CreateBreakGlass(bad), audit::kInvalidBreakGlass);
  bad = *r;
  bad.id = "";
  EXPECT_FAILS_WITH(glass.CreateBreakGlass(bad), audit::kInvalidBreakGlass);
  bad = *r;
  bad.account_id = "missing";
  EXPECT_FAILS_WITH(glass.CreateBreakGlass(bad), audit::kInvalidBreakGlass);
  EXPECT_SUCCEEDS(glass.CreateBreakGlass(*r));
  // The same id cannot be stored twice.
  EXPECT_FAILS_WITH(glass.CreateBreakGlass(*r), audit::kInvalidBreakGlass);
  // If the lookup failed, the default request would differ from *r, so the failure shows as a
  // mismatch.
  EXPECT_EQ(glass.BreakGlassByID(r->id).value_or(audit::BreakGlassRequest{}), *r);
  EXPECT_FAILS_WITH(glass.BreakGlassByID("missing"), audit::kInvalidBreakGlass);

  // Execution needs a prior approval, even when another operator asks for it. The requester's own
  // approval has its own error, kApprovalSameOperator.
  EXPECT_FAILS_WITH(glass.ExecuteBreakGlass(r->id, "op-2", this->Now()), audit::kInvalidBreakGlass);
  EXPECT_FAILS_WITH(glass.ApproveBreakGlass(r->id, "op-1", this->Now()),
                    audit::kApprovalSameOperator);
  auto approved = glass.ApproveBreakGlass(r->id, "op-2", this->Now());
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->status, "approved");
  EXPECT_EQ(approved->approved_by, "op-2");
  EXPECT_FAILS_WITH(glass.ApproveBreakGlass(r->id, "op-3", this->Now()), audit::kInvalidBreakGlass);
  // The requester may execute what another operator approved.
  const base::Time at = this->Now() + std::chrono::minutes(1);
  auto executed = glass.ExecuteBreakGlass(r->id, "op-1", at);
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->status, "executed");
  EXPECT_EQ(executed->executed_by, "op-1");
  EXPECT_EQ(executed->executed_at, at);
  EXPECT_EQ(glass.BreakGlassByID(r->id).value_or(audit::BreakGlassRequest{}), *executed);
  // An executed request is finished, so one approval permits one execution.
  EXPECT_FAILS_WITH(glass.ExecuteBreakGlass(r->id, "op-2", at), audit::kInvalidBreakGlass);

  // Nothing happens at or after the expiry.
  auto late =
      audit::NewBreakGlassRequest(a.id, audit::kActionUnsuspend, "appeal", "op-1", this->Now());
  ASSERT_TRUE(late.has_value());
  EXPECT_SUCCEEDS(glass.CreateBreakGlass(*late));
  EXPECT_FAILS_WITH(glass.ApproveBreakGlass(late->id, "op-2", late->expires_at),
                    audit::kInvalidBreakGlass);
  // The expiry itself is already too late, but a Duration of 1000 before it is accepted, which
  // fixes the boundary from both sides.
  ASSERT_TRUE(glass.ApproveBreakGlass(late->id, "op-2", late->expires_at - base::Duration(1000)));
  // Expiry is checked again at execution, so an approval given in time does not outlast it. The
  // refused attempt leaves the status at "approved".
  EXPECT_FAILS_WITH(glass.ExecuteBreakGlass(late->id, "op-3", late->expires_at),
                    audit::kInvalidBreakGlass);
  EXPECT_EQ(glass.BreakGlassByID(late->id).value().status, "approved");
}

// Every TYPED_TEST_P above has to be named here; googletest reports an error for a test that is
// defined but not listed.
REGISTER_TYPED_TEST_SUITE_P(AutomationContract, ServiceAccountNames, ServiceTokens,
                            RotationReplacesTheToken, DisablingIsFinal, IdempotencyLifecycle,
                            BreakGlassNeedsASecondOperator);

}  // namespace zolmer::account::contract
