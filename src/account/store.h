#pragma once

// The store contract: everything the hosted product keeps about workspaces, behind one store
// object. Store is what the control plane holds and the hosted modes pass around; the narrower
// interfaces below belong to features that build on the store, and a consumer finds them on the
// same object with As<Interface>(store). A store offers an interface by implementing it; a feature
// whose interface is missing is left out.
//
// Every operation may be called by any number of threads at once. The operations are synchronous
// and may block: call them from the blocking pool or a plain thread, never from an I/O thread.
// Results are values: what a store hands out is the caller's own copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/identity/passkey.h"
#include "platform/identity/service.h"

namespace zolmer::account {

// A new key, shown once, and its stored record.
struct IssuedKey {
  std::string raw;
  Key key;
};

// The workspace of an authenticated key (with its effective plan) and the key.
struct KeyedAccount {
  Account account;
  Key key;
};

// The operations of the relay's publisher authorization: API keys and public names.
class TunnelAccountStore {
 public:
  virtual ~TunnelAccountStore() = default;

  // Authenticates a raw key and stamps its last use. Every refusal is kInvalidAPIKey: unknown or
  // expired key, disabled or missing service account, missing workspace. Scopes, networks and
  // suspension are the caller's to check.
  virtual base::Result<KeyedAccount> AccountByKey(std::string_view raw_key) = 0;
  // The holder of a public name.
  virtual std::optional<Account> AccountForName(std::string_view name) = 0;
  // Claims a public name within the effective plan's tunnel limit; claiming a held name again is
  // free. kNameTaken, kTunnelLimit, kNotFound.
  virtual base::Result<void> ClaimName(std::string_view account_id, std::string_view name) = 0;
  // A new workspace key with a legacy scope; a zero expiry means never.
  virtual base::Result<IssuedKey> IssueKey(std::string_view account_id, std::string_view label,
                                           std::string_view scope, base::Time expires_at) = 0;
  // Workspace keys and service tokens, oldest first.
  virtual std::vector<Key> KeysForAccount(std::string_view account_id) = 0;
  // The names the workspace holds, sorted.
  virtual std::vector<std::string> NamesForAccount(std::string_view account_id) = 0;
  // Releases a name the workspace holds; anything else is left alone.
  virtual base::Result<void> ReleaseName(std::string_view account_id, std::string_view name) = 0;
  // Deletes a key (or service token) of the workspace; kNotFound for any other.
  virtual base::Result<void> RevokeKey(std::string_view account_id, std::string_view key_id) = 0;
};

// The store of the hosted product.
class Store : public TunnelAccountStore {
 public:
  // Workspaces.
  virtual base::Result<Account> CreateAccount(std::string_view email, std::string_view slug,
                                              std::string_view plan) = 0;
  virtual base::Result<Account> AccountByID(std::string_view id) = 0;
  virtual base::Result<Account> AccountByEmail(std::string_view email) = 0;
  virtual base::Result<Account> AccountBySlug(std::string_view slug) = 0;
  // The oldest workspace with that payment customer id; kNotFound for an empty id.
  virtual base::Result<Account> AccountByStripeCustomer(std::string_view customer_id) = 0;
  // The owner's login: kBadLogin for any failure.
  virtual base::Result<Account> VerifyLogin(std::string_view email, std::string_view password) = 0;
  virtual base::Result<void> SetPassword(std::string_view id, std::string_view password) = 0;
  virtual base::Result<void> SetPlan(std::string_view id, std::string_view plan) = 0;
  virtual base::Result<void> SetSuspended(std::string_view id, bool suspended) = 0;
  virtual base::Result<void> SetStripeIDs(std::string_view id, std::string_view customer_id,
                                          std::string_view subscription_id) = 0;
  // Deletes the workspace and everything that belongs to it.
  virtual base::Result<void> DeleteAccount(std::string_view id) = 0;

