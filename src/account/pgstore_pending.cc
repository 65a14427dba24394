// Store operations whose PostgreSQL statements are not written yet: each answers an error naming
// itself (or nothing, where the interface has no error), so the store links while its concerns are
// filled in one file at a time. Every definition here moves to its pgstore_<concern>.cc.

#include <fmt/format.h>

#include "account/pgstore.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace zolmer::account {
namespace {

base::Error Pending(std::string_view op) {
  return base::Error::New(fmt::format("pgstore: {} is not available yet", op));
}

}  // namespace

// clang-format off

//

//

//
// ---- Route policies and what the relay reads (pgstore_policies.cc) ----
base::Result<RoutePolicy> PgStore::SetRoutePolicy(std::string_view account_id, std::string_view name, std::string_view basic_user, std::string_view basic_password, const std::vector<std::string>& ip_allow, const std::vector<std::string>& ip_deny, std::int64_t rate_limit_rpm) { return base::Fail(Pending("SetRoutePolicy")); }
base::Result<void> PgStore::SetRouteOIDC(std::string_view account_id, std::string_view name, const OIDCConfig& oidc) { return base::Fail(Pending("SetRouteOIDC")); }
base::Result<void> PgStore::SetRouteHeaders(std::string_view account_id, std::string_view name, std::string_view request_rules, std::string_view response_rules) { return base::Fail(Pending("SetRouteHeaders")); }
base::Result<void> PgStore::SetRouteWebhook(std::string_view account_id, std::string_view name, std::string_view provider, std::string_view secret) { return base::Fail(Pending("SetRouteWebhook")); }
base::Result<void> PgStore::ClearRoutePolicy(std::string_view account_id, std::string_view name) { return base::Fail(Pending("ClearRoutePolicy")); }
std::optional<RoutePolicy> PgStore::RoutePolicyByName(std::string_view name) { return std::nullopt; }
std::vector<RoutePolicy> PgStore::RoutePoliciesForAccount(std::string_view account_id) { return {}; }
base::Result<std::optional<RoutePolicy>> PgStore::RelayRoutePolicy(std::string_view name) { return base::Fail(Pending("RelayRoutePolicy")); }
base::Result<std::optional<Domain>> PgStore::RelayDomain(std::string_view host) { return base::Fail(Pending("RelayDomain")); }
base::Result<AccountGate> PgStore::RelayAccountGate(std::string_view account_id, std::string_view month) { return base::Fail(Pending("RelayAccountGate")); }

//
// ---- The audit chain and the retention sweep (pgstore_audit.cc) ----
void PgStore::AddAudit(std::string_view account_id, std::string_view actor, std::string_view action, std::string_view target, std::string_view ip, std::string_view detail) {  }
std::vector<AuditEvent> PgStore::AuditForAccount(std::string_view account_id, int limit, int offset) { return {}; }
base::Result<std::string> PgStore::AuditChainAnchor(const base::Context& ctx, std::string_view account_id) { return base::Fail(Pending("AuditChainAnchor")); }
base::Result<MaintenanceResult> PgStore::Maintain(const base::Context& ctx, base::Time now, const RetentionPolicy& policy) { return base::Fail(Pending("Maintain")); }

