/*
 * Keeps the relay's in-memory tables of tunnels, agents, recent names and byte meters, and turns a
 * Host value into the tunnel that serves it. A registration reserves capacity with
 * ReserveCapacity, and Add and AddClient fill the tables that its limits are checked against.
 * Requests go through ResolveHere or Resolve, which share Subdomain, ResolveOnly and ResolveSole.
 * Tunnels are handed out as shared pointers, so one taken from a lookup stays valid after Remove
 * or a later Add drops it from the maps. The tables share mu_, which is not recursive, so no
 * method may call a locking one while holding it.
 */
#include "relay/registry.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/hostport.h"
#include "base/netip.h"
#include "base/random.h"
#include "base/strings.h"
#include "mux/session.h"
#include "relay/capture.h"
#include "relay/hooks.h"
#include "relay/ports.h"

namespace zolmer::relay {
namespace {

constexpr auto kRecentlySeen = std::chrono::minutes(30);
constexpr auto kForgetSeenEvery = std::chrono::minutes(1);

std::int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<Clock::time_point> FromUnixNanos(std::int64_t ns) {
  // Zero is the stored mark for "never active", so it becomes an empty value instead of a date in
  // 1970.
  if (ns <= 0) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<bool> Health(const Tunnel& t) {
  // Before the first heartbeat the health is unknown, which callers see as an empty value and not
  // as unhealthy.
  if (t.got_heartbeat.load() != 1) return std::nullopt;
  return t.healthy.load() == 1;
}

std::string HostOnly(std::string_view host) {
  // Without a colon there is no port to split off (and no error to build).
  if (host.find(':') == std::string_view::npos) return std::string(host);
  if (auto hp = base::SplitHostPort(host)) return hp->host;
  return std::string(host);
}

}  // namespace

// A tunnel without a session counts as closed, so Add does not report it as displaced and
// TCPByPort does not hand it out.
bool Tunnel::SessionClosed() const { return !session || session->IsClosed(); }

void Tunnel::Touch(Clock::time_point now) { last_activity_ns = UnixNanos(now); }

std::string Subdomain(std::string_view host, std::string_view base) {
  const std::string h = base::ToLowerASCII(HostOnly(host));
  if (base.empty()) {
    if (base::IPAddr::Parse(h)) return "";
    const auto dot = h.find('.');
    if (dot == std::string::npos) return "";
    return h.substr(0, dot);
  }
  if (h == base) return "";
  // The leading dot keeps "myexample.com" from matching the base "example.com". Deeper labels stay
  // together: "a.b.example.com" gives "a.b". The host is lowered above but the base is not, so
  // callers must pass it in lower case, as the constructor's base_ is.
  const std::string suffix = "." + std::string(base);
  if (h.size() > suffix.size() && h.ends_with(suffix)) return h.substr(0, h.size() - suffix.size());
  return "";
}

base::Result<std::string> NewLeaseSessionID() {
  auto b = base::RandomBytes(16);
  if (!b) return base::Fail(b.error());
  return base::HexEncode(*b);
}

// The capture store's clock reads now_ through this, so it follows an injected clock and must not
// be used after the registry is gone.
Registry::Registry(RegistryDeps deps)
    : now_(deps.now ? std::move(deps.now) : [] { return Clock::now(); }),
      domain_resolver_(std::move(deps.domain_resolver)),
      hosts_workspaces_(deps.hosts_workspaces),
      limits_(deps.limits),
      base_(base::ToLowerASCII(deps.base)),
      captures_(std::make_unique<CaptureStore>([this] { return now_(); })),
      ports_(std::make_unique<PortAlloc>(ConfiguredTCPPortRange())) {}

// Defined here because the header only forward-declares CaptureStore and PortAlloc, and their
// unique_ptr members need the complete types to be destroyed.
Registry::~Registry() = default;

std::shared_ptr<Tunnel> Registry::Add(const std::string& name, std::shared_ptr<Tunnel> t) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Tunnel> displaced;
  if (auto it = m_.find(name); it != m_.end()) {
    const auto& old = it->second;
    // A session registering the same name again displaces nothing, and neither does taking over
    // from a closed session; only a live tunnel of another session is returned.
    if (old->session != t->session && !old->SessionClosed()) displaced = old;
    if (old->tcp) {
      // The port entry goes only if it still points at the old tunnel, since another name may have
      // taken the port since. This runs before the new tunnel's port is filed, which may be the
      // same one.
      if (auto p = tcp_by_port_.find(old->pub_port); p != tcp_by_port_.end() && p->second == old) {
        tcp_by_port_.erase(p);
      }
    }
  }
  if (t->tcp) tcp_by_port_[t->pub_port] = t;
  // Only an HTTP route's requests wait for its agent: a raw route's streams carry its own
  // protocol, which a queued HTTP request must never be written into.
  const bool http = !t->tcp && !t->udp;
  m_[name] = std::move(t);
  const Clock::time_point now = now_();
  ForgetSeenLocked(now);
  if (http) seen_[name] = now;
  return displaced;
}

void Registry::ForgetSeenLocked(Clock::time_point now) {
  // Every name ever registered would otherwise stay for good, and agents choose their names.
  if (now >= seen_swept_at_ && now - seen_swept_at_ < kForgetSeenEvery) return;
  seen_swept_at_ = now;
  std::erase_if(seen_, [now](const auto& e) { return now - e.second >= kRecentlySeen; });
}

bool Registry::Remove(const std::string& name, const mux::Session* session) {
  std::unique_lock lock(mu_);
  auto it = m_.find(name);
  // Comparing sessions lets a displaced session clean up late without removing the tunnel that
  // replaced it under the same name.
  if (it == m_.end() || it->second->session.get() != session) return false;
  if (auto p = tcp_by_port_.find(it->second->pub_port);
      p != tcp_by_port_.end() && p->second == it->second) {
    tcp_by_port_.erase(p);
  }
  m_.erase(it);
  return true;
}

std::shared_ptr<Tunnel> Registry::TCPByPort(int port) const {
  std::shared_lock lock(mu_);
  auto it = tcp_by_port_.find(port);
  // A closed session's entry can stay in the map until Remove or a replacing Add, so it is
  // filtered out here.
  if (it == tcp_by_port_.end() || it->second->SessionClosed()) return nullptr;
  return it->second;
}

std::shared_ptr<Tunnel> Registry::Lookup(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : it->second;
}

Registry::Resolved Registry::ResolveOnly(std::string name) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(name);
  // The name is returned even without a tunnel, so the caller still knows which name was asked
  // for. Raw routes look the same as absent ones.
  if (it == m_.end() || it->second->tcp || it->second->udp)
    return Resolved{std::move(name), nullptr};
  return Resolved{std::move(name), it->second};
}

