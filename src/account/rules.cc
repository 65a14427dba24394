#include "account/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "account/errors.h"
#include "account/sha256.h"
#include "base/bcrypt.h"
#include "base/encoding.h"
#include "base/netip.h"
#include "base/random.h"
#include "base/strings.h"

namespace zolmer::account {

namespace {

constexpr std::string_view kKeyPrefix = "zolmer_";
constexpr std::size_t kKeyShownPrefix = 14;

// A well-formed cost-10 bcrypt hash of a password nobody knows, compared against when there is no
// stored hash so that every login attempt costs one bcrypt run.
constexpr std::string_view kDummyHash =
    "$2b$10$XBSeu6H.Ytbt84SQtB5/PunNMBglzR1UfFSiJfsblQ5YLfiL.J4Ua";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One label before a dot: 1 to 63 of [a-z0-9-], not starting or ending with "-".
bool ValidInnerLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// The last label: 2 to 63 lower-case letters.
bool ValidTopLabel(std::string_view label) {
  if (label.size() < 2 || label.size() > 63) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A bare address as a single-address network. An IPv4-mapped IPv6 address is written in its IPv4
// form: "::ffff:10.0.0.1/32" would read as an IPv6 /32 network, which covers every IPv4-mapped
// address there is.
std::string SingleAddressNetwork(const base::IPAddr& addr) {
  if (addr.is4() || addr.Is4In6()) return addr.Unmap().String() + "/32";
  return addr.String() + "/128";
}

}  // namespace

Plan PlanByName(std::string_view name) {
  // The catalog is fixed for the life of the process, so a name always resolves alike: each
  // thread keeps the plans of the few names it has seen instead of resolving a snapshot (and
  // copying its tables) on every page.
  constexpr std::size_t kRemembered = 32;
  thread_local std::map<std::string, Plan, std::less<>> seen;
  if (auto it = seen.find(name); it != seen.end()) return it->second;
  const auto snap = platform::entitlements::DefaultCatalog().Resolve(kTunnelsProduct, name);
  Plan plan{.name = snap.plan,
            .max_tunnels = snap.Limit("tunnels.active"),
            .monthly_bytes = snap.Limit("tunnels.monthly_bytes"),
            .custom_domains = snap.Has("tunnels.custom_domains"),
            .custom_names = snap.Has("tunnels.custom_names")};
  if (seen.size() < kRemembered) seen.emplace(std::string(name), plan);
  return plan;
}

const Plan& FreePlan() {
  static const Plan plan = PlanByName("free");
  return plan;
}

const Plan& ProPlan() {
  static const Plan plan = PlanByName("pro");
  return plan;
}

std::string CurrentMonth() { return MonthOf(base::Now()); }

std::string MonthOf(base::Time t) {
  const base::CivilTime c = t.Civil();
  // Written by hand for the years of four digits: the page of every signed-in request asks for
  // the month, and a format call costs more than the rest of it.
  if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12) {
    return fmt::format("{:04d}-{:02d}", c.year, c.month);
  }
  const int y = static_cast<int>(c.year);
  const int m = static_cast<int>(c.month);
  const char out[7] = {static_cast<char>('0' + y / 1000),
                       static_cast<char>('0' + y / 100 % 10),
                       static_cast<char>('0' + y / 10 % 10),
                       static_cast<char>('0' + y % 10),
                       '-',
                       static_cast<char>('0' + m / 10),
                       static_cast<char>('0' + m % 10)};
  return std::string(out, sizeof out);
}

bool ValidSlug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > 30) return false;
  if (!IsLowerAlnum(slug.front()) || !IsLowerAlnum(slug.back())) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

bool ValidDomainHost(std::string_view host) {
  const std::string h = NormalizeName(host);
  if (h.size() > 253) return false;
  const auto labels = base::Split(h, ".");
  if (labels.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (!ValidInnerLabel(labels[i])) return false;
  }
  return ValidTopLabel(labels.back());
}

std::string NormalizeKeyScope(std::string_view scope) {
  if (scope == kScopeAgent || scope == kScopeReadonly) return std::string(scope);
  return std::string(kScopePublish);
}

base::Result<RawKey> NewRawKey() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  RawKey k;
  k.raw = std::string(kKeyPrefix) + base::Base64URLRaw(*bytes);
  k.prefix = k.raw.substr(0, kKeyShownPrefix);
  k.hash = HashKey(k.raw);
  return k;
}