//
// ---- Route and TCP leases, the shared rate limit and inspector metadata (pgstore_cluster.cc) ----
base::Result<platform::routing::LeaseClaim> PgStore::Claim(const platform::routing::Lease& lease, base::Time now) { return base::Fail(Pending("Claim")); }
base::Result<platform::routing::TCPLeaseClaim> PgStore::ClaimTCP(const platform::routing::TCPLease& lease, int low, int high, base::Time now) { return base::Fail(Pending("ClaimTCP")); }
base::Result<std::optional<platform::routing::Lease>> PgStore::Lookup(std::string_view name, base::Time now) { return base::Fail(Pending("Lookup")); }
base::Result<std::optional<platform::routing::TCPLease>> PgStore::LookupTCP(int port, base::Time now) { return base::Fail(Pending("LookupTCP")); }
base::Result<void> PgStore::Release(std::string_view name, std::string_view relay_id, std::string_view session_id) { return base::Fail(Pending("Release")); }
base::Result<void> PgStore::ReleaseTCP(int port, std::string_view relay_id, std::string_view session_id) { return base::Fail(Pending("ReleaseTCP")); }
base::Result<bool> PgStore::Renew(std::string_view name, std::string_view relay_id, std::string_view session_id, base::Time expires_at) { return base::Fail(Pending("Renew")); }
base::Result<bool> PgStore::RenewTCP(int port, std::string_view relay_id, std::string_view session_id, base::Time expires_at) { return base::Fail(Pending("RenewTCP")); }
base::Result<bool> PgStore::Allow(const base::Context& ctx, std::string_view key, std::int64_t limit, base::Duration window, base::Time now) { return base::Fail(Pending("Allow")); }
base::Result<std::optional<platform::inspection::Event>> PgStore::InspectorMetadataByID(const base::Context& ctx, std::string_view account_id, std::string_view event_id, const std::vector<std::string>& names) { return base::Fail(Pending("InspectorMetadataByID")); }
base::Result<std::vector<platform::inspection::Event>> PgStore::RecentInspectorMetadata(const base::Context& ctx, std::string_view account_id, const std::vector<std::string>& names, int limit) { return base::Fail(Pending("RecentInspectorMetadata")); }
base::Result<void> PgStore::StoreInspectorMetadata(const base::Context& ctx, const platform::inspection::Event& event) { return base::Fail(Pending("StoreInspectorMetadata")); }

//
// ---- Identities, one-time tokens, passwords, second factors and browser sessions (pgstore_identity.cc) ----
base::Result<platform::identity::Identity> PgStore::IdentityByEmail(std::string_view email) { return base::Fail(Pending("IdentityByEmail")); }
base::Result<platform::identity::Identity> PgStore::IdentityByID(std::string_view identity_id) { return base::Fail(Pending("IdentityByID")); }
base::Result<void> PgStore::SetEmailVerified(std::string_view identity_id, base::Time at) { return base::Fail(Pending("SetEmailVerified")); }
base::Result<void> PgStore::SetIdentityPassword(std::string_view identity_id, std::string_view password) { return base::Fail(Pending("SetIdentityPassword")); }
base::Result<std::string> PgStore::IssueIdentityToken(std::string_view identity_id, platform::identity::TokenPurpose purpose, base::Time expires_at) { return base::Fail(Pending("IssueIdentityToken")); }
base::Result<platform::identity::Identity> PgStore::ConsumeIdentityToken( std::string_view token, platform::identity::TokenPurpose purpose, base::Time now) { return base::Fail(Pending("ConsumeIdentityToken")); }
base::Result<void> PgStore::SetTOTP(std::string_view identity_id, std::string_view secret, const std::vector<std::string>& recovery_hashes, bool enabled, std::int64_t last_used_step) { return base::Fail(Pending("SetTOTP")); }
base::Result<platform::identity::MFAConfig> PgStore::TOTP(std::string_view identity_id) { return base::Fail(Pending("TOTP")); }
base::Result<bool> PgStore::ConsumeTOTP(std::string_view identity_id, std::string_view code, base::Time now) { return base::Fail(Pending("ConsumeTOTP")); }
base::Result<bool> PgStore::ConsumeRecoveryCode(std::string_view identity_id, std::string_view code) { return base::Fail(Pending("ConsumeRecoveryCode")); }
base::Result<void> PgStore::PutSession(const Session& session) { return base::Fail(Pending("PutSession")); }
std::optional<Session> PgStore::GetSession(std::string_view token) { return std::nullopt; }
base::Result<void> PgStore::DeleteSession(std::string_view token) { return base::Fail(Pending("DeleteSession")); }
base::Result<void> PgStore::DeleteSessionsForAccount(std::string_view account_id, std::string_view keep_token) { return base::Fail(Pending("DeleteSessionsForAccount")); }
std::vector<Session> PgStore::SessionsForIdentity(std::string_view identity_id) { return {}; }
base::Result<void> PgStore::RevokeIdentitySession(std::string_view identity_id, std::string_view session_id) { return base::Fail(Pending("RevokeIdentitySession")); }
base::Result<void> PgStore::UpdateSessionAuthentication(std::string_view session_id, base::Time authenticated_at, base::Time mfa_at) { return base::Fail(Pending("UpdateSessionAuthentication")); }

