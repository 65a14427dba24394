#pragma once

// The records of the hosted product. A workspace is called an account throughout.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/billing/billing.h"
#include "platform/entitlements/entitlements.h"
#include "platform/identity/records.h"

namespace zolmer::account {

// The "tunnels" entitlements of one plan.
struct Plan {
  std::string name;                // the resolved plan id
  std::int64_t max_tunnels = 0;    // quota "tunnels.active"
  std::int64_t monthly_bytes = 0;  // quota "tunnels.monthly_bytes"
  bool custom_domains = false;     // feature "tunnels.custom_domains"
  bool custom_names = false;       // feature "tunnels.custom_names"

  friend bool operator==(const Plan&, const Plan&) = default;
};

// A workspace.
struct Account {
  std::string id;           // a RandID value
  std::string identity_id;  // the owner's sign-in identity; the memory store sets it to id
  std::string email;        // the owner's address, trimmed and lower-cased; may be empty
  std::string slug;         // unique short name, valid for ValidSlug
  // The plan of product "tunnels": as stored, or the effective plan in copies a store hands out.
  std::string plan_name;
  std::string password_hash;  // bcrypt, cost 10; empty means no password
  bool suspended = false;
  std::string stripe_customer;      // the payment provider's customer id, empty when none
  std::string stripe_subscription;  // the payment provider's subscription id, empty when none
  base::Time created_at;
  base::Time email_verified_at;  // zero while unverified
  base::Time activated_at;       // the first successful name claim; zero before

  // PlanByName(plan_name).
  account::Plan Plan() const;
  // The catalog's "tunnels" snapshot for plan_name, without workspace overrides.
  platform::entitlements::Snapshot Entitlements() const;

  friend bool operator==(const Account&, const Account&) = default;
};

// An API key or a service token. The raw key is never stored; Hash finds it again.
struct Key {
  std::string id;
  std::string account_id;
  std::string label;   // trimmed
  std::string scope;   // legacy scope: "agent", "readonly" or "publish"
  std::string prefix;  // the first 14 characters of the raw key
  std::string hash;    // HashKey of the raw key
  base::Time created_at;
  base::Time last_used_at;                 // zero when never used
  base::Time expires_at;                   // zero means never
  std::string service_account_id;          // set for service tokens only
  std::vector<std::string> scopes;         // explicit scopes; when empty, scope decides
  std::vector<std::string> allowed_cidrs;  // empty means any address
  std::string rotated_from;                // the service token this one replaced

  // Whether the key has an expiry and the system time (or now) is strictly after it.
  bool Expired() const;
  bool Expired(base::Time now) const;
  // An explicit scope list grants what it lists ("*" grants everything); otherwise the legacy
  // scope: "agent" grants every scope of kAllScopes, "readonly" only "api:read", anything else
  // "api:read" and "tunnels:publish".
  bool HasScope(std::string_view scope) const;
  bool CanPublish() const;
  // Whether a bare IP address (no port, no zone) lies in allowed_cidrs; an IPv4 address and its
  // IPv4-mapped IPv6 form are the same address. An empty list allows any text.
  bool AllowsIP(std::string_view address) const;

  friend bool operator==(const Key&, const Key&) = default;
};

// Single sign-on at the edge for one public name.
struct OIDCConfig {
  std::string provider;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> allowed;  // who may pass

  // Provider, client id and client secret all set.
  bool On() const;

  friend bool operator==(const OIDCConfig&, const OIDCConfig&) = default;
};

// The JSON object of an OIDCConfig: "provider", "clientId", "clientSecret", "allowed", each left
// out when empty.
std::string OIDCConfigToJson(const OIDCConfig& c);
// Reads that object; unknown keys are ignored, a value of the wrong type is an error.
base::Result<OIDCConfig> OIDCConfigFromJson(std::string_view text);

// The edge policy of one public name, as stored.
struct RoutePolicy {
  std::string name;        // trimmed, lower-cased
  std::string basic_user;  // trimmed
  std::string basic_hash;  // bcrypt of the basic-auth password; empty means no basic auth
  std::vector<std::string> ip_allow;  // CIDR texts
  std::vector<std::string> ip_deny;   // CIDR texts
  std::int64_t rate_limit_rpm = 0;    // 0 means no limit
  std::string webhook_provider;       // empty means no signature check
  std::string webhook_secret;
  std::string req_headers;   // request header rules, trimmed
  std::string resp_headers;  // response header rules, trimmed
  OIDCConfig oidc;

  // Basic auth, an IP list, a rate limit, a webhook check or sign-on is in force.
  bool Protected() const;
  // Protected, or header rules that are not blank. Stores keep a policy only while configured.
  bool Configured() const;

  friend bool operator==(const RoutePolicy&, const RoutePolicy&) = default;
};

inline constexpr std::string_view kDomainPending = "pending";
inline constexpr std::string_view kDomainVerified = "verified";

// A custom domain of a workspace.
struct Domain {
  std::string id;
  std::string account_id;
  std::string host;    // trimmed, lower-cased, valid for ValidDomainHost
  std::string route;   // the public name it serves, normalised
  std::string status;  // "pending" or "verified"
  base::Time created_at;
  base::Time verified_at;  // zero unless verified

  bool Verified() const { return status == kDomainVerified; }

