#include "cloud/config_cache.h"

#include <fmt/format.h>

#include <charconv>

#include "account/rules.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/netip.h"
#include "net/blocking.h"

namespace zolmer::cloud {
namespace {

constexpr auto kPolicyFresh = std::chrono::seconds(3);
constexpr auto kDomainFresh = std::chrono::seconds(3);
constexpr auto kGateFresh = std::chrono::seconds(15);

SnapshotObserver& Observer() {
  static SnapshotObserver observer;
  return observer;
}

std::vector<base::IPPrefix> Networks(const std::vector<std::string>& texts) {
  std::vector<base::IPPrefix> out;
  for (const auto& text : texts) {
    if (auto p = base::IPPrefix::Parse(text)) out.push_back(*p);
  }
  return out;
}

}  // namespace

void SetSnapshotObserver(SnapshotObserver observer) { Observer() = std::move(observer); }

void ObserveSnapshot(std::string_view outcome) {
  if (const auto& o = Observer()) o(outcome);
}

base::Duration SnapshotMaxStaleFrom(std::string_view text) {
  constexpr base::Duration kDefault = std::chrono::minutes(5);
  if (text.empty()) return kDefault;
  auto d = base::ParseDuration(text);
  if (!d || *d < std::chrono::seconds(30)) return kDefault;
  return *d;
}

base::Duration SnapshotMaxStale() {
  return SnapshotMaxStaleFrom(base::Getenv("ZOLMER_RELAY_SNAPSHOT_MAX_STALE"));
}

relay::Policy FailClosedPolicy(std::string_view name) {
  relay::Policy p;
  p.ip_deny.push_back(*base::IPPrefix::Parse("0.0.0.0/0"));
  p.ip_deny.push_back(*base::IPPrefix::Parse("::/0"));
  p.realm = std::string(name);
  return p;
}

std::string HumanGB(std::int64_t bytes) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  if (bytes < kGiB) return fmt::format("{} MB", bytes / kMiB);
  return fmt::format("{} GB", bytes / kGiB);
}

int ConfiguredRelayReplicasFrom(std::string_view text) {
  // Decimal with an optional sign, as an integer parse reads it.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 1;
  if (n < 1 || n > 100) return 1;
  return static_cast<int>(n);
}

int ConfiguredRelayReplicas() {
  return ConfiguredRelayReplicasFrom(base::Getenv("ZOLMER_RELAY_REPLICAS"));
}

relay::Policy RelayPolicyFrom(const account::RoutePolicy& stored, std::string_view name) {
  relay::Policy p;
  p.basic_user = stored.basic_user;
  p.basic_hash = stored.basic_hash;
  p.ip_allow = Networks(stored.ip_allow);
  p.ip_deny = Networks(stored.ip_deny);
  p.rate_limit = stored.rate_limit_rpm;
  p.realm = std::string(name);
  p.webhook_provider = stored.webhook_provider;
  p.webhook_secret = stored.webhook_secret;
  p.req_headers = stored.req_headers;
  p.resp_headers = stored.resp_headers;
  p.oidc.provider = stored.oidc.provider;
  p.oidc.client_id = stored.oidc.client_id;
  p.oidc.client_secret = stored.oidc.client_secret;
  p.oidc.allowed = stored.oidc.allowed;
  return p;
}

// ---- policies ----

StorePolicies::StorePolicies(std::shared_ptr<account::RelayConfigurationRepository> store,
                             CacheOptions options)
    : store_(std::move(store)), now_(std::move(options.now)), cache_(options.max_entries) {}

std::optional<StorePolicies::Answer> StorePolicies::Fresh(const std::string& name, base::Time now) {
  auto e = cache_.Lookup(name);
  if (!e || !(now < e->exp)) return std::nullopt;
  return Answer{e->value, "fresh"};
}

StorePolicies::Answer StorePolicies::Policy(const std::string& name) {
  if (auto a = Fresh(name, base::NowFrom(now_))) {
    ObserveSnapshot(a->outcome);
    return *a;
  }
  auto stored = cache_.Fetch(name, [&] { return store_->RelayRoutePolicy(name); });
  const base::Time now = base::NowFrom(now_);
  if (!stored) {
    if (auto e = cache_.Lookup(name); e && now < e->stale) {
      ObserveSnapshot("stale");
      return Answer{e->value, "stale"};
    }
    ObserveSnapshot("expired_fail_closed");
    return Answer{relay::CompilePolicy(FailClosedPolicy(name)), "expired_fail_closed"};
  }
  std::shared_ptr<const relay::Policy> pol;
  if (stored->has_value() && (*stored)->Configured()) {
    pol = relay::CompilePolicy(RelayPolicyFrom(**stored, name));
  }
  cache_.Put(name, pol, now + kPolicyFresh, now + SnapshotMaxStale(), now);
  ObserveSnapshot("refresh");
  return Answer{pol, "refresh"};
}

