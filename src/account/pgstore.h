/*
 * Joins many separate store interfaces in one final class, so that callers holding any of them
 * reach the same pool, keyring and clock. A caller normally gets the object from NewPgStore, which
 * has checked the database by then, and uses it until Close or destruction. The return types set
 * how much a call can tell: a Result carries an error, a bare optional, list or number has room
 * only for the answer, and a void call reports nothing. The settings functions and SlowQueryTracer
 * at the end work without a PgStore and are what ApplicationPool builds on.
 */
#pragma once

// PgStore: the durable PostgreSQL store. It implements every store interface the memory store
// does, one source file per concern (pgstore_<concern>.cc); pgstore.cc holds the foundation:
// construction (keyring, application pool, schema check), Close, Ping and the pool's statistics,
// plus the settings the application pool reads from the environment and its slow-query log. The
// store keeps no state besides the pool and the keyring, and no in-process lock; several processes
// may share one database, so every guarantee comes from a statement, a row lock or an advisory
// lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "account/pgconn.h"
#include "account/pgpool.h"
#include "account/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/audit/break_glass.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"
#include "platform/identity/oidc.h"
#include "platform/identity/passkey.h"
#include "platform/inspection/inspection.h"
#include "platform/ratelimit/limiter.h"
#include "platform/routing/directory.h"
#include "platform/webhooks/webhooks.h"
#include "secretbox/keyring.h"