std::string HashKey(std::string_view raw) { return Sha256Hex(raw); }

base::Result<std::string> RandID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

std::string NormalizeName(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

std::string RequestHash(std::string_view bytes) { return Sha256Hex(bytes); }

base::Result<TokenPolicy> NormalizeTokenPolicy(const std::vector<std::string>& scopes,
                                               const std::vector<std::string>& networks) {
  TokenPolicy out;
  std::set<std::string> seen_scopes;
  for (const auto& raw : scopes) {
    std::string s = NormalizeName(raw);
    if (std::find(kAllScopes.begin(), kAllScopes.end(), s) == kAllScopes.end()) {
      return base::Fail(kInvalidTokenPolicy);
    }
    if (seen_scopes.insert(s).second) out.scopes.push_back(std::move(s));
  }
  if (out.scopes.empty()) return base::Fail(kInvalidTokenPolicy);
  std::sort(out.scopes.begin(), out.scopes.end());

  std::set<std::string> seen_networks;
  for (const auto& raw : networks) {
    std::string text(base::TrimSpace(raw));
    if (text.empty()) continue;
    if (auto addr = base::IPAddr::Parse(text); addr && addr->zone().empty()) {
      text = SingleAddressNetwork(*addr);
    }
    auto prefix = base::IPPrefix::Parse(text);
    if (!prefix) return base::Fail(kInvalidTokenPolicy);
    std::string canonical = prefix->Masked().String();
    if (seen_networks.insert(canonical).second) out.networks.push_back(std::move(canonical));
  }
  std::sort(out.networks.begin(), out.networks.end());
  return out;
}

std::string LegacyScopeFor(const std::vector<std::string>& scopes) {
  const bool publish = std::find(scopes.begin(), scopes.end(), "tunnels:publish") != scopes.end();
  return std::string(publish ? kScopePublish : kScopeReadonly);
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (hash.empty()) {
    (void)base::BcryptCompare(kDummyHash, password);
    return false;
  }
  return base::BcryptCompare(hash, password).has_value();
}

std::vector<std::string> CleanCIDRs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    const std::string text(base::TrimSpace(raw));
    if (text.empty()) continue;
    if (base::IPPrefix::Parse(text)) {
      out.push_back(text);
    } else if (auto addr = base::IPAddr::Parse(text); addr && addr->zone().empty()) {
      // A mapped address is written in its IPv4 form (see SingleAddressNetwork).
      out.push_back(addr->Is4In6() ? SingleAddressNetwork(*addr)
                                   : text + (addr->is4() ? "/32" : "/128"));
    }
  }
  return out;
}

std::string NormalizeRole(std::string_view role) {
  if (role == kRoleAdmin || role == kRoleMember) return std::string(role);
  return std::string(kRoleMember);
}

base::Duration SessionIdleTimeout() {
  constexpr base::Duration kDefault = std::chrono::minutes(30);
  // Read on every session lookup, so without building the name or the value as strings: the
  // variable is seldom set. (It is read each time, not once: it may change while the process runs.)
  // The name views a literal, so its data ends in NUL.
  const char* text = std::getenv(kSessionIdleTimeoutEnv.data());
  if (text == nullptr || *text == '\0') return kDefault;
  auto d = base::ParseDuration(text);
  if (!d || *d < std::chrono::minutes(1)) return kDefault;
  return *d;
}

platform::billing::Event BillingTransitionOf(const BillingEvent& e) {
  return {.id = e.id,
          .type = e.type,
          .payload_hash = e.payload_hash,
          .provider = "stripe",
          .account_id = e.account_id,
          .customer_id = e.customer,
          .subscription_id = e.subscription,
          .product = std::string(kTunnelsProduct),
          .plan = e.plan,
          .status = e.status,
          .occurred_at = e.occurred_at,
          .current_period_end = e.period_end,
          .grace_until = e.grace_until};
}

base::Result<bool> BillingEventOutcome(base::Result<platform::billing::ApplyResult> applied) {
  if (!applied) {
    if (applied.error().Is(platform::billing::kEventPayloadConflict)) {
      return base::Fail(kIdempotencyConflict);
    }
    if (applied.error().Is(platform::billing::kSubscriptionNotFound)) return base::Fail(kNotFound);
    return base::Fail(applied.error());
  }
  return applied->applied;
}

}  // namespace zolmer::account
