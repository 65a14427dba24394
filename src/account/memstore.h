/*
 * Declares one in-memory object that answers for eleven storage interfaces at once, so account,
 * relay, billing, entitlement and break-glass callers share the same state. The class holds a
 * single pointer; the maps and their helpers sit behind the forward-declared State, and the
 * methods are spread over several .cc files. Some groups need an order of calls: a service account
 * must exist before a token is issued for it, BeginIdempotency comes before CompleteIdempotency or
 * FailIdempotency, and a break-glass request must be created before it can be approved or
 * executed.
 */
#pragma once

// MemStore keeps the hosted product's data in process memory, for local development: everything
// is lost when the process ends. One readers-writer lock guards all of its maps; every operation
// holds it for its whole body (reads the shared side, changes the exclusive side), and work that
// needs no store data (argument clean-up, bcrypt, key digests) runs before the lock is taken.
// Every record handed out is the caller's own copy, so nothing a caller holds changes under it.

#include <memory>

#include "account/store.h"
#include "base/clock.h"
#include "platform/audit/break_glass.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::account {

// The object can be passed as whichever of these bases a caller needs, and a change made through
// one is seen through the others. If two bases declare a virtual method with the same signature,
// the one override here serves both, so look through the whole list before changing a signature.
class MemStore final : public Store,
                       public HealthStore,
                       public AutomationStore,
                       public IdempotencyStore,
                       public UsageRecorder,
                       public RelayConfigurationRepository,
                       public ProductAnalyticsProvider,
                       public AuditChainRepository,
                       public platform::billing::Repository,
                       public platform::entitlements::OverrideRepository,
                       public platform::audit::BreakGlassRepository {
 public:
  // The clock supplies created_at for service accounts and tokens. ApproveBreakGlass,
  // ExecuteBreakGlass, EntitlementOverrides and ProductAnalytics take a now argument instead, so a
  // caller that replaces the clock has to pass times from that same clock there to keep the two in
  // step.
  struct Options {
    base::Clock now;  // empty means the system clock
  };

  // The default argument makes this the default constructor as well, while explicit keeps a bare
  // Options from turning into a store by implicit conversion.
  explicit MemStore(Options options = {});
  // Only declared here because State is incomplete in this header: unique_ptr needs the full type
  // to delete it, so the definition belongs in a .cc file that includes memstore_state.h.
  // Defaulting it inline would break files that include just this header.
  ~MemStore() override;
  // Declaring the copy operations, even as deleted, also stops the compiler from generating moves.
  // A store therefore keeps its identity together with its lock, and is shared by pointer, as
  // NewMemStore does.
  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  // Workspaces, keys, names and usage counters (memstore_core.cc).
  base::Result<Account> CreateAccount(std::string_view email, std::string_view slug,
                                      std::string_view plan) override;
  // Result<Account> carries either an account or an error, so a caller checks it before use.
  // AccountForName, RoutePolicyByName, DomainByHost and GetSession return a bare optional instead,
  // which can say that nothing was found but not why.
  base::Result<Account> AccountByID(std::string_view id) override;
  base::Result<Account> AccountByEmail(std::string_view email) override;
  base::Result<Account> AccountBySlug(std::string_view slug) override;
  base::Result<Account> AccountByStripeCustomer(std::string_view customer_id) override;
  base::Result<Account> VerifyLogin(std::string_view email, std::string_view password) override;
  base::Result<void> SetPassword(std::string_view id, std::string_view password) override;
  base::Result<void> SetPlan(std::string_view id, std::string_view plan) override;
  base::Result<void> SetSuspended(std::string_view id, bool suspended) override;
  base::Result<void> SetStripeIDs(std::string_view id, std::string_view customer_id,
                                  std::string_view subscription_id) override;
  base::Result<void> DeleteAccount(std::string_view id) override;
  base::Result<IssuedKey> IssueKey(std::string_view account_id, std::string_view label,
                                   std::string_view scope, base::Time expires_at) override;
  base::Result<void> RevokeKey(std::string_view account_id, std::string_view key_id) override;
  // A plain vector has no room for an error, so an empty list does not tell an unknown workspace
  // from one that has nothing to list. ServiceAccountsForAccount works this way too: it just finds
  // no matching record.
  std::vector<Key> KeysForAccount(std::string_view account_id) override;
  // The key map is indexed by Key::hash, so a raw key has to be digested before it can be looked
  // up. Service tokens live in that same map, and a rotated token's old entry is gone from it.
  base::Result<KeyedAccount> AccountByKey(std::string_view raw_key) override;
  base::Result<void> ClaimName(std::string_view account_id, std::string_view name) override;
  base::Result<void> ReleaseName(std::string_view account_id, std::string_view name) override;
  std::optional<Account> AccountForName(std::string_view name) override;
  std::vector<std::string> NamesForAccount(std::string_view account_id) override;
  base::Result<void> AddUsage(std::string_view account_id, std::string_view month,
                              std::int64_t bytes) override;
  std::int64_t UsageForMonth(std::string_view account_id, std::string_view month) override;
  base::Result<void> Ping(const base::Context& ctx) override;

  // Route policies, custom domains and the audit log (memstore_policies.cc).
  base::Result<RoutePolicy> SetRoutePolicy(std::string_view account_id, std::string_view name,
                                           std::string_view basic_user,
                                           std::string_view basic_password,
                                           const std::vector<std::string>& ip_allow,
                                           const std::vector<std::string>& ip_deny,
                                           std::int64_t rate_limit_rpm) override;
  base::Result<void> SetRouteOIDC(std::string_view account_id, std::string_view name,
                                  const OIDCConfig& oidc) override;
  base::Result<void> SetRouteHeaders(std::string_view account_id, std::string_view name,
                                     std::string_view request_rules,
                                     std::string_view response_rules) override;
  base::Result<void> SetRouteWebhook(std::string_view account_id, std::string_view name,
                                     std::string_view provider, std::string_view secret) override;
  base::Result<void> ClearRoutePolicy(std::string_view account_id, std::string_view name) override;
  // The setters name a route by workspace and name, but this read gets the name alone and returns
  // at most one policy, so a name has to point to a single policy across all workspaces.
  std::optional<RoutePolicy> RoutePolicyByName(std::string_view name) override;
  std::vector<RoutePolicy> RoutePoliciesForAccount(std::string_view account_id) override;
  base::Result<Domain> AddDomain(std::string_view account_id, std::string_view host,
                                 std::string_view route) override;
  std::vector<Domain> DomainsForAccount(std::string_view account_id) override;
  // As with route policies, the host is the whole lookup key, with no workspace to tell two equal
  // hosts apart.
  std::optional<Domain> DomainByHost(std::string_view host) override;
  base::Result<void> SetDomainStatus(std::string_view account_id, std::string_view domain_id,
                                     std::string_view status) override;
  base::Result<void> DeleteDomain(std::string_view account_id, std::string_view domain_id) override;
  // Takes no workspace, so the caller cannot narrow the list to one; use DomainsForAccount for
  // that.
  std::vector<std::string> VerifiedDomainHosts() override;
  // The void return gives the caller no signal about the entry, so nothing that follows can be
  // made to depend on it.
  void AddAudit(std::string_view account_id, std::string_view actor, std::string_view action,
                std::string_view target, std::string_view ip, std::string_view detail) override;
  std::vector<AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                          int offset) override;
  base::Result<std::string> AuditChainAnchor(const base::Context& ctx,
                                             std::string_view account_id) override;

  // Members and sessions (memstore_members.cc).
  base::Result<Member> AddMember(std::string_view account_id, std::string_view email,
                                 std::string_view role) override;
  base::Result<Member> ProvisionMember(std::string_view account_id, std::string_view email,
                                       std::string_view role) override;
  std::vector<Member> MembersForAccount(std::string_view account_id) override;
  base::Result<Member> MemberByInviteToken(std::string_view token) override;
  base::Result<Member> AcceptInvite(std::string_view token, std::string_view password) override;
  base::Result<Member> VerifyMemberLogin(std::string_view email,
                                         std::string_view password) override;
  base::Result<void> RemoveMember(std::string_view account_id, std::string_view member_id) override;
  base::Result<void> UpdateMemberRole(std::string_view account_id, std::string_view member_id,
                                      std::string_view role) override;
  base::Result<void> PutSession(const Session& session) override;
  std::optional<Session> GetSession(std::string_view token) override;
  base::Result<void> DeleteSession(std::string_view token) override;
  base::Result<void> DeleteSessionsForAccount(std::string_view account_id,
                                              std::string_view keep_token) override;

  // Billing, the usage ledger, entitlement overrides, analytics and the relay's reads
  // (memstore_billing.cc).
  base::Result<platform::billing::ApplyResult> ApplyBillingTransition(
      const base::Context& ctx, const platform::billing::Event& event) override;
  // The bool is separate from the error: check that the Result succeeded before reading it, as a
  // failed call has no bool to read.
  base::Result<bool> ApplyBillingEvent(const BillingEvent& event) override;
  base::Result<platform::billing::Subscription> BillingSubscription(
      const base::Context& ctx, std::string_view account_id, std::string_view product) override;
  base::Result<void> ReconcileBillingSubscription(
      const base::Context& ctx, const platform::billing::Subscription& s) override;
  base::Result<void> RecordUsage(const UsageRecord& record) override;
  base::Result<std::int64_t> ReconcileUsage(std::string_view account_id, std::string_view product,
                                            std::string_view metric,
                                            std::string_view month) override;
  base::Result<void> PutEntitlementOverride(const base::Context& ctx,
                                            const platform::entitlements::Override& o) override;
  base::Result<std::vector<platform::entitlements::Override>> EntitlementOverrides(
      const base::Context& ctx, std::string_view account_id, std::string_view product,
      base::Time now) override;
  base::Result<ProductAnalyticsSnapshot> ProductAnalytics(const base::Context& ctx,
                                                          base::Time now) override;
  base::Result<AccountGate> RelayAccountGate(std::string_view account_id,
                                             std::string_view month) override;
  // Three outcomes are possible: an error, a success with an empty optional, and a success with a
  // domain. Test the Result first and the optional second; DomainByHost can express only the last
  // two.
  base::Result<std::optional<Domain>> RelayDomain(std::string_view host) override;
  base::Result<std::optional<RoutePolicy>> RelayRoutePolicy(std::string_view name) override;

  // Service accounts, idempotency and break-glass requests (memstore_automation.cc).
  base::Result<ServiceAccount> CreateServiceAccount(std::string_view account_id,
                                                    std::string_view name) override;
  std::vector<ServiceAccount> ServiceAccountsForAccount(std::string_view account_id) override;
  // The key in the result carries the scopes and networks as NormalizeTokenPolicy returned them,
  // not the arguments as passed, so read what was granted from there.
  base::Result<IssuedKey> IssueServiceToken(std::string_view account_id,
                                            std::string_view service_account_id,
                                            std::string_view label,
                                            const std::vector<std::string>& scopes,
                                            const std::vector<std::string>& allowed_cidrs,
                                            base::Time expires_at) override;
  // The old token is removed in the same step that stores the new one, with no period in which
  // both work. The stored Key holds a prefix and a hash but not the raw text, so the caller must
  // pass on the raw value from this result.
  base::Result<IssuedKey> RotateServiceToken(std::string_view account_id,
                                             std::string_view key_id) override;
  base::Result<void> DisableServiceAccount(std::string_view account_id,
                                           std::string_view service_account_id) override;
  // When started is true the caller owns the work and must close it with CompleteIdempotency or
  // FailIdempotency, using the same scope, key and hash. When it is false the record holds the
  // stored code and body to replay. Nothing in these three methods expires a reservation, so
  // without a closing call, repeats keep getting kIdempotencyInProgress.
  base::Result<IdempotencyBegin> BeginIdempotency(std::string_view scope, std::string_view key,
                                                  std::string_view request_hash) override;
  base::Result<void> CompleteIdempotency(std::string_view scope, std::string_view key,
                                         std::string_view request_hash, int code,
                                         std::string_view body) override;
  base::Result<void> FailIdempotency(std::string_view scope, std::string_view key,
                                     std::string_view request_hash) override;
  base::Result<void> CreateBreakGlass(const platform::audit::BreakGlassRequest& r) override;
  base::Result<platform::audit::BreakGlassRequest> BreakGlassByID(std::string_view id) override;
  base::Result<platform::audit::BreakGlassRequest> ApproveBreakGlass(std::string_view id,
                                                                     std::string_view approver,
                                                                     base::Time now) override;
  base::Result<platform::audit::BreakGlassRequest> ExecuteBreakGlass(std::string_view id,
                                                                     std::string_view executor,
                                                                     base::Time now) override;

  // The maps, the lock and the helpers that run under it (memstore_state.h).
  struct State;

 private:
  // The methods dereference this without a null check, so it has to be set for the whole life of
  // the store.
  std::unique_ptr<State> s_;
};

// A new, empty memory store.
std::shared_ptr<MemStore> NewMemStore(MemStore::Options options = {});

}  // namespace zolmer::account