  // Monthly usage counters; month is "YYYY-MM".
  virtual base::Result<void> AddUsage(std::string_view account_id, std::string_view month,
                                      std::int64_t bytes) = 0;
  virtual std::int64_t UsageForMonth(std::string_view account_id, std::string_view month) = 0;

  // Route policies.
  virtual base::Result<RoutePolicy> SetRoutePolicy(
      std::string_view account_id, std::string_view name, std::string_view basic_user,
      std::string_view basic_password, const std::vector<std::string>& ip_allow,
      const std::vector<std::string>& ip_deny, std::int64_t rate_limit_rpm) = 0;
  virtual base::Result<void> SetRouteOIDC(std::string_view account_id, std::string_view name,
                                          const OIDCConfig& oidc) = 0;
  virtual base::Result<void> SetRouteHeaders(std::string_view account_id, std::string_view name,
                                             std::string_view request_rules,
                                             std::string_view response_rules) = 0;
  virtual base::Result<void> SetRouteWebhook(std::string_view account_id, std::string_view name,
                                             std::string_view provider,
                                             std::string_view secret) = 0;
  virtual base::Result<void> ClearRoutePolicy(std::string_view account_id,
                                              std::string_view name) = 0;
  virtual std::optional<RoutePolicy> RoutePolicyByName(std::string_view name) = 0;
  virtual std::vector<RoutePolicy> RoutePoliciesForAccount(std::string_view account_id) = 0;

  // Custom domains.
  virtual base::Result<Domain> AddDomain(std::string_view account_id, std::string_view host,
                                         std::string_view route) = 0;
  // Newest first.
  virtual std::vector<Domain> DomainsForAccount(std::string_view account_id) = 0;
  // The domain of a host whatever its status; routing callers check Verified.
  virtual std::optional<Domain> DomainByHost(std::string_view host) = 0;
  virtual base::Result<void> SetDomainStatus(std::string_view account_id,
                                             std::string_view domain_id,
                                             std::string_view status) = 0;
  virtual base::Result<void> DeleteDomain(std::string_view account_id,
                                          std::string_view domain_id) = 0;
  // Hosts of every verified domain, sorted.
  virtual std::vector<std::string> VerifiedDomainHosts() = 0;

  // The audit log. AddAudit never fails.
  virtual void AddAudit(std::string_view account_id, std::string_view actor,
                        std::string_view action, std::string_view target, std::string_view ip,
                        std::string_view detail) = 0;
  // Newest first: skips offset events, then at most limit events.
  virtual std::vector<AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                                  int offset) = 0;

  // Members.
  virtual base::Result<Member> AddMember(std::string_view account_id, std::string_view email,
                                         std::string_view role) = 0;
  virtual base::Result<Member> ProvisionMember(std::string_view account_id, std::string_view email,
                                               std::string_view role) = 0;
  // Oldest first.
  virtual std::vector<Member> MembersForAccount(std::string_view account_id) = 0;
  virtual base::Result<Member> MemberByInviteToken(std::string_view token) = 0;
  virtual base::Result<Member> AcceptInvite(std::string_view token, std::string_view password) = 0;
  virtual base::Result<Member> VerifyMemberLogin(std::string_view email,
                                                 std::string_view password) = 0;
  virtual base::Result<void> RemoveMember(std::string_view account_id,
                                          std::string_view member_id) = 0;
  virtual base::Result<void> UpdateMemberRole(std::string_view account_id,
                                              std::string_view member_id,
                                              std::string_view role) = 0;

  // Browser sessions, keyed by their storage token.
  virtual base::Result<void> PutSession(const Session& session) = 0;
  // A live session with its idle window moved on; nothing once expired.
  virtual std::optional<Session> GetSession(std::string_view token) = 0;
  virtual base::Result<void> DeleteSession(std::string_view token) = 0;
  virtual base::Result<void> DeleteSessionsForAccount(std::string_view account_id,
                                                      std::string_view keep_token) = 0;

  // Applies a provider event in its older form; false for a duplicate.
  virtual base::Result<bool> ApplyBillingEvent(const BillingEvent& event) = 0;
};