namespace zolmer::account {

// NewPgStore uses an empty value of this when the caller passes none. The clock drives
// PgStore::Now; it has no effect on SlowQueryTracer, which measures with the steady clock.
struct PgStoreOptions {
  // The time the store stamps and compares where callers observe it; empty: the system clock.
  base::Clock clock;
};

// Each method below is marked override, so a signature changed in a base interface stops the build
// here instead of quietly adding a second method. A pure virtual method added to a base has to be
// implemented here too, or the class becomes abstract and NewPgStore can no longer construct it.
class PgStore final : public Store,
                      public HealthStore,
                      public AutomationStore,
                      public IdempotencyStore,
                      public UsageRecorder,
                      public RelayConfigurationRepository,
                      public ProductAnalyticsProvider,
                      public AuditChainRepository,
                      public Maintainer,
                      public IdentitySecurityStore,
                      public PrivacyRepository,
                      public platform::identity::IdentityLookup,
                      public platform::identity::OrganizationOIDCRepository,
                      public platform::billing::Repository,
                      public platform::entitlements::OverrideRepository,
                      public platform::audit::BreakGlassRepository,
                      public platform::routing::Directory,
                      public platform::ratelimit::Limiter,
                      public platform::inspection::Repository,
                      public platform::webhooks::Repository {
 public:
  // Takes over the pool and the keyring as they are. The pool must not be null, since Close, Ping
  // and PoolStats use it without a test. Nothing is pinged and no schema is checked here; a store
  // built directly, not through NewPgStore, starts without those checks.
  PgStore(std::unique_ptr<PgPool> pool, secretbox::Keyring secrets, PgStoreOptions options);
  // Calls Close while the members are still alive. After an explicit Close the pool is therefore
  // closed a second time. Because closing waits for lent-out connections, a thread that destroys
  // the store while it holds a lease would wait for itself.
  ~PgStore() override;
  // Declaring the copy operations also keeps the compiler from generating moves. The store thus
  // stays at one address, and the references given out by pool() and secrets() hold for its whole
  // life.
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Refuses new work, waits for lent-out connections and closes them all.
  void Close();
  // Checks that one pooled connection answers.
  base::Result<void> Ping(const base::Context& ctx) override;
  // The return type is qualified because the method's own name hides the type PoolStats inside the
  // class. The definition in pgstore.cc can use the short form, as its return type is looked up in
  // the namespace.
  account::PoolStats PoolStats() const;

  // A connection acquired through this reference counts against the same max_conns as the store's
  // own statements, so holding one for long can make other callers wait. The reference stays valid
  // after Close, which closes the pool but does not destroy it.
  PgPool& pool() { return *pool_; }
  const secretbox::Keyring& secrets() const { return secrets_; }
  // The store clock's time cut to the microsecond, as the database keeps it.
  base::Time Now() const;

  // Workspaces, keys, payment ids, usage counters and deletion (pgstore_accounts.cc).
  base::Result<Account> CreateAccount(std::string_view email, std::string_view slug,
                                      std::string_view plan) override;
  base::Result<Account> AccountByID(std::string_view id) override;
  base::Result<Account> AccountByEmail(std::string_view email) override;
  base::Result<Account> AccountBySlug(std::string_view slug) override;
  base::Result<Account> AccountByStripeCustomer(std::string_view customer_id) override;
  // Checks a workspace's password and answers with an Account; VerifyMemberLogin takes the same
  // two arguments but answers with a Member, so a sign-in path has to choose which of the two it
  // means.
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
  // The list comes without a Result, so an empty one is all a caller would see if the keys could
  // not be read. Code that must tell "no keys" from "no answer" needs another way to find out.
  std::vector<Key> KeysForAccount(std::string_view account_id) override;
  base::Result<KeyedAccount> AccountByKey(std::string_view raw_key) override;
  // Belongs to the usage counters, which UsageForMonth reads by the same workspace and month.
  // RecordUsage, further down, is the entry to the usage ledger and takes a whole record instead
  // of a byte count.
  base::Result<void> AddUsage(std::string_view account_id, std::string_view month,
                              std::int64_t bytes) override;
  std::int64_t UsageForMonth(std::string_view account_id, std::string_view month) override;

  // Public names and custom domains (pgstore_names.cc).
  base::Result<void> ClaimName(std::string_view account_id, std::string_view name) override;
  // Gives up a workspace's claim to a public name. Release, among the lease methods, is a
  // different operation: it takes a relay and a session in place of the workspace.
  base::Result<void> ReleaseName(std::string_view account_id, std::string_view name) override;
  std::optional<Account> AccountForName(std::string_view name) override;
  std::vector<std::string> NamesForAccount(std::string_view account_id) override;
  base::Result<Domain> AddDomain(std::string_view account_id, std::string_view host,
                                 std::string_view route) override;
  std::vector<Domain> DomainsForAccount(std::string_view account_id) override;
  std::optional<Domain> DomainByHost(std::string_view host) override;
  base::Result<void> SetDomainStatus(std::string_view account_id, std::string_view domain_id,
                                     std::string_view status) override;
  base::Result<void> DeleteDomain(std::string_view account_id, std::string_view domain_id) override;
  // Takes no workspace, unlike DomainsForAccount, so nothing in the call narrows the list to one
  // customer.
  std::vector<std::string> VerifiedDomainHosts() override;

  // Route policies and what the relay reads (pgstore_policies.cc).
  base::Result<RoutePolicy> SetRoutePolicy(std::string_view account_id, std::string_view name,
                                           std::string_view basic_user,
                                           std::string_view basic_password,
                                           const std::vector<std::string>& ip_allow,
                                           const std::vector<std::string>& ip_deny,
                                           std::int64_t rate_limit_rpm) override;
  // OIDC, header rules and webhook settings have setters of their own because SetRoutePolicy has
  // no arguments for them. These setters report only success or failure; a caller that needs the
  // resulting policy reads it again, for instance with RoutePolicyByName.
  base::Result<void> SetRouteOIDC(std::string_view account_id, std::string_view name,
                                  const OIDCConfig& oidc) override;
  base::Result<void> SetRouteHeaders(std::string_view account_id, std::string_view name,
                                     std::string_view request_rules,
                                     std::string_view response_rules) override;
  base::Result<void> SetRouteWebhook(std::string_view account_id, std::string_view name,
                                     std::string_view provider, std::string_view secret) override;
  base::Result<void> ClearRoutePolicy(std::string_view account_id, std::string_view name) override;
  std::optional<RoutePolicy> RoutePolicyByName(std::string_view name) override;
  std::vector<RoutePolicy> RoutePoliciesForAccount(std::string_view account_id) override;
  // There are two levels to test: the Result fails when the read fails, and the optional inside is
  // empty when the name has no policy. A relay that treated both alike could serve a protected
  // route as an open one during a database outage. RoutePolicyByName cannot make this distinction.
  base::Result<std::optional<RoutePolicy>> RelayRoutePolicy(std::string_view name) override;
  base::Result<std::optional<Domain>> RelayDomain(std::string_view host) override;
  // The caller names the month, so the gate is asked about the same month label that usage is
  // counted under. No optional is involved: the call yields a gate or an error.
  base::Result<AccountGate> RelayAccountGate(std::string_view account_id,
                                             std::string_view month) override;

  // The audit chain and the retention sweep (pgstore_audit.cc).
  void AddAudit(std::string_view account_id, std::string_view actor, std::string_view action,
                std::string_view target, std::string_view ip, std::string_view detail) override;
  std::vector<AuditEvent> AuditForAccount(std::string_view account_id, int limit,
                                          int offset) override;
  base::Result<std::string> AuditChainAnchor(const base::Context& ctx,
                                             std::string_view account_id) override;
  // Both the time and the retention policy come from the caller, so a sweep can be run for a
  // chosen instant without changing the store's clock.
  base::Result<MaintenanceResult> Maintain(const base::Context& ctx, base::Time now,
                                           const RetentionPolicy& policy) override;

  // Route and TCP leases, the shared rate limit and inspector metadata (pgstore_cluster.cc).
  base::Result<platform::routing::LeaseClaim> Claim(const platform::routing::Lease& lease,
                                                    base::Time now) override;
  // low and high are plain ints next to each other, so the compiler accepts them swapped. Claim
  // has no such range because a route lease is asked for by name.
  base::Result<platform::routing::TCPLeaseClaim> ClaimTCP(const platform::routing::TCPLease& lease,
                                                          int low, int high,
                                                          base::Time now) override;
  // An empty optional is the normal answer for a name without a lease, while an error means the
  // directory could not be asked. Passing the same now to Claim and Lookup lets one decision rest
  // on one instant.
  base::Result<std::optional<platform::routing::Lease>> Lookup(std::string_view name,
                                                               base::Time now) override;
  base::Result<std::optional<platform::routing::TCPLease>> LookupTCP(int port,
                                                                     base::Time now) override;
  // Takes the name together with the relay and session, the same three values as Renew. The result
  // tells only that the call worked, not whether a lease was there to release.
  base::Result<void> Release(std::string_view name, std::string_view relay_id,
                             std::string_view session_id) override;
  base::Result<void> ReleaseTCP(int port, std::string_view relay_id,
                                std::string_view session_id) override;
  // The new expiry is an absolute time that the caller works out, not a length to add. A Result
  // holding false still converts to true in an if, so the caller must test both the Result and the
  // bool inside to learn whether the lease was renewed.
  base::Result<bool> Renew(std::string_view name, std::string_view relay_id,
                           std::string_view session_id, base::Time expires_at) override;
  base::Result<bool> RenewTCP(int port, std::string_view relay_id, std::string_view session_id,
                              base::Time expires_at) override;
  // Limit and window are given at each call rather than stored with the key, so callers that share
  // a key should pass the same pair. An error is not a refusal: the caller has to decide whether a
  // request passes when the shared limit cannot be consulted.
  base::Result<bool> Allow(const base::Context& ctx, std::string_view key, std::int64_t limit,
                           base::Duration window, base::Time now) override;
  base::Result<std::optional<platform::inspection::Event>> InspectorMetadataByID(
      const base::Context& ctx, std::string_view account_id, std::string_view event_id,
      const std::vector<std::string>& names) override;
  base::Result<std::vector<platform::inspection::Event>> RecentInspectorMetadata(
      const base::Context& ctx, std::string_view account_id, const std::vector<std::string>& names,
      int limit) override;
  base::Result<void> StoreInspectorMetadata(const base::Context& ctx,
                                            const platform::inspection::Event& event) override;

  // Identities, one-time tokens, passwords, second factors and browser sessions
  // (pgstore_identity.cc).
  base::Result<platform::identity::Identity> IdentityByEmail(std::string_view email) override;
  base::Result<platform::identity::Identity> IdentityByID(std::string_view identity_id) override;
  base::Result<void> SetEmailVerified(std::string_view identity_id, base::Time at) override;
  // Takes an identity id, while SetPassword takes a workspace id. Both are string views, so a
  // mix-up compiles.
  base::Result<void> SetIdentityPassword(std::string_view identity_id,
                                         std::string_view password) override;
  base::Result<std::string> IssueIdentityToken(std::string_view identity_id,
                                               platform::identity::TokenPurpose purpose,
                                               base::Time expires_at) override;
  // The tokens are one-time, so this is no way to merely inspect one. The purpose passed to
  // IssueIdentityToken is asked for again here, which means each flow has to know what its token
  // was issued for.
  base::Result<platform::identity::Identity> ConsumeIdentityToken(
      std::string_view token, platform::identity::TokenPurpose purpose, base::Time now) override;
  // Secret, recovery hashes, enabled flag and last used step travel together. To change just one
  // of them, for example to switch enabled on, the caller must supply the others again; TOTP
  // returns the configuration to start from.
  base::Result<void> SetTOTP(std::string_view identity_id, std::string_view secret,
                             const std::vector<std::string>& recovery_hashes, bool enabled,
                             std::int64_t last_used_step) override;
  base::Result<platform::identity::MFAConfig> TOTP(std::string_view identity_id) override;
  // Needs the time because a TOTP code belongs to a time step; a recovery code does not, so
  // ConsumeRecoveryCode takes none. Both answer with a bool inside a Result, which keeps a code
  // that does not match apart from a failed database call.
  base::Result<bool> ConsumeTOTP(std::string_view identity_id, std::string_view code,
                                 base::Time now) override;
  base::Result<bool> ConsumeRecoveryCode(std::string_view identity_id,
                                         std::string_view code) override;
  base::Result<void> PutSession(const Session& session) override;
  // An optional without a Result: a caller sees the same empty value for an unknown token and for
  // a lookup that could not be made.
  std::optional<Session> GetSession(std::string_view token) override;
  base::Result<void> DeleteSession(std::string_view token) override;
  base::Result<void> DeleteSessionsForAccount(std::string_view account_id,
                                              std::string_view keep_token) override;
  std::vector<Session> SessionsForIdentity(std::string_view identity_id) override;
  // Revokes by session id, as UpdateSessionAuthentication updates by session id, whereas
  // GetSession and DeleteSession take the token. The two kinds of string are not interchangeable,
  // and the types do not show a mix-up.
  base::Result<void> RevokeIdentitySession(std::string_view identity_id,
                                           std::string_view session_id) override;
  // Both times are passed at each call, in this order and with the same type. A caller that has
  // renewed only one of them must hand over the current value of the other.
  base::Result<void> UpdateSessionAuthentication(std::string_view session_id,
                                                 base::Time authenticated_at,
                                                 base::Time mfa_at) override;

  // Members and invitations (pgstore_members.cc).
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

  // Passkeys, WebAuthn ceremonies, organisation sign-on and break-glass (pgstore_passkeys.cc).
  base::Result<std::vector<platform::identity::WebAuthnCredential>> Passkeys(
      std::string_view identity_id) override;
  base::Result<void> SavePasskey(const platform::identity::WebAuthnCredential& credential) override;
  base::Result<void> DeletePasskey(std::string_view identity_id,
                                   std::string_view credential_id) override;
  // A ceremony starts in one request and finishes in another, which may reach a different process
  // on the same database; keeping it here rather than in memory lets either process finish it.
  // ConsumeWebAuthnCeremony ends it, since a WebAuthn challenge must serve only once.
  base::Result<void> PutWebAuthnCeremony(
      const platform::identity::WebAuthnCeremony& ceremony) override;
  base::Result<platform::identity::WebAuthnCeremony> ConsumeWebAuthnCeremony(
      std::string_view ceremony_id, std::string_view identity_id, std::string_view kind,
      base::Time now) override;
  base::Result<void> SaveOrganizationOIDC(
      const platform::identity::OrganizationOIDCConfig& config) override;
  base::Result<platform::identity::OrganizationOIDCConfig> OrganizationOIDC(
      std::string_view account_id) override;
  base::Result<void> PutOIDCCeremony(const platform::identity::OIDCCeremony& ceremony) override;
  // Looks the ceremony up by the hash of the state, so a caller that gets the raw state back from
  // the provider's redirect has to hash it first, in the same way as when the ceremony was put.
  base::Result<platform::identity::OIDCCeremony> ConsumeOIDCCeremony(std::string_view state_hash,
                                                                     base::Time now) override;
  // Takes the request by const reference and returns no value, so the store cannot hand back an
  // id: the caller must choose it beforehand. ApproveBreakGlass and ExecuteBreakGlass then refer
  // to the request by that id, each naming its own actor and returning the request.
  base::Result<void> CreateBreakGlass(const platform::audit::BreakGlassRequest& r) override;
  base::Result<platform::audit::BreakGlassRequest> BreakGlassByID(std::string_view id) override;
  base::Result<platform::audit::BreakGlassRequest> ApproveBreakGlass(std::string_view id,
                                                                     std::string_view approver,
                                                                     base::Time now) override;
  base::Result<platform::audit::BreakGlassRequest> ExecuteBreakGlass(std::string_view id,
                                                                     std::string_view executor,
                                                                     base::Time now) override;

  // Billing and the usage ledger (pgstore_billing.cc).
  base::Result<platform::billing::ApplyResult> ApplyBillingTransition(
      const base::Context& ctx, const platform::billing::Event& event) override;
  // The bool is an answer and not the success of the call; test the Result first, then the value.
  // ApplyBillingTransition returns an ApplyResult where this has only the two outcomes.
  base::Result<bool> ApplyBillingEvent(const BillingEvent& event) override;
  base::Result<platform::billing::Subscription> BillingSubscription(
      const base::Context& ctx, std::string_view account_id, std::string_view product) override;
  base::Result<void> ReconcileBillingSubscription(
      const base::Context& ctx, const platform::billing::Subscription& s) override;
  base::Result<void> RecordUsage(const UsageRecord& record) override;
  base::Result<std::int64_t> ReconcileUsage(std::string_view account_id, std::string_view product,
                                            std::string_view metric,
                                            std::string_view month) override;

  // Service accounts, idempotency records, overrides and product analytics (pgstore_automation.cc).
  base::Result<ServiceAccount> CreateServiceAccount(std::string_view account_id,
                                                    std::string_view name) override;
  std::vector<ServiceAccount> ServiceAccountsForAccount(std::string_view account_id) override;
  // Scopes and allowed CIDRs are both lists of strings side by side, so swapped arguments would
  // compile.
  base::Result<IssuedKey> IssueServiceToken(std::string_view account_id,
                                            std::string_view service_account_id,
                                            std::string_view label,
                                            const std::vector<std::string>& scopes,
                                            const std::vector<std::string>& allowed_cidrs,
                                            base::Time expires_at) override;
  // No label, scopes, address ranges or expiry can be given here, unlike in IssueServiceToken, so
  // a caller that wants to change any of these issues a new token instead.
  base::Result<IssuedKey> RotateServiceToken(std::string_view account_id,
                                             std::string_view key_id) override;
  base::Result<void> DisableServiceAccount(std::string_view account_id,
                                           std::string_view service_account_id) override;
  // Comes before the guarded work; CompleteIdempotency or FailIdempotency follows with the same
  // scope, key and request hash. The hash lets a retry of the same request be told from a key
  // reused for a different one. As the records live in the database, a retry may arrive at another
  // process.
  base::Result<IdempotencyBegin> BeginIdempotency(std::string_view scope, std::string_view key,
                                                  std::string_view request_hash) override;
  base::Result<void> CompleteIdempotency(std::string_view scope, std::string_view key,
                                         std::string_view request_hash, int code,
                                         std::string_view body) override;
  base::Result<void> FailIdempotency(std::string_view scope, std::string_view key,
                                     std::string_view request_hash) override;
  base::Result<void> PutEntitlementOverride(const base::Context& ctx,
                                            const platform::entitlements::Override& o) override;
  // Here the list sits inside a Result, so an empty one really means that there are no overrides
  // to apply, and a failed read cannot pass for it.
  base::Result<std::vector<platform::entitlements::Override>> EntitlementOverrides(
      const base::Context& ctx, std::string_view account_id, std::string_view product,
      base::Time now) override;
  base::Result<ProductAnalyticsSnapshot> ProductAnalytics(const base::Context& ctx,
                                                          base::Time now) override;

  // Privacy jobs (pgstore_privacy.cc).
  base::Result<account::PrivacyJob> RequestPrivacyJob(const base::Context& ctx,
                                                      std::string_view account_id,
                                                      std::string_view kind) override;
  // The caller cannot pick the job and is not told which one was handled. A successful result
  // therefore does not reveal, by itself, whether any work was waiting.
  base::Result<void> ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) override;
  base::Result<account::PrivacyJob> PrivacyJob(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view job_id) override;
  // Needs only the job id, where PrivacyJob wants the workspace as well. In both, the type is
  // written account::PrivacyJob because the method of that name hides it within the class.
  base::Result<account::PrivacyJob> PublicPrivacyJob(const base::Context& ctx,
                                                     std::string_view job_id) override;
  base::Result<std::string> PrivacyExportArtifact(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view job_id) override;
  // The deletion ledger, which the privacy-ledger command carries across a database restore:
  // the tombstones completed strictly after a time, oldest first; the workspace id a tombstone
  // names once its sealed form opens and matches its fingerprint (nothing is written); and the
  // deletion applied again, answering whether a workspace row was deleted now.
  base::Result<std::vector<PrivacyDeletionRecord>> PrivacyDeletionRecords(const base::Context& ctx,
                                                                          base::Time after);
  // The sealed form opens only with the right key, so a ledger carried across a restore needs a
  // keyring that still holds the key it was sealed under.
  base::Result<std::string> OpenPrivacyDeletionRecord(const PrivacyDeletionRecord& record) const;
  // False is a normal answer: no workspace row was deleted by this call, for instance because it
  // had already gone. A ledger can thus be replayed over a database that has part of its deletions
  // applied.
  base::Result<bool> ReapplyPrivacyDeletion(const base::Context& ctx,
                                            const PrivacyDeletionRecord& record);

