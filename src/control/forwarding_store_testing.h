/*
 * Wraps one shared MemStore in a type whose only base is account::Store. The overrides pass their
 * arguments on unchanged and hand back the inner store's answer as it is, so data, validation and
 * errors stay in that one memory store. A test can seed or inspect through inner() while the code
 * under test works through the wrapper, and both see the same state. Replacing a call in a derived
 * class changes what callers of the wrapper get, not what the memory store does inside its own
 * methods.
 */
#pragma once
// A store that offers only the core Store contract, forwarding every call to a memory store: the
// console over it has none of the optional repositories (break-glass, privacy, audit chain, ...).
// Tests derive from it to add back one repository, or to step into one call.

#include <memory>
#include <utility>

#include "account/memstore.h"
#include "account/store.h"

namespace zolmer::control::testing {

// The single base does the hiding: a dynamic_cast from this object to some other interface gives
// null, even if the inner store implements it, until a derived class inherits that interface too.
// A repository added that way should forward to inner(), or its data and the core data drift
// apart.
class ForwardingStore : public account::Store {
 public:
  // The pointer must not be null, since the calls below dereference it without a check. Ownership
  // is shared, so a test may keep its own handle to the same store.
  explicit ForwardingStore(std::shared_ptr<account::MemStore> inner) : inner_(std::move(inner)) {}

  // Gives the full memory store, past any override in a derived class. The reference is to the
  // member itself, so copy the pointer if it must outlive the wrapper.
  const std::shared_ptr<account::MemStore>& inner() const { return inner_; }

  // The key travels as it was received, with no hashing or trimming here, so an override that
  // steps in sees exactly what the caller passed.
  base::Result<account::KeyedAccount> AccountByKey(std::string_view raw_key) override {
    return inner_->AccountByKey(raw_key);
  }
  // An unknown name can be reported only as an empty optional. A derived class that wants to
  // simulate a store error has no error value to return here, unlike in the calls that return a
  // Result.
  std::optional<account::Account> AccountForName(std::string_view name) override {
    return inner_->AccountForName(name);
  }
  base::Result<void> ClaimName(std::string_view account_id, std::string_view name) override {
    return inner_->ClaimName(account_id, name);
  }
  // The expiry is handed on as given and no clock is read here, so a test controls it entirely
  // through the argument.
  base::Result<account::IssuedKey> IssueKey(std::string_view account_id, std::string_view label,
                                            std::string_view scope,
                                            base::Time expires_at) override {
    return inner_->IssueKey(account_id, label, scope, expires_at);
  }
  std::vector<account::Key> KeysForAccount(std::string_view account_id) override {
    return inner_->KeysForAccount(account_id);
  }
  std::vector<std::string> NamesForAccount(std::string_view account_id) override {
    return inner_->NamesForAccount(account_id);
  }
  base::Result<void> ReleaseName(std::string_view account_id, std::string_view name) override {
    return inner_->ReleaseName(account_id, name);
  }
  base::Result<void> RevokeKey(std::string_view account_id, std::string_view key_id) override {
    return inner_->RevokeKey(account_id, key_id);
  }

