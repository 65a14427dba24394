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

//

//
//
//
//
//
// ---- Billing and the usage ledger (pgstore_billing.cc) ----
base::Result<platform::billing::ApplyResult> PgStore::ApplyBillingTransition( const base::Context& ctx, const platform::billing::Event& event) { return base::Fail(Pending("ApplyBillingTransition")); }
base::Result<bool> PgStore::ApplyBillingEvent(const BillingEvent& event) { return base::Fail(Pending("ApplyBillingEvent")); }
base::Result<platform::billing::Subscription> PgStore::BillingSubscription( const base::Context& ctx, std::string_view account_id, std::string_view product) { return base::Fail(Pending("BillingSubscription")); }
base::Result<void> PgStore::ReconcileBillingSubscription( const base::Context& ctx, const platform::billing::Subscription& s) { return base::Fail(Pending("ReconcileBillingSubscription")); }
base::Result<void> PgStore::RecordUsage(const UsageRecord& record) { return base::Fail(Pending("RecordUsage")); }
base::Result<std::int64_t> PgStore::ReconcileUsage(std::string_view account_id, std::string_view product, std::string_view metric, std::string_view month) { return base::Fail(Pending("ReconcileUsage")); }

//
// ---- Service accounts, idempotency records, overrides and product analytics (pgstore_automation.cc) ----
base::Result<ServiceAccount> PgStore::CreateServiceAccount(std::string_view account_id, std::string_view name) { return base::Fail(Pending("CreateServiceAccount")); }
std::vector<ServiceAccount> PgStore::ServiceAccountsForAccount(std::string_view account_id) { return {}; }
base::Result<IssuedKey> PgStore::IssueServiceToken(std::string_view account_id, std::string_view service_account_id, std::string_view label, const std::vector<std::string>& scopes, const std::vector<std::string>& allowed_cidrs, base::Time expires_at) { return base::Fail(Pending("IssueServiceToken")); }
base::Result<IssuedKey> PgStore::RotateServiceToken(std::string_view account_id, std::string_view key_id) { return base::Fail(Pending("RotateServiceToken")); }
base::Result<void> PgStore::DisableServiceAccount(std::string_view account_id, std::string_view service_account_id) { return base::Fail(Pending("DisableServiceAccount")); }
base::Result<IdempotencyBegin> PgStore::BeginIdempotency(std::string_view scope, std::string_view key, std::string_view request_hash) { return base::Fail(Pending("BeginIdempotency")); }
base::Result<void> PgStore::CompleteIdempotency(std::string_view scope, std::string_view key, std::string_view request_hash, int code, std::string_view body) { return base::Fail(Pending("CompleteIdempotency")); }
base::Result<void> PgStore::FailIdempotency(std::string_view scope, std::string_view key, std::string_view request_hash) { return base::Fail(Pending("FailIdempotency")); }
base::Result<void> PgStore::PutEntitlementOverride(const base::Context& ctx, const platform::entitlements::Override& o) { return base::Fail(Pending("PutEntitlementOverride")); }
base::Result<std::vector<platform::entitlements::Override>> PgStore::EntitlementOverrides( const base::Context& ctx, std::string_view account_id, std::string_view product, base::Time now) { return base::Fail(Pending("EntitlementOverrides")); }
base::Result<ProductAnalyticsSnapshot> PgStore::ProductAnalytics(const base::Context& ctx, base::Time now) { return base::Fail(Pending("ProductAnalytics")); }

//
// ---- Privacy jobs (pgstore_privacy.cc) ----
base::Result<account::PrivacyJob> PgStore::RequestPrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view kind) { return base::Fail(Pending("RequestPrivacyJob")); }
base::Result<void> PgStore::ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) { return base::Fail(Pending("ProcessNextPrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PublicPrivacyJob(const base::Context& ctx, std::string_view job_id) { return base::Fail(Pending("PublicPrivacyJob")); }
base::Result<std::string> PgStore::PrivacyExportArtifact(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyExportArtifact")); }

//
// ---- The webhook outbox (pgstore_webhooks.cc) ----
base::Result<platform::webhooks::CreatedEndpoint> PgStore::CreateWebhookEndpoint( std::string_view account_id, std::string_view url, const std::vector<std::string>& events) { return base::Fail(Pending("CreateWebhookEndpoint")); }
base::Result<std::vector<platform::webhooks::Endpoint>> PgStore::WebhookEndpoints( std::string_view account_id) { return base::Fail(Pending("WebhookEndpoints")); }
base::Result<void> PgStore::DeleteWebhookEndpoint(std::string_view account_id, std::string_view endpoint_id) { return base::Fail(Pending("DeleteWebhookEndpoint")); }
base::Result<void> PgStore::EnqueueWebhook(std::string_view account_id, std::string_view event_id, std::string_view event_type, std::string_view payload) { return base::Fail(Pending("EnqueueWebhook")); }
base::Result<platform::webhooks::ClaimedDelivery> PgStore::ClaimWebhookDelivery(const base::Context& ctx, base::Time now) { return base::Fail(Pending("ClaimWebhookDelivery")); }
base::Result<void> PgStore::CompleteWebhookDelivery(const platform::webhooks::Delivery& delivery, int status, std::string_view error_text, base::Time now) { return base::Fail(Pending("CompleteWebhookDelivery")); }
base::Result<std::vector<platform::webhooks::Delivery>> PgStore::WebhookDeliveries( std::string_view account_id, int limit, int offset) { return base::Fail(Pending("WebhookDeliveries")); }
//
// clang-format on

}  // namespace zolmer::account