// The readiness probe of the hosted modes.
class HealthStore {
 public:
  virtual ~HealthStore() = default;
  virtual base::Result<void> Ping(const base::Context& ctx) = 0;
};

// Identities behind owners and members: one-time tokens, second factors, passkeys and their
// ceremonies, the sessions of one identity.
class IdentitySecurityStore : public platform::identity::SecurityRepository,
                              public platform::identity::PasskeyRepository {
 public:
  virtual base::Result<void> RevokeIdentitySession(std::string_view identity_id,
                                                   std::string_view session_id) = 0;
  // Every session of the identity without its storage token, most recently seen first.
  virtual std::vector<Session> SessionsForIdentity(std::string_view identity_id) = 0;
  virtual base::Result<void> UpdateSessionAuthentication(std::string_view session_id,
                                                         base::Time authenticated_at,
                                                         base::Time mfa_at) = 0;
};

// Service accounts and their scoped tokens.
class AutomationStore {
 public:
  virtual ~AutomationStore() = default;
  virtual base::Result<ServiceAccount> CreateServiceAccount(std::string_view account_id,
                                                            std::string_view name) = 0;
  // Disabling is final; the account's tokens are refused from then on.
  virtual base::Result<void> DisableServiceAccount(std::string_view account_id,
                                                   std::string_view service_account_id) = 0;
  virtual base::Result<IssuedKey> IssueServiceToken(std::string_view account_id,
                                                    std::string_view service_account_id,
                                                    std::string_view label,
                                                    const std::vector<std::string>& scopes,
                                                    const std::vector<std::string>& allowed_cidrs,
                                                    base::Time expires_at) = 0;
  // A new token with the old one's settings; the old one stops working at once.
  virtual base::Result<IssuedKey> RotateServiceToken(std::string_view account_id,
                                                     std::string_view key_id) = 0;
  // Oldest first, disabled ones included.
  virtual std::vector<ServiceAccount> ServiceAccountsForAccount(std::string_view account_id) = 0;
};

// Export and deletion jobs of a workspace's data.
class PrivacyRepository {
 public:
  virtual ~PrivacyRepository() = default;
  virtual base::Result<std::string> PrivacyExportArtifact(const base::Context& ctx,
                                                          std::string_view account_id,
                                                          std::string_view job_id) = 0;
  virtual base::Result<account::PrivacyJob> PrivacyJob(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view job_id) = 0;
  // Runs the oldest pending job; kNoPrivacyJob when none is pending.
  virtual base::Result<void> ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) = 0;
  virtual base::Result<account::PrivacyJob> PublicPrivacyJob(const base::Context& ctx,
                                                             std::string_view job_id) = 0;
  virtual base::Result<account::PrivacyJob> RequestPrivacyJob(const base::Context& ctx,
                                                              std::string_view account_id,
                                                              std::string_view kind) = 0;
};

// The outcome of BeginIdempotency: started means the caller performs the mutation now; otherwise
// record holds the completed response to replay.
struct IdempotencyBegin {
  IdempotencyRecord record;
  bool started = false;
};

// Reservations of idempotent API mutations, keyed by scope and key.
class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;
  // kIdempotencyConflict for another request hash, kIdempotencyInProgress while the first
  // request with the same hash is still running.
  virtual base::Result<IdempotencyBegin> BeginIdempotency(std::string_view scope,
                                                          std::string_view key,
                                                          std::string_view request_hash) = 0;
  virtual base::Result<void> CompleteIdempotency(std::string_view scope, std::string_view key,
                                                 std::string_view request_hash, int code,
                                                 std::string_view body) = 0;
  // Releases the reservation so the key can be used again.
  virtual base::Result<void> FailIdempotency(std::string_view scope, std::string_view key,
                                             std::string_view request_hash) = 0;
};

