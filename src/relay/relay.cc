/*
 * Builds a relay from its dependencies, with defaults for what was left empty, and counts the
 * public requests in flight. Members are built in the order the class declares them, so the
 * registry, declared last, can use the clock, resolver, authorizer and limits set before it. The
 * relay hints belong to no relay: they are read from the environment on each call.
 */
#include "relay/relay.h"

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "platform/ratelimit/limiter.h"
#include "relay/inspector.h"
#include "relay/policy.h"
#include "relay/sso.h"

namespace zolmer::relay {

namespace {

ClusterConfig Normalized(ClusterConfig c) {
  while (!c.internal_url.empty() && c.internal_url.back() == '/') c.internal_url.pop_back();
  return c;
}

}  // namespace

// The inspector and the registry get clocks that capture this, so the relay must stay at one
// address.
Relay::Relay(RelayDeps deps)
    : now_(deps.now ? std::move(deps.now) : [] { return Clock::now(); }),
      udp_sweep_every_(deps.udp_sweep_every),
      telemetry_(deps.telemetry ? std::move(deps.telemetry) : std::make_shared<Telemetry>()),
      domain_resolver_(std::move(deps.domain_resolver)),
      authorizer_(deps.authorizer ? std::move(deps.authorizer) : std::make_shared<SharedToken>("")),
      account_guard_(std::move(deps.account_guard)),
      limits_(deps.admission),
      cluster_(Normalized(std::move(deps.cluster))),
      executors_(std::move(deps.executors)),
      policy_provider_(std::move(deps.policies)),
      limiter_(std::move(deps.limiter)),
      limiter_replicas_(deps.limiter_replicas < 1 ? 1 : deps.limiter_replicas),
      rate_windows_(std::make_unique<RateWindows>()),
      sign_on_(std::make_unique<EdgeSignOn>(std::move(deps.sso))),
      inspector_(
          std::make_unique<Recorder>([this] { return Now(); }, std::move(deps.inspector_settings))),
      registry_(std::make_unique<Registry>(RegistryDeps{
          .base = std::move(deps.base_domain),
          .now = [this] { return Now(); },
          .domain_resolver = domain_resolver_,
          .hosts_workspaces = authorizer_->HostsWorkspaces(),
          .limits = limits_,
      })) {
  if (deps.inspector_sink) inspector_->SetSink(std::move(deps.inspector_sink));
}

// Defined here because deleting the members needs the complete types that the header only
// declares.
Relay::~Relay() = default;

std::optional<std::function<void()>> Relay::AcquireIngress() {
  // Counting before checking keeps two callers from both taking the last slot. With a limit of 1,
  // the second caller sees 1 + 1 > 1 and takes its count back.
  if (inflight_.fetch_add(1) + 1 > limits_.max_inflight) {
    inflight_.fetch_sub(1);
    return std::nullopt;
  }
  // The action holds a bare pointer, so the relay must outlive it.
  return [this] { inflight_.fetch_sub(1); };
}

std::vector<std::string> ConfiguredRelayHints() {
  std::vector<std::string> out;
  const std::string raw = base::Getenv("ZOLMER_RELAY_HINTS");
  std::string cur;
  auto flush = [&] {
    const std::string piece(base::TrimSpace(cur));
    cur.clear();
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) {
      out.push_back(piece);
    }
  };
  for (char c : raw) {
    if (c == '\n' || c == ' ' || c == ',' || c == ';' || c == '\t') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last piece has no separator after it: without this, "r1,r2" would lose r2.
  flush();
  return out;
}

}  // namespace zolmer::relay
