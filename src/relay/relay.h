#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/admission.h"
#include "relay/edge_options.h"
#include "relay/hooks.h"
#include "relay/registry.h"
#include "relay/telemetry.h"

namespace zolmer::platform::ratelimit {
class Limiter;
}
namespace zolmer::platform::routing {
class Directory;
}

namespace zolmer::relay {

class EdgeSignOn;
class PolicyProvider;
class RateWindows;
class Recorder;
struct RequestLog;

// A relay's place in a cluster of relays that share one route directory. Without a directory
// the relay is on its own.
struct ClusterConfig {
  std::shared_ptr<platform::routing::Directory> directory;
  std::string relay_id;
  std::string internal_url;  // where the other relays reach this one, without a trailing "/"
  std::string token;         // the shared token of relay-to-relay hops
  std::chrono::nanoseconds lease_time = std::chrono::seconds(20);
  std::chrono::nanoseconds renew_every = std::chrono::seconds(5);
  // The directory answers from memory (the memory store): its calls run inline instead of on
  // the blocking pool, which saves two thread hand-offs per hopped request.
  bool directory_never_blocks = false;
};

// Everything a relay is built from, fixed for its lifetime. What is left empty gets the
// self-hosted default named beside it.
struct RelayDeps {
  std::string base_domain;
  // The clock for registration times and the offline queue's ages; none: the system clock.
  std::function<Clock::time_point()> now;
  // Where edge sign-on reaches GitHub and Google.
  SSOOptions sso;
  // The request inspector's settings; none: from the environment.
  std::function<InspectorSettings()> inspector_settings;
  // Gets the metadata of each inspector record; none: records stay in memory only.
  std::function<bool(RequestLog)> inspector_sink;
  // How often a UDP route drops the clients it has not heard from within its idle time.
  std::chrono::nanoseconds udp_sweep_every = std::chrono::seconds(30);
  // Where the relay's counters and decisions go; none: nowhere.
  std::shared_ptr<Telemetry> telemetry;
  // Who may publish which names; none: every agent, each route under its own name.
  std::shared_ptr<Authorizer> authorizer;
  // Refuses the sessions and requests of blocked workspaces; none: nobody is blocked.
  AccountGuard account_guard;
  // Custom domains; none: only names under the base domain are served.
  std::shared_ptr<DomainResolver> domain_resolver;
  // Edge policy of public names; none: every route is open.
  std::shared_ptr<PolicyProvider> policies;
  // Per-minute limits shared by `limiter_replicas` relays (at least 1); none: limits are counted
  // in this process.
  std::shared_ptr<platform::ratelimit::Limiter> limiter;
  int limiter_replicas = 1;
  AdmissionLimits admission;
  // The cluster this relay is part of; without a directory the relay is on its own.
  ClusterConfig cluster;
  // Where new connections are served: the executors of the process's I/O pool in turn; none:
  // strands of the executor that accepted them.
  std::function<boost::asio::any_io_executor()> executors;
};

// Relay is one relay's whole state: its registry, hooks, admission limits, in-flight count and
// draining flag, built once from its dependencies. Several relays can live in one process (tests
// run a cluster in one).
class Relay {
 public:
  explicit Relay(RelayDeps deps);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Registry& registry() { return *registry_; }
  Clock::time_point Now() const { return now_(); }
  std::chrono::nanoseconds udp_sweep_every() const { return udp_sweep_every_; }

  Telemetry& telemetry() const { return *telemetry_; }
  DomainResolver* domain_resolver() const { return domain_resolver_.get(); }
  Authorizer& authorizer() const { return *authorizer_; }
  // An authorizer of workspaces is attached.
  bool HostsWorkspaces() const { return authorizer_->HostsWorkspaces(); }
  const AccountGuard& account_guard() const { return account_guard_; }
  PolicyProvider* policy_provider() const { return policy_provider_.get(); }
  platform::ratelimit::Limiter* distributed_limiter() const { return limiter_.get(); }
  int limiter_replicas() const { return limiter_replicas_; }
  RateWindows& rate_windows() { return *rate_windows_; }
  EdgeSignOn& sign_on() { return *sign_on_; }
  Recorder& inspector() { return *inspector_; }
  const AdmissionLimits& admission_limits() const { return limits_; }

  // Takes an in-flight slot for a public request or TCP connection: the returned action gives it
  // back and must run exactly once; nothing when the relay is at its limit.
  std::optional<std::function<void()>> AcquireIngress();
  std::int64_t inflight() const { return inflight_.load(); }

  // The token relay-to-relay hops must present; empty on a relay that is not clustered.
  const std::string& cluster_token() const { return cluster_.token; }
  const ClusterConfig& cluster() const { return cluster_; }
  bool clustered() const { return cluster_.directory != nullptr; }

  const std::function<boost::asio::any_io_executor()>& executors() const { return executors_; }

  // Not a dependency but a hook of the public handler, which keeps idle agent streams: drops
  // those kept for a tunnel once its session has ended.
  void SetIdleDropper(std::function<void(const Tunnel&)> f) { idle_dropper_ = std::move(f); }
  void DropIdle(const Tunnel& tunnel) const {
    if (idle_dropper_) idle_dropper_(tunnel);
  }

  // From now on registrations are refused as retryable, with relay hints.
  void BeginDrain() { draining_ = true; }
  bool IsDraining() const { return draining_.load(); }

 private:
  std::function<Clock::time_point()> now_;
  std::chrono::nanoseconds udp_sweep_every_;
  std::shared_ptr<Telemetry> telemetry_;
  std::shared_ptr<DomainResolver> domain_resolver_;
  std::shared_ptr<Authorizer> authorizer_;
  AccountGuard account_guard_;
  const AdmissionLimits limits_;
  std::atomic<std::int64_t> inflight_{0};
  std::atomic<bool> draining_{false};
  ClusterConfig cluster_;
  std::function<boost::asio::any_io_executor()> executors_;
  std::function<void(const Tunnel&)> idle_dropper_;
  std::shared_ptr<PolicyProvider> policy_provider_;
  std::shared_ptr<platform::ratelimit::Limiter> limiter_;
  int limiter_replicas_;
  std::unique_ptr<RateWindows> rate_windows_;
  std::unique_ptr<EdgeSignOn> sign_on_;
  std::unique_ptr<Recorder> inspector_;
  std::unique_ptr<Registry> registry_;
};

// The relay hints of ZOLMER_RELAY_HINTS: pieces separated by newlines, blanks, commas,
// semicolons or tabs, trimmed, without repeats, in order of first appearance.
std::vector<std::string> ConfiguredRelayHints();

}  // namespace zolmer::relay