  friend bool operator==(const Domain&, const Domain&) = default;
};

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kMemberInvited = "invited";
inline constexpr std::string_view kMemberActive = "active";

// A workspace member other than the owner.
struct Member {
  std::string id;
  std::string identity_id;  // equals id
  std::string account_id;
  std::string email;
  std::string password_hash;  // empty when none
  std::string role;           // "admin" or "member"
  std::string status;         // "invited" or "active"
  // Stored: the digest of the open invitation token, empty once accepted. The result of
  // AddMember carries the token itself, shown once.
  std::string invite_token;
  base::Time created_at;
  base::Time email_verified_at;

  friend bool operator==(const Member&, const Member&) = default;
};

// A browser session of the control plane.
struct Session {
  std::string token;  // the storage token: a digest of the cookie value, never the value
  std::string id;
  std::string identity_id;
  std::string account_id;
  std::string email;
  std::string role;
  base::Time created_at;
  base::Time last_seen_at;
  base::Time expires_at;
  base::Time absolute_expires_at;
  base::Time authenticated_at;
  base::Time mfa_at;
  std::string ip_address;
  std::string user_agent;

  // The session without its token, as the step-up rule reads it.
  platform::identity::Session Attributes() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// One entry of a workspace's audit log, a link of its hash chain.
struct AuditEvent {
  std::int64_t id = 0;     // "id"
  std::string account_id;  // "accountId"
  base::Time at;           // "at": cut to whole microseconds
  std::string actor;       // "actor"
  std::string action;      // "action", dotted, such as "key.create"
  std::string target;      // "target"
  std::string ip;          // "ip"
  std::string detail;      // "detail"
  std::string prev_hash;   // "prevHash": the previous event's hash or the chain's anchor
  std::string event_hash;  // "eventHash": AuditEventHash of this event

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The JSON object of an event with the keys above in that order, "at" in RFC 3339 with
// nanoseconds.
std::string AuditEventToJson(const AuditEvent& e);

// A non-human principal of a workspace.
struct ServiceAccount {
  std::string id;
  std::string account_id;
  std::string name;       // 1 to 100 bytes, unique per workspace ignoring letter case
  bool disabled = false;  // once set, stays set
  base::Time created_at;

  friend bool operator==(const ServiceAccount&, const ServiceAccount&) = default;
};

// One entry of the idempotent usage ledger.
struct UsageRecord {
  std::string source_id;  // unique
  std::string account_id;
  std::string product;  // the meter writes "tunnels"
  std::string metric;   // the meter writes "bytes"
  std::int64_t quantity = 0;
  base::Time occurred_at;

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

inline constexpr std::string_view kIdempotencyStarted = "started";
inline constexpr std::string_view kIdempotencyCompleted = "completed";

// The state of one idempotent API mutation.
struct IdempotencyRecord {
  std::string request_hash;  // RequestHash of the request
  std::string status;        // "started" or "completed"
  int code = 0;              // the recorded HTTP status
  std::string body;          // the recorded response body

  friend bool operator==(const IdempotencyRecord&, const IdempotencyRecord&) = default;
};

// The older form of a provider billing event.
struct BillingEvent {
  std::string id;
  std::string type;
  std::string payload_hash;
  std::string account_id;
  std::string customer;
  std::string subscription;
  std::string plan;
  platform::billing::Status status;
  base::Time occurred_at;
  base::Time period_end;
  base::Time grace_until;

  friend bool operator==(const BillingEvent&, const BillingEvent&) = default;
};

inline constexpr std::string_view kPrivacyExport = "export";
inline constexpr std::string_view kPrivacyDelete = "delete";
inline constexpr std::string_view kPrivacyPending = "pending";
inline constexpr std::string_view kPrivacyRunning = "running";
inline constexpr std::string_view kPrivacyCompleted = "completed";
inline constexpr std::string_view kPrivacyFailed = "failed";

// An export or deletion job of a workspace's data.
struct PrivacyJob {
  std::string id;
  std::string account_id;
  std::string kind;    // "export" or "delete"
  std::string status;  // "pending", "running", "completed" or "failed"
  std::string error;
  std::int64_t attempts = 0;
  base::Time requested_at;
  base::Time completed_at;
  base::Time expires_at;

  friend bool operator==(const PrivacyJob&, const PrivacyJob&) = default;
};

// One line of a deletion ledger.
struct PrivacyDeletionRecord {
  std::string job_id;                // "jobId"
  std::string encrypted_account_id;  // "encryptedAccountId"
  std::string account_fingerprint;   // "accountFingerprint"
  base::Time completed_at;           // "completedAt"
  base::Time expires_at;             // "expiresAt"

  friend bool operator==(const PrivacyDeletionRecord&, const PrivacyDeletionRecord&) = default;
};

std::string PrivacyDeletionRecordToJson(const PrivacyDeletionRecord& r);

// Counts behind the product metrics.
struct ProductAnalyticsSnapshot {
  std::int64_t accounts = 0;
  std::int64_t verified = 0;
  std::int64_t activated = 0;
  std::int64_t active_1d = 0;
  std::int64_t active_7d = 0;
  std::int64_t active_30d = 0;
  std::int64_t paid = 0;

  friend bool operator==(const ProductAnalyticsSnapshot&,
                         const ProductAnalyticsSnapshot&) = default;
};

}  // namespace zolmer::account