  base::Result<account::Account> CreateAccount(std::string_view email, std::string_view slug,
                                               std::string_view plan) override {
    return inner_->CreateAccount(email, slug, plan);
  }
  base::Result<account::Account> AccountByID(std::string_view id) override {
    return inner_->AccountByID(id);
  }
  base::Result<account::Account> AccountByEmail(std::string_view email) override {
    return inner_->AccountByEmail(email);
  }
  base::Result<account::Account> AccountBySlug(std::string_view slug) override {
    return inner_->AccountBySlug(slug);
  }
  base::Result<account::Account> AccountByStripeCustomer(std::string_view customer_id) override {
    return inner_->AccountByStripeCustomer(customer_id);
  }
  // The inner store does its own lookup, so overriding AccountByEmail in a derived class does not
  // alter logins. Override this method to change them.
  base::Result<account::Account> VerifyLogin(std::string_view email,
                                             std::string_view password) override {
    return inner_->VerifyLogin(email, password);
  }
  base::Result<void> SetPassword(std::string_view id, std::string_view password) override {
    return inner_->SetPassword(id, password);
  }
  base::Result<void> SetPlan(std::string_view id, std::string_view plan) override {
    return inner_->SetPlan(id, plan);
  }
  base::Result<void> SetSuspended(std::string_view id, bool suspended) override {
    return inner_->SetSuspended(id, suspended);
  }
  base::Result<void> SetStripeIDs(std::string_view id, std::string_view customer_id,
                                  std::string_view subscription_id) override {
    return inner_->SetStripeIDs(id, customer_id, subscription_id);
  }
  base::Result<void> DeleteAccount(std::string_view id) override {
    return inner_->DeleteAccount(id);
  }
  // One call here is one call on the inner store, with no batching and no range check on the
  // signed byte count.
  base::Result<void> AddUsage(std::string_view account_id, std::string_view month,
                              std::int64_t bytes) override {
    return inner_->AddUsage(account_id, month, bytes);
  }
  // A bare number leaves no room for an error, so a test double cannot signal failure through this
  // call.
  std::int64_t UsageForMonth(std::string_view account_id, std::string_view month) override {
    return inner_->UsageForMonth(account_id, month);
  }
  // Four string views in a row, then two lists of the same type: the compiler accepts them in any
  // order, so compare the order with the Store declaration when changing this. Swapping ip_allow
  // and ip_deny would still build.
  base::Result<account::RoutePolicy> SetRoutePolicy(
      std::string_view account_id, std::string_view name, std::string_view basic_user,
      std::string_view basic_password, const std::vector<std::string>& ip_allow,
      const std::vector<std::string>& ip_deny, std::int64_t rate_limit_rpm) override {
    return inner_->SetRoutePolicy(account_id, name, basic_user, basic_password, ip_allow, ip_deny,
                                  rate_limit_rpm);
  }
  // This and the other route setters are separate calls on the inner store. Nothing here groups
  // them, so a derived class that fails one of them leaves the effect of the earlier ones in
  // place.
  base::Result<void> SetRouteOIDC(std::string_view account_id, std::string_view name,
                                  const account::OIDCConfig& oidc) override {
    return inner_->SetRouteOIDC(account_id, name, oidc);
  }
  base::Result<void> SetRouteHeaders(std::string_view account_id, std::string_view name,
                                     std::string_view request_rules,
                                     std::string_view response_rules) override {
    return inner_->SetRouteHeaders(account_id, name, request_rules, response_rules);
  }
  // The provider comes before the secret, and both are string views, so a swap would compile.
  base::Result<void> SetRouteWebhook(std::string_view account_id, std::string_view name,
                                     std::string_view provider, std::string_view secret) override {
    return inner_->SetRouteWebhook(account_id, name, provider, secret);
  }
  base::Result<void> ClearRoutePolicy(std::string_view account_id, std::string_view name) override {
    return inner_->ClearRoutePolicy(account_id, name);
  }
  std::optional<account::RoutePolicy> RoutePolicyByName(std::string_view name) override {
    return inner_->RoutePolicyByName(name);
  }
  std::vector<account::RoutePolicy> RoutePoliciesForAccount(std::string_view account_id) override {
    return inner_->RoutePoliciesForAccount(account_id);
  }
  base::Result<account::Domain> AddDomain(std::string_view account_id, std::string_view host,
                                          std::string_view route) override {
    return inner_->AddDomain(account_id, host, route);
  }
  std::vector<account::Domain> DomainsForAccount(std::string_view account_id) override {
    return inner_->DomainsForAccount(account_id);
  }
  std::optional<account::Domain> DomainByHost(std::string_view host) override {
    return inner_->DomainByHost(host);
  }
  base::Result<void> SetDomainStatus(std::string_view account_id, std::string_view domain_id,
                                     std::string_view status) override {
    return inner_->SetDomainStatus(account_id, domain_id, status);
  }
  base::Result<void> DeleteDomain(std::string_view account_id,
                                  std::string_view domain_id) override {
    return inner_->DeleteDomain(account_id, domain_id);
  }
  std::vector<std::string> VerifiedDomainHosts() override { return inner_->VerifiedDomainHosts(); }
  // Returns nothing, so a caller cannot learn that an entry was lost. An override that records or
  // delays entries must still forward them if AuditForAccount is to list them.
  void AddAudit(std::string_view account_id, std::string_view actor, std::string_view action,
                std::string_view target, std::string_view ip, std::string_view detail) override {
    inner_->AddAudit(account_id, actor, action, target, ip, detail);
  }
  // The limit and offset are not clamped here; zero or negative values reach the inner store as
  // they are.
  std::vector<account::AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                                   int offset) override {
    return inner_->AuditForAccount(account_id, limit, offset);
  }
  base::Result<account::Member> AddMember(std::string_view account_id, std::string_view email,
                                          std::string_view role) override {
    return inner_->AddMember(account_id, email, role);
  }
  // Has the same parameters as AddMember but is a call of its own: an override of one leaves the
  // other untouched.
  base::Result<account::Member> ProvisionMember(std::string_view account_id, std::string_view email,
                                                std::string_view role) override {
    return inner_->ProvisionMember(account_id, email, role);
  }
  std::vector<account::Member> MembersForAccount(std::string_view account_id) override {
    return inner_->MembersForAccount(account_id);
  }
  base::Result<account::Member> MemberByInviteToken(std::string_view token) override {
    return inner_->MemberByInviteToken(token);
  }
  // The token goes straight to the inner store, without passing through this class's
  // MemberByInviteToken, so an override of that lookup does not affect acceptance.
  base::Result<account::Member> AcceptInvite(std::string_view token,
                                             std::string_view password) override {
    return inner_->AcceptInvite(token, password);
  }
  base::Result<account::Member> VerifyMemberLogin(std::string_view email,
                                                  std::string_view password) override {
    return inner_->VerifyMemberLogin(email, password);
  }
  base::Result<void> RemoveMember(std::string_view account_id,
                                  std::string_view member_id) override {
    return inner_->RemoveMember(account_id, member_id);
  }
  base::Result<void> UpdateMemberRole(std::string_view account_id, std::string_view member_id,
                                      std::string_view role) override {
    return inner_->UpdateMemberRole(account_id, member_id, role);
  }
  base::Result<void> PutSession(const account::Session& session) override {
    return inner_->PutSession(session);
  }
  std::optional<account::Session> GetSession(std::string_view token) override {
    return inner_->GetSession(token);
  }
  base::Result<void> DeleteSession(std::string_view token) override {
    return inner_->DeleteSession(token);
  }
  // The keep_token is forwarded even when empty; no special case is made for it here.
  base::Result<void> DeleteSessionsForAccount(std::string_view account_id,
                                              std::string_view keep_token) override {
    return inner_->DeleteSessionsForAccount(account_id, keep_token);
  }
  // The result holds two answers: whether the call succeeded and, if it did, a bool. Testing the
  // Result itself reads only the first, so an override must set both with care.
  base::Result<bool> ApplyBillingEvent(const account::BillingEvent& event) override {
    return inner_->ApplyBillingEvent(event);
  }

 private:
  // Set once in the constructor and never replaced. It is private, so derived classes reach the
  // store through inner().
  std::shared_ptr<account::MemStore> inner_;
};

}  // namespace zolmer::control::testing