  // The webhook outbox (pgstore_webhooks.cc).
  base::Result<platform::webhooks::CreatedEndpoint> CreateWebhookEndpoint(
      std::string_view account_id, std::string_view url,
      const std::vector<std::string>& events) override;
  base::Result<std::vector<platform::webhooks::Endpoint>> WebhookEndpoints(
      std::string_view account_id) override;
  base::Result<void> DeleteWebhookEndpoint(std::string_view account_id,
                                           std::string_view endpoint_id) override;
  base::Result<void> EnqueueWebhook(std::string_view account_id, std::string_view event_id,
                                    std::string_view event_type, std::string_view payload) override;
  // First half of a delivery: the worker claims it, sends the request, then reports the status and
  // error text through CompleteWebhookDelivery. The return type has no optional, so a caller
  // cannot expect an empty value when nothing is due.
  base::Result<platform::webhooks::ClaimedDelivery> ClaimWebhookDelivery(const base::Context& ctx,
                                                                         base::Time now) override;
  base::Result<void> CompleteWebhookDelivery(const platform::webhooks::Delivery& delivery,
                                             int status, std::string_view error_text,
                                             base::Time now) override;
  base::Result<std::vector<platform::webhooks::Delivery>> WebhookDeliveries(
      std::string_view account_id, int limit, int offset) override;