Registry::Resolved Registry::ResolveSole() const {
  std::shared_lock lock(mu_);
  // The only tunnel takes requests for any host, unless it is a raw TCP or UDP route. A relay of
  // many workspaces never does this: a stranger's host would reach one workspace's service.
  if (!hosts_workspaces_ && m_.size() == 1 && !m_.begin()->second->tcp &&
      !m_.begin()->second->udp) {
    return Resolved{m_.begin()->first, m_.begin()->second};
  }
  return Resolved{};
}

std::optional<Registry::Resolved> Registry::ResolveHere(std::string_view host) const {
  std::string name = Subdomain(host, base_);
  if (!name.empty()) return ResolveOnly(std::move(name));
  // An empty optional means the resolver must be asked. Resolve relies on this when it uses
  // domain_resolver_ without a null check.
  if (domain_resolver_) return std::nullopt;
  return ResolveSole();
}

net::Task<Registry::Resolved> Registry::Resolve(std::string host) const {
  if (auto here = ResolveHere(host)) co_return std::move(*here);
  // No lock is held across this suspension; the tables are read only after the answer arrives, so
  // the tunnel found is the current holder.
  auto route = co_await domain_resolver_->RouteForHost(base::ToLowerASCII(HostOnly(host)));
  if (route) co_return Resolved{*route, Lookup(*route)};
  co_return ResolveSole();
}

bool Registry::RecentlySeen(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = seen_.find(name);
  // The age is tested again because sweeps run only from Add, and an expired name can linger when
  // nothing registers.
  return it != seen_.end() && now_() - it->second < kRecentlySeen;
}

std::string Registry::AddClient(Client c) {
  std::unique_lock lock(mu_);
  // The sequence only grows, so an id is not reused after RemoveClient.
  c.id = "c" + std::to_string(++client_seq_);
  std::string id = c.id;
  clients_[id] = std::move(c);
  return id;
}

void Registry::RemoveClient(const std::string& id) {
  std::unique_lock lock(mu_);
  clients_.erase(id);
}