// The idempotent usage ledger of the meter.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // The month's total of the ledger, which also replaces the monthly counter.
  virtual base::Result<std::int64_t> ReconcileUsage(std::string_view account_id,
                                                    std::string_view product,
                                                    std::string_view metric,
                                                    std::string_view month) = 0;
  // Records an entry once per source id; the same entry again changes nothing.
  virtual base::Result<void> RecordUsage(const UsageRecord& record) = 0;
};

// A workspace as the relay's gate sees it, and its usage in one month.
struct AccountGate {
  Account account;
  std::int64_t bytes_used = 0;
};

// The relay's reads of hosted configuration.
class RelayConfigurationRepository {
 public:
  virtual ~RelayConfigurationRepository() = default;
  virtual base::Result<AccountGate> RelayAccountGate(std::string_view account_id,
                                                     std::string_view month) = 0;
  // The domain of a host, only while its workspace holds the domain's route.
  virtual base::Result<std::optional<Domain>> RelayDomain(std::string_view host) = 0;
  // The policy of a name, only while its owner holds the name.
  virtual base::Result<std::optional<RoutePolicy>> RelayRoutePolicy(std::string_view name) = 0;
};

// Counts behind the product metrics.
class ProductAnalyticsProvider {
 public:
  virtual ~ProductAnalyticsProvider() = default;
  virtual base::Result<ProductAnalyticsSnapshot> ProductAnalytics(const base::Context& ctx,
                                                                  base::Time now) = 0;
};

// Where a workspace's retained audit chain starts.
class AuditChainRepository {
 public:
  virtual ~AuditChainRepository() = default;
  // The hash the oldest retained event continues from: empty while nothing was dropped.
  virtual base::Result<std::string> AuditChainAnchor(const base::Context& ctx,
                                                     std::string_view account_id) = 0;
};

// How long a database store keeps what it may forget.
struct RetentionPolicy {
  base::Duration audit_events{};
  base::Duration billing_events{};
  base::Duration completed_requests{};
  base::Duration unfinished_requests{};
  base::Duration webhook_deliveries{};
  base::Duration privacy_jobs{};
  base::Duration usage_ledger{};
  std::int64_t usage_months = 0;
};

// The policy the hosted modes sweep with.
inline RetentionPolicy DefaultRetentionPolicy() {
  constexpr auto kDay = std::chrono::hours(24);
  return RetentionPolicy{.audit_events = 400 * kDay,
                         .billing_events = 400 * kDay,
                         .completed_requests = kDay,
                         .unfinished_requests = 7 * kDay,
                         .webhook_deliveries = 30 * kDay,
                         .privacy_jobs = 30 * kDay,
                         .usage_ledger = 400 * kDay,
                         .usage_months = 24};
}

// What one maintenance run removed.
struct MaintenanceResult {
  std::int64_t sessions = 0;
  std::int64_t audit_events = 0;
  std::int64_t billing_events = 0;
  std::int64_t completed_requests = 0;
  std::int64_t unfinished_requests = 0;
  std::int64_t usage_rows = 0;
  std::int64_t webauthn_ceremonies = 0;
  std::int64_t webhook_deliveries = 0;
  std::int64_t privacy_jobs = 0;
  std::int64_t usage_ledger = 0;
  std::int64_t deletion_ledger = 0;
  std::int64_t inspector_metadata = 0;
  std::int64_t route_leases = 0;
  std::int64_t tcp_leases = 0;
  std::int64_t rate_limits = 0;  // ended windows of the shared rate limit

  friend bool operator==(const MaintenanceResult&, const MaintenanceResult&) = default;
};

// The periodic clean-up of a database store.
class Maintainer {
 public:
  virtual ~Maintainer() = default;
  virtual base::Result<MaintenanceResult> Maintain(const base::Context& ctx, base::Time now,
                                                   const RetentionPolicy& policy) = 0;
};

// The store's implementation of Interface, or null when it has none.
template <typename Interface, typename From>
std::shared_ptr<Interface> As(const std::shared_ptr<From>& store) {
  return std::dynamic_pointer_cast<Interface>(store);
}

}  // namespace zolmer::account
