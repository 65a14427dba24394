#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// Relay is one relay's whole state: its registry, hooks, admission limits, in-flight count and
// draining flag. Hooks are set before serving starts and only read afterwards. Several relays can
// live in one process (tests run a cluster in one).
class Relay {
 public:
  struct Options {
    std::string base_domain;
    // The clock for registration times and the offline queue's ages.
    std::function<Clock::time_point()> now;
    // Where edge sign-on reaches GitHub and Google.
    SSOOptions sso;
    // The request inspector's settings, read at each use; empty: from the environment.
    std::function<InspectorSettings()> inspector_settings;
    // How often a UDP route drops the clients it has not heard from within its idle time.
    std::chrono::nanoseconds udp_sweep_every = std::chrono::seconds(30);
  };
  explicit Relay(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Registry& registry() { return *registry_; }
  Clock::time_point Now() const { return now_(); }
  std::chrono::nanoseconds udp_sweep_every() const { return udp_sweep_every_; }

  void SetTelemetry(std::shared_ptr<Telemetry> t) { telemetry_ = std::move(t); }
  Telemetry& telemetry() const { return *telemetry_; }
  void SetDomainResolver(std::shared_ptr<DomainResolver> r) { domain_resolver_ = std::move(r); }
  DomainResolver* domain_resolver() const { return domain_resolver_.get(); }
  void SetAuthorizer(std::shared_ptr<Authorizer> a) { authorizer_ = std::move(a); }
  Authorizer& authorizer() const { return *authorizer_; }
  // An authorizer of workspaces is attached.
  bool HostsWorkspaces() const { return authorizer_ && authorizer_->HostsWorkspaces(); }
  void SetAccountGuard(AccountGuard g) { account_guard_ = std::move(g); }
  const AccountGuard& account_guard() const { return account_guard_; }

  // Edge policy of public names; without a provider every route is open.
  void SetPolicyProvider(std::shared_ptr<PolicyProvider> p) { policy_provider_ = std::move(p); }
  PolicyProvider* policy_provider() const { return policy_provider_.get(); }
  // Per-minute limits shared by `replicas` relays (at least 1); without one, limits are counted
  // in this process.
  void SetDistributedRateLimiter(std::shared_ptr<platform::ratelimit::Limiter> limiter,
                                 int replicas);
  platform::ratelimit::Limiter* distributed_limiter() const { return limiter_.get(); }
  int limiter_replicas() const { return limiter_replicas_; }
  RateWindows& rate_windows() { return *rate_windows_; }
  EdgeSignOn& sign_on() { return *sign_on_; }

  // The request inspector, and the sink that gets the metadata of each record (none removes it).
  Recorder& inspector() { return *inspector_; }
  void SetInspectorMetadataSink(std::function<bool(RequestLog)> sink);

  void SetAdmissionLimits(AdmissionLimits l);
  AdmissionLimits admission_limits() const;

  // Takes an in-flight slot for a public request or TCP connection: the returned action gives it
  // back and must run exactly once; nothing when the relay is at its limit.
  std::optional<std::function<void()>> AcquireIngress();
  std::int64_t inflight() const { return inflight_.load(); }

  // The token relay-to-relay hops must present; empty on a relay that is not clustered.
  void SetClusterToken(std::string token) { cluster_token_ = std::move(token); }
  const std::string& cluster_token() const { return cluster_token_; }

  // Joins a cluster: names and TCP ports are leased through the directory, and requests for
  // names held by another relay are carried there. Also sets the cluster token.
  void SetRouteDirectory(std::shared_ptr<platform::routing::Directory> directory,
                         std::string relay_id, std::string internal_url, std::string token);
  // Shorter lease times, for tests.
  void SetLeaseTimes(std::chrono::nanoseconds lease_time, std::chrono::nanoseconds renew_every) {
    cluster_.lease_time = lease_time;
    cluster_.renew_every = renew_every;
  }
  void SetDirectoryNeverBlocks(bool never) { cluster_.directory_never_blocks = never; }
  const ClusterConfig& cluster() const { return cluster_; }
  bool clustered() const { return cluster_.directory != nullptr; }

  // Set by the public handler: drops the idle agent streams kept for a session's public name once
  // that session has ended.
  void SetIdleDropper(std::function<void(const std::string& name, const std::string& session)> f) {
    idle_dropper_ = std::move(f);
  }
  void DropIdle(const std::string& name, const std::string& session) const {
    if (idle_dropper_) idle_dropper_(name, session);
  }

  // Where new connections are served: the executors of the process's I/O pool in turn. Without
  // it, connections get strands of the executor that accepted them.
  void SetExecutors(std::function<boost::asio::any_io_executor()> f) { executors_ = std::move(f); }
  const std::function<boost::asio::any_io_executor()>& executors() const { return executors_; }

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
  mutable std::mutex limits_mu_;
  AdmissionLimits limits_;
  std::atomic<std::int64_t> max_inflight_;
  std::atomic<std::int64_t> inflight_{0};
  std::atomic<bool> draining_{false};
  std::string cluster_token_;
  ClusterConfig cluster_;
  std::function<void(const std::string&, const std::string&)> idle_dropper_;
  std::function<boost::asio::any_io_executor()> executors_;
  std::shared_ptr<PolicyProvider> policy_provider_;
  std::shared_ptr<platform::ratelimit::Limiter> limiter_;
  int limiter_replicas_ = 1;
  std::unique_ptr<RateWindows> rate_windows_;
  std::unique_ptr<EdgeSignOn> sign_on_;
  std::unique_ptr<Recorder> inspector_;
  std::unique_ptr<Registry> registry_;
};

// The relay hints of ZOLMER_RELAY_HINTS: pieces separated by newlines, blanks, commas,
// semicolons or tabs, trimmed, without repeats, in order of first appearance.
std::vector<std::string> ConfiguredRelayHints();

}  // namespace zolmer::relay
