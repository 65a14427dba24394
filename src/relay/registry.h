#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/stream.h"
#include "relay/admission.h"

namespace zolmer::mux {
class Session;
}

namespace zolmer::relay {

class CaptureStore;
class DomainResolver;
class PortAlloc;
struct RawPort;

using Clock = std::chrono::system_clock;

// One published route of one agent session.
struct Tunnel {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes_to_service{0};
  std::atomic<std::uint64_t> bytes_from_service{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::int64_t> last_activity_ns{0};  // Unix nanoseconds of the last activity; 0: never
  std::atomic<std::int64_t> lease_expires_ns{0};  // clustered relays: until when the lease holds
  std::atomic<int> healthy{0};
  std::atomic<int> got_heartbeat{0};
  // Agent streams the public handler keeps idle for this tunnel, on all threads together.
  std::atomic<int> idle_streams{0};

  std::shared_ptr<mux::Session> session;
  std::string route;   // the agent's route name, trimmed and lower case
  std::string target;  // the route's local target as registered
  std::string remote;
  std::string account_id;
  std::string public_name;
  std::string lease_session_id;  // the session's connection id
  bool tcp = false;
  bool dev = false;
  bool udp = false;
  int pub_port = 0;
  // The public sockets of a raw route; taken away once, by whoever closes them first.
  std::atomic<std::shared_ptr<RawPort>> raw;
  Clock::time_point since;

  // Whether the tunnel's session has ended.
  bool SessionClosed() const;
  // Records activity now.
  void Touch(Clock::time_point now);
};

// One connected agent.
struct Client {
  std::string id;
  std::string account_id;
  std::string remote;
  std::string version;
  std::string os;
  std::string host;
  Clock::time_point since;
  std::vector<std::string> names;
};

// A connected agent as the control plane sees it.
struct ClientStat {
  std::string id, remote, version, os, host;
  Clock::time_point since;
  std::vector<std::string> routes;
};

// A live tunnel as the control plane sees it.
struct TunnelStat {
  std::string name, route, target, remote;
  Clock::time_point since;
  std::uint64_t requests = 0, bytes_to_svc = 0, bytes_from_svc = 0, errors = 0;
  std::optional<Clock::time_point> last_activity;
  std::optional<bool> healthy;
  bool connected = true;
  bool tcp = false, udp = false;
  int pub_port = 0;
};

// One row of the admin dashboard's tunnel list.
struct TunnelInfo {
  std::string name, target, remote;
  Clock::time_point since;
  std::uint64_t requests = 0, bytes_to_svc = 0, bytes_from_svc = 0, errors = 0;
  std::optional<Clock::time_point> last_activity;
  std::optional<bool> healthy;
};

// The name part of a Host value for a base domain ("app" of "app.example.com:443"); empty when
// the host is the base itself, lies outside it, or (without a base) is an IP address or has a
// single label.
std::string Subdomain(std::string_view host, std::string_view base);

// A new connection id: 32 lower-case hex digits from the secure random source.
base::Result<std::string> NewLeaseSessionID();

// What a registry is built from.
struct RegistryDeps {
  std::string base;  // the base domain public names sit under
  std::function<Clock::time_point()> now;
  // Custom domains; none: only names under the base resolve.
  std::shared_ptr<DomainResolver> domain_resolver;
  // A relay of many workspaces never sends a stranger's host to its only tunnel.
  bool hosts_workspaces = false;
  AdmissionLimits limits;
};

// Registry holds everything the relay knows about live agent sessions: the tunnel behind each
// public name and TCP port, the connected agents, when each name was last registered, and the
// per-workspace byte meters. One readers-writer lock guards it; tunnel counters are atomics.
class Registry {
 public:
  explicit Registry(RegistryDeps deps);
  ~Registry();

  const std::string& base() const { return base_; }

  // Installs t as the holder of name and returns the live tunnel of another session it displaced.
  std::shared_ptr<Tunnel> Add(const std::string& name, std::shared_ptr<Tunnel> t);
  // Removes the name only if its holder belongs to `session`; whether it did.
  bool Remove(const std::string& name, const mux::Session* session);
  std::shared_ptr<Tunnel> TCPByPort(int port) const;

  struct Resolved {
    std::string name;
    std::shared_ptr<Tunnel> tunnel;  // none when no tunnel holds the name here
  };
  // The tunnel for a Host value: a label under the base domain, else a custom domain through the
  // relay's domain resolver, else the only tunnel when exactly one is registered.
  net::Task<Resolved> Resolve(std::string host) const;
  // Resolve when it needs no domain resolver, decided at once; nothing when it needs one.
  std::optional<Resolved> ResolveHere(std::string_view host) const;
  // The tunnel holding a public name, whatever its kind.
  std::shared_ptr<Tunnel> Lookup(const std::string& name) const;

  // Whether the name was registered for an HTTP route less than 30 minutes ago.
  bool RecentlySeen(const std::string& name) const;

  // Files a connected agent under a new id ("c1", "c2", ...) and returns the id.
  std::string AddClient(Client c);
  void RemoveClient(const std::string& id);

  std::vector<ClientStat> ClientsFor(const std::string& account_id) const;
  std::vector<TunnelInfo> List() const;
  std::vector<TunnelStat> StatsFor(const std::vector<std::string>& names) const;

  // The workspace's byte meter (made on first use), or nullptr for an empty id.
  std::shared_ptr<std::atomic<std::uint64_t>> AcctMeter(const std::string& account_id);
  // Takes the bytes counted per workspace since the last flush.
  std::map<std::string, std::uint64_t> FlushUsage();

  // A hold on capacity for a registration of n routes; released once, whatever happens.
  class Reservation {
   public:
    Reservation(Registry* r, std::int64_t routes) : registry_(r), routes_(routes) {}
    ~Reservation() { Release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    void Release();

   private:
    Registry* registry_;
    std::int64_t routes_;
    std::atomic<bool> done_{false};
  };
  // Reserves room for one more agent with n routes within the admission limits.
  std::unique_ptr<Reservation> ReserveCapacity(std::int64_t routes);

  std::size_t tunnel_count() const;
  std::size_t client_count() const;
  // The names RecentlySeen still remembers, some of them no longer recent.
  std::size_t seen_count() const;

  CaptureStore& captures() { return *captures_; }
  PortAlloc& ports() { return *ports_; }

 private:
  // The tunnel of a name under the base domain; the only tunnel, if it takes any host.
  Resolved ResolveOnly(std::string name) const;
  Resolved ResolveSole() const;
  // Drops the names not registered for 30 minutes, at most once a minute. Needs mu_.
  void ForgetSeenLocked(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::shared_ptr<DomainResolver> domain_resolver_;
  const bool hosts_workspaces_;
  const AdmissionLimits limits_;
  std::string base_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tunnel>> m_;
  std::map<int, std::shared_ptr<Tunnel>> tcp_by_port_;
  std::map<std::string, Client> clients_;
  std::uint64_t client_seq_ = 0;
  std::int64_t pending_agents_ = 0;
  std::int64_t pending_tunnels_ = 0;
  std::map<std::string, Clock::time_point> seen_;
  Clock::time_point seen_swept_at_{};
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> acct_bytes_;
  std::unique_ptr<CaptureStore> captures_;
  std::unique_ptr<PortAlloc> ports_;
};

}  // namespace zolmer::relay