 private:
  // Close leaves this pointer in place, so it stays non-null from construction to destruction.
  std::unique_ptr<PgPool> pool_;
  secretbox::Keyring secrets_;
  PgStoreOptions options_;
};

// Opens the store on a database at this executable's schema version: the keyring from
// ZOLMER_ENVELOPE_KEYS, the application pool, a ping and the schema check. On failure nothing is
// left open.
base::Result<std::unique_ptr<PgStore>> NewPgStore(const base::Context& ctx,
                                                  const std::string& database_url,
                                                  PgStoreOptions options = {});

// The integer in the environment variable name (decimal, blanks trimmed) when it lies in
// [min, max]; otherwise def.
std::int64_t EnvInt(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max);
// The positive duration in the environment variable name ("250ms", "1m30s"); otherwise def.
base::Duration EnvDuration(const std::string& name, base::Duration def);

// The application pool's settings from the environment.
struct ApplicationPoolSettings {
  // These defaults repeat the ones passed in ApplicationPoolSettingsFromEnv, which overwrites each
  // field. Change a default in both places, or a default-built value and an empty environment will
  // disagree.
  int max_conns = 20;
  int min_conns = 2;
  base::Duration statement_timeout = std::chrono::seconds(15);
  // Shorter than the statement timeout, so that by default a statement stuck behind a lock fails
  // with the lock error after 5 seconds, not with the general timeout after 15. The two are read
  // independently; a lock timeout set at or above the statement timeout loses this effect.
  base::Duration lock_timeout = std::chrono::seconds(5);
  base::Duration slow_query = std::chrono::milliseconds(250);
};
// Reads the environment anew at each call. A pool that already exists keeps the values it was
// built with.
ApplicationPoolSettings ApplicationPoolSettingsFromEnv();
// A duration as the server's run-time parameter: whole milliseconds rounded up and "ms".
std::string PgMilliseconds(base::Duration d);

// The application pool for database_url (no connection is opened yet).
base::Result<std::unique_ptr<PgPool>> ApplicationPool(const std::string& database_url);

// Logs every statement that takes at least threshold: its time, command tag, error and text
// (white space collapsed, cut at 300 bytes). Arguments are never logged.
class SlowQueryTracer : public PgQueryTracer {
 public:
  explicit SlowQueryTracer(base::Duration threshold) : threshold_(threshold) {}
  // Returns before any formatting when the statement was faster than the threshold, so a fast
  // statement costs little more than one clock reading.
  void TraceQueryEnd(const Trace& trace, std::string_view command_tag,
                     const std::optional<base::Error>& err) override;
  // The log line for a statement that took elapsed.
  static std::string Line(base::Duration elapsed, std::string_view command_tag,
                          const std::optional<base::Error>& err, std::string_view sql);

 private:
  // Set once and then only read, so one tracer can serve several connections at the same time
  // without a lock.
  base::Duration threshold_;
};

}  // namespace zolmer::account
