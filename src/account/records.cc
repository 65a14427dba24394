/*
 * Answers questions about a record from its own fields: what an account's plan grants, whether a
 * key is expired, holds a scope or may be used from an address, and whether a route policy asks
 * for anything. It also writes sign-on settings, audit events and deletion records as JSON, and
 * reads the first of these back. CanPublish builds on HasScope, and Configured on Protected, which
 * asks OIDCConfig::On, so a change low in such a chain moves the answers above it.
 */
#include "account/records.h"

#include <algorithm>

#include "account/rules.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"

namespace zolmer::account {

account::Plan Account::Plan() const { return PlanByName(plan_name); }

platform::entitlements::Snapshot Account::Entitlements() const {
  return platform::entitlements::DefaultCatalog().Resolve(kTunnelsProduct, plan_name);
}

bool Key::Expired() const { return Expired(base::Now()); }

// The zero time is 0001-01-01, so without the IsZero test a key that has no expiry would count as
// long expired.
bool Key::Expired(base::Time now) const { return !expires_at.IsZero() && now.After(expires_at); }

bool Key::HasScope(std::string_view wanted) const {
  // A non-empty list is the whole answer: with scope "agent" and scopes {"mail:read"}, "api:read"
  // is refused.
  if (!scopes.empty()) {
    return std::any_of(scopes.begin(), scopes.end(),
                       [&](const std::string& s) { return s == wanted || s == "*"; });
  }
  if (scope == kScopeAgent) {
    return std::find(kAllScopes.begin(), kAllScopes.end(), wanted) != kAllScopes.end();
  }
  if (wanted == "api:read") return true;
  // Unknown and empty legacy scopes land here and count as publishing ones; so does "Agent" with a
  // capital, since the comparison is exact.
  return wanted == "tunnels:publish" && scope != kScopeReadonly;
}

bool Key::CanPublish() const { return HasScope("tunnels:publish"); }

namespace {

// An IPv4-mapped IPv6 network of /96 or longer as the IPv4 network it covers, so that both
// spellings match the same addresses.
base::IPPrefix UnmapPrefix(const base::IPPrefix& p) {
  if (!p.addr().Is4In6() || p.bits() < 96) return p;
  auto v4 = base::IPPrefix::Parse(p.addr().Unmap().String() + "/" + std::to_string(p.bits() - 96));
  return v4 ? *v4 : p;
}

}  // namespace

bool Key::AllowsIP(std::string_view address) const {
  if (allowed_cidrs.empty()) return true;
  auto addr = base::IPAddr::Parse(address);
  if (!addr || !addr->zone().empty()) return false;
  const base::IPAddr plain = addr->Unmap();
  for (const auto& cidr : allowed_cidrs) {
    auto prefix = base::IPPrefix::Parse(cidr);
    // An entry that does not parse is skipped, so a list of nothing but such entries refuses every
    // address.
    if (prefix && UnmapPrefix(*prefix).Contains(plain)) return true;
  }
  return false;
}

bool OIDCConfig::On() const {
  return !provider.empty() && !client_id.empty() && !client_secret.empty();
}

std::string OIDCConfigToJson(const OIDCConfig& c) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!c.provider.empty()) j["provider"] = c.provider;
  if (!c.client_id.empty()) j["clientId"] = c.client_id;
  if (!c.client_secret.empty()) j["clientSecret"] = c.client_secret;
  if (!c.allowed.empty()) j["allowed"] = c.allowed;
  return base::JsonEncode(j);
}

base::Result<OIDCConfig> OIDCConfigFromJson(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::JsonNotObject(*parsed, "account.OIDCConfig"));
  OIDCConfig c;
  base::JsonFields f(*parsed, "account.OIDCConfig");
  f.String("provider", c.provider);
  f.String("clientId", c.client_id);
  f.String("clientSecret", c.client_secret);
  f.StringList("allowed", c.allowed);
  // One check after all the reads is enough, and a half-filled c is never returned.
  if (f.error()) return base::Fail(*f.error());
  return c;
}

bool RoutePolicy::Protected() const {
  // basic_user or webhook_secret alone does not count, since neither switches a check on.
  return !basic_hash.empty() || !ip_allow.empty() || !ip_deny.empty() || rate_limit_rpm > 0 ||
         !webhook_provider.empty() || oidc.On();
}

bool RoutePolicy::Configured() const {
  return Protected() || !base::TrimSpace(req_headers).empty() ||
         !base::TrimSpace(resp_headers).empty();
}

platform::identity::Session Session::Attributes() const {
  // Designated initializers must keep the declaration order of platform::identity::Session.
  return platform::identity::Session{.id = id,
                                     .identity_id = identity_id,
                                     .account_id = account_id,
                                     .email = email,
                                     .role = role,
                                     .created_at = created_at,
                                     .last_seen_at = last_seen_at,
                                     .expires_at = expires_at,
                                     .absolute_expires_at = absolute_expires_at,
                                     .authenticated_at = authenticated_at,
                                     .mfa_at = mfa_at,
                                     .ip_address = ip_address,
                                     .user_agent = user_agent};
}

// Empty fields are written too, unlike in OIDCConfigToJson, so every event has the same ten keys.
std::string AuditEventToJson(const AuditEvent& e) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = e.id;
  j["accountId"] = e.account_id;
  j["at"] = base::FormatRFC3339Nano(e.at);
  j["actor"] = e.actor;
  j["action"] = e.action;
  j["target"] = e.target;
  j["ip"] = e.ip;
  j["detail"] = e.detail;
  j["prevHash"] = e.prev_hash;
  j["eventHash"] = e.event_hash;
  return base::JsonEncode(j);
}

std::string PrivacyDeletionRecordToJson(const PrivacyDeletionRecord& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["jobId"] = r.job_id;
  j["encryptedAccountId"] = r.encrypted_account_id;
  j["accountFingerprint"] = r.account_fingerprint;
  j["completedAt"] = base::FormatRFC3339Nano(r.completed_at);
  j["expiresAt"] = base::FormatRFC3339Nano(r.expires_at);
  return base::JsonEncode(j);
}

}  // namespace zolmer::account