//
// ---- Members and invitations (pgstore_members.cc) ----
base::Result<Member> PgStore::AddMember(std::string_view account_id, std::string_view email, std::string_view role) { return base::Fail(Pending("AddMember")); }
base::Result<Member> PgStore::ProvisionMember(std::string_view account_id, std::string_view email, std::string_view role) { return base::Fail(Pending("ProvisionMember")); }
std::vector<Member> PgStore::MembersForAccount(std::string_view account_id) { return {}; }
base::Result<Member> PgStore::MemberByInviteToken(std::string_view token) { return base::Fail(Pending("MemberByInviteToken")); }
base::Result<Member> PgStore::AcceptInvite(std::string_view token, std::string_view password) { return base::Fail(Pending("AcceptInvite")); }
base::Result<Member> PgStore::VerifyMemberLogin(std::string_view email, std::string_view password) { return base::Fail(Pending("VerifyMemberLogin")); }
base::Result<void> PgStore::RemoveMember(std::string_view account_id, std::string_view member_id) { return base::Fail(Pending("RemoveMember")); }
base::Result<void> PgStore::UpdateMemberRole(std::string_view account_id, std::string_view member_id, std::string_view role) { return base::Fail(Pending("UpdateMemberRole")); }

//
// ---- Passkeys, WebAuthn ceremonies, organisation sign-on and break-glass (pgstore_passkeys.cc) ----
base::Result<std::vector<platform::identity::WebAuthnCredential>> PgStore::Passkeys( std::string_view identity_id) { return base::Fail(Pending("Passkeys")); }
base::Result<void> PgStore::SavePasskey(const platform::identity::WebAuthnCredential& credential) { return base::Fail(Pending("SavePasskey")); }
base::Result<void> PgStore::DeletePasskey(std::string_view identity_id, std::string_view credential_id) { return base::Fail(Pending("DeletePasskey")); }
base::Result<void> PgStore::PutWebAuthnCeremony( const platform::identity::WebAuthnCeremony& ceremony) { return base::Fail(Pending("PutWebAuthnCeremony")); }
base::Result<platform::identity::WebAuthnCeremony> PgStore::ConsumeWebAuthnCeremony( std::string_view ceremony_id, std::string_view identity_id, std::string_view kind, base::Time now) { return base::Fail(Pending("ConsumeWebAuthnCeremony")); }
base::Result<void> PgStore::SaveOrganizationOIDC( const platform::identity::OrganizationOIDCConfig& config) { return base::Fail(Pending("SaveOrganizationOIDC")); }
base::Result<platform::identity::OrganizationOIDCConfig> PgStore::OrganizationOIDC( std::string_view account_id) { return base::Fail(Pending("OrganizationOIDC")); }
base::Result<void> PgStore::PutOIDCCeremony(const platform::identity::OIDCCeremony& ceremony) { return base::Fail(Pending("PutOIDCCeremony")); }
base::Result<platform::identity::OIDCCeremony> PgStore::ConsumeOIDCCeremony(std::string_view state_hash, base::Time now) { return base::Fail(Pending("ConsumeOIDCCeremony")); }
base::Result<void> PgStore::CreateBreakGlass(const platform::audit::BreakGlassRequest& r) { return base::Fail(Pending("CreateBreakGlass")); }
base::Result<platform::audit::BreakGlassRequest> PgStore::BreakGlassByID(std::string_view id) { return base::Fail(Pending("BreakGlassByID")); }
base::Result<platform::audit::BreakGlassRequest> PgStore::ApproveBreakGlass(std::string_view id, std::string_view approver, base::Time now) { return base::Fail(Pending("ApproveBreakGlass")); }
base::Result<platform::audit::BreakGlassRequest> PgStore::ExecuteBreakGlass(std::string_view id, std::string_view executor, base::Time now) { return base::Fail(Pending("ExecuteBreakGlass")); }

//

//

//
// ---- Privacy jobs (pgstore_privacy.cc) ----
base::Result<account::PrivacyJob> PgStore::RequestPrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view kind) { return base::Fail(Pending("RequestPrivacyJob")); }
base::Result<void> PgStore::ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) { return base::Fail(Pending("ProcessNextPrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PublicPrivacyJob(const base::Context& ctx, std::string_view job_id) { return base::Fail(Pending("PublicPrivacyJob")); }
base::Result<std::string> PgStore::PrivacyExportArtifact(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyExportArtifact")); }

//
//
// clang-format on

}  // namespace zolmer::account