std::vector<ClientStat> Registry::ClientsFor(const std::string& account_id) const {
  std::vector<ClientStat> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : clients_) {
      if (c.account_id != account_id) continue;
      // The values fill ClientStat by position; reordering its string fields would mix them up
      // without a compile error.
      out.push_back({c.id, c.remote, c.version, c.os, c.host, c.since, c.names});
    }
  }
  // The map is ordered by id as text, where "c10" comes before "c2", so the rows are sorted by
  // connection time.
  std::stable_sort(out.begin(), out.end(),
                   [](const ClientStat& a, const ClientStat& b) { return a.since < b.since; });
  return out;
}

std::vector<TunnelInfo> Registry::List() const {
  std::vector<TunnelInfo> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, t] : m_) {
    TunnelInfo i;
    i.name = name;
    i.target = t->target;
    i.remote = t->remote;
    i.since = t->since;
    i.requests = t->requests.load();
    i.bytes_to_svc = t->bytes_to_service.load();
    i.bytes_from_svc = t->bytes_from_service.load();
    i.errors = t->errors.load();
    i.last_activity = FromUnixNanos(t->last_activity_ns.load());
    i.healthy = Health(*t);
    out.push_back(std::move(i));
  }
  return out;  // the map keeps names in byte order
}

std::vector<TunnelStat> Registry::StatsFor(const std::vector<std::string>& names) const {
  std::vector<TunnelStat> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& name : names) {
      auto it = m_.find(name);
      // Names without a tunnel are left out, so the result can be shorter than the request; a name
      // given twice yields two rows.
      if (it == m_.end()) continue;
      const Tunnel& t = *it->second;
      TunnelStat s;
      s.name = name;
      s.route = t.route;
      s.target = t.target;
      s.remote = t.remote;
      s.since = t.since;
      s.requests = t.requests.load();
      s.bytes_to_svc = t.bytes_to_service.load();
      s.bytes_from_svc = t.bytes_from_service.load();
      s.errors = t.errors.load();
      s.last_activity = FromUnixNanos(t.last_activity_ns.load());
      s.healthy = Health(t);
      s.tcp = t.tcp;
      s.udp = t.udp;
      s.pub_port = t.pub_port;
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TunnelStat& a, const TunnelStat& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<std::atomic<std::uint64_t>> Registry::AcctMeter(const std::string& account_id) {
  if (account_id.empty()) return nullptr;
  std::unique_lock lock(mu_);
  // Entries are never erased, so a meter held by a caller remains the one FlushUsage reads.
  auto& meter = acct_bytes_[account_id];
  if (!meter) meter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return meter;
}

std::map<std::string, std::uint64_t> Registry::FlushUsage() {
  std::map<std::string, std::uint64_t> out;
  std::unique_lock lock(mu_);
  for (auto& [id, meter] : acct_bytes_) {
    // Reading and zeroing in one atomic step leaves bytes added meanwhile for the next flush. The
    // counts are handed over once, so a caller that drops the map loses them.
    if (const auto v = meter->exchange(0); v > 0) out[id] = v;
  }
  return out;
}

void Registry::Reservation::Release() {
  // The exchange makes an explicit Release followed by the destructor subtract only once. It locks
  // mu_, so it must not run with that lock held.
  if (registry_ == nullptr || done_.exchange(true)) return;
  std::unique_lock lock(registry_->mu_);
  registry_->pending_agents_ -= 1;
  registry_->pending_tunnels_ -= routes_;
}

std::unique_ptr<Registry::Reservation> Registry::ReserveCapacity(std::int64_t routes) {
  const AdmissionLimits& limits = limits_;
  std::unique_lock lock(mu_);
  // Pending reservations count as agents, so parallel registrations cannot all pass on the same
  // free place: with a limit of 10, 8 connected and 2 pending refuse the next.
  if (static_cast<std::int64_t>(clients_.size()) + pending_agents_ >= limits.max_agents) {
    return nullptr;
  }
  // The new routes are already in the sum, so reaching the limit exactly is allowed: 97 live, 1
  // pending and 2 new fit a limit of 100, while 3 new do not.
  if (static_cast<std::int64_t>(m_.size()) + pending_tunnels_ + routes > limits.max_tunnels) {
    return nullptr;
  }
  pending_agents_ += 1;
  pending_tunnels_ += routes;
  return std::make_unique<Reservation>(this, routes);
}

// Includes raw routes, and tunnels with a closed session that are still in the map.
std::size_t Registry::tunnel_count() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

std::size_t Registry::seen_count() const {
  std::shared_lock lock(mu_);
  return seen_.size();
}

std::size_t Registry::client_count() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

}  // namespace zolmer::relay