net::Task<std::shared_ptr<const relay::Policy>> StorePolicies::PolicyFor(std::string name) {
  if (auto a = Fresh(name, base::NowFrom(now_))) {
    ObserveSnapshot(a->outcome);
    co_return a->policy;
  }
  auto answer = co_await net::Blocking([this, &name] { return Policy(name); });
  co_return answer.policy;
}

// ---- domains ----

StoreDomains::StoreDomains(std::shared_ptr<account::RelayConfigurationRepository> store,
                           CacheOptions options)
    : store_(std::move(store)), now_(std::move(options.now)), cache_(options.max_entries) {}

std::optional<std::string> StoreDomains::RouteForHostNow(const std::string& host) {
  if (auto e = cache_.Lookup(host); e && base::NowFrom(now_) < e->exp) return e->value;
  auto stored = cache_.Fetch(host, [&] { return store_->RelayDomain(host); });
  const base::Time now = base::NowFrom(now_);
  if (!stored) {
    if (auto e = cache_.Lookup(host); e && now < e->stale) return e->value;
    return std::nullopt;
  }
  std::optional<std::string> route;
  if (stored->has_value() && (*stored)->status == account::kDomainVerified) {
    route = (*stored)->route;
  }
  cache_.Put(host, route, now + kDomainFresh, now + SnapshotMaxStale(), now);
  return route;
}

net::Task<std::optional<std::string>> StoreDomains::RouteForHost(std::string host) {
  if (auto e = cache_.Lookup(host); e && base::NowFrom(now_) < e->exp) co_return e->value;
  co_return co_await net::Blocking([this, &host] { return RouteForHostNow(host); });
}

// ---- account gate ----

AccountGate::AccountGate(std::shared_ptr<account::RelayConfigurationRepository> store,
                         GateOptions options)
    : store_(std::move(store)),
      now_(std::move(options.now)),
      catalog_(options.catalog.IsZero() ? platform::entitlements::DefaultCatalog()
                                        : std::move(options.catalog)),
      cache_(options.max_entries) {}

std::optional<relay::GuardAnswer> AccountGate::Fresh(const std::string& account_id,
                                                     base::Time now) {
  auto e = cache_.Lookup(account_id);
  if (!e || !(now < e->exp)) return std::nullopt;
  return e->value;
}

relay::GuardAnswer AccountGate::Check(const std::string& account_id) {
  if (auto v = Fresh(account_id, base::NowFrom(now_))) return *v;
  const std::string month = account::MonthOf(base::NowFrom(now_));
  // The month is part of the merged call's key: callers on both sides of a month change must not
  // share one answer.
  auto gate = cache_.Fetch(account_id + "\n" + month,
                           [&] { return store_->RelayAccountGate(account_id, month); });
  const base::Time now = base::NowFrom(now_);
  relay::GuardAnswer verdict;
  if (!gate) {
    if (auto e = cache_.Lookup(account_id); e && now < e->stale) return e->value;
    verdict = relay::GuardAnswer{true, std::string(kGateUnavailable), true};
  } else if (gate->account.suspended) {
    verdict.blocked = true;
    verdict.reason = std::string(kGateSuspended);
  } else {
    const std::int64_t quota = catalog_.Resolve(account::kTunnelsProduct, gate->account.plan_name)
                                   .Limit("tunnels.monthly_bytes");
    if (quota > 0 && gate->bytes_used >= quota) {
      verdict.blocked = true;
      verdict.reason = fmt::format(
          "monthly bandwidth limit reached on the {} plan ({}). It resets next month — or "
          "upgrade for more.",
          gate->account.plan_name, HumanGB(quota));
    }
  }
  cache_.Put(account_id, verdict, now + kGateFresh, now + SnapshotMaxStale(), now);
  return verdict;
}

relay::AccountGuard AccountGate::Guard() {
  return [this](std::string account_id) -> net::Task<relay::GuardAnswer> {
    if (auto v = Fresh(account_id, base::NowFrom(now_))) co_return *v;
    co_return co_await net::Blocking([this, &account_id] { return Check(account_id); });
  };
}

}  // namespace zolmer::cloud
