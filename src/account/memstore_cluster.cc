// MemStore: the route directory of a relay cluster and the shared rate limiter.
#include <algorithm>
#include <mutex>

#include "account/memstore_state.h"
#include "platform/ratelimit/limiter.h"

namespace zolmer::account {

namespace routing = platform::routing;

namespace {

template <typename L>
bool HeldBy(const L& lease, std::string_view relay_id, std::string_view session_id) {
  return lease.relay_id == relay_id && lease.session_id == session_id;
}

}  // namespace

base::Result<routing::LeaseClaim> MemStore::Claim(const routing::Lease& lease, base::Time now) {
  if (auto ok = routing::CheckClaim(lease, now); !ok) return base::Fail(ok.error());
  std::unique_lock lock(s_->mu);
  auto it = s_->route_leases.find(lease.name);
  if (it != s_->route_leases.end() && routing::IsLive(it->second.expires_at, now) &&
      routing::HolderKeeps(it->second.session_id, lease.session_id)) {
    return routing::LeaseClaim{.lease = it->second, .held = false};
  }
  s_->route_leases.insert_or_assign(lease.name, lease);
  return routing::LeaseClaim{.lease = lease, .held = true};
}

base::Result<bool> MemStore::Renew(std::string_view name, std::string_view relay_id,
                                   std::string_view session_id, base::Time expires_at) {
  std::unique_lock lock(s_->mu);
  auto it = s_->route_leases.find(name);
  // Liveness is not checked: a holder revives its own expired lease while nobody took the name.
  if (it == s_->route_leases.end() || !HeldBy(it->second, relay_id, session_id)) return false;
  it->second.expires_at = expires_at;
  return true;
}

base::Result<void> MemStore::Release(std::string_view name, std::string_view relay_id,
                                     std::string_view session_id) {
  std::unique_lock lock(s_->mu);
  auto it = s_->route_leases.find(name);
  if (it != s_->route_leases.end() && HeldBy(it->second, relay_id, session_id)) {
    s_->route_leases.erase(it);
  }
  return {};
}

base::Result<std::optional<routing::Lease>> MemStore::Lookup(std::string_view name,
                                                             base::Time now) {
  std::shared_lock lock(s_->mu);
  auto it = s_->route_leases.find(name);
  if (it == s_->route_leases.end() || !routing::IsLive(it->second.expires_at, now)) {
    return std::nullopt;
  }
  return it->second;
}

base::Result<routing::TCPLeaseClaim> MemStore::ClaimTCP(const routing::TCPLease& lease, int low,
                                                        int high, base::Time now) {
  if (auto ok = routing::CheckTCPClaim(lease, low, high, now); !ok) {
    return base::Fail(ok.error());
  }
  std::unique_lock lock(s_->mu);
  auto& ports = s_->tcp_leases;
  // Expired leases go first, so their ports count as free below.
  std::erase_if(ports, [&](const auto& p) { return !routing::IsLive(p.second.expires_at, now); });
  for (auto& [port, held] : ports) {
    if (held.name != lease.name) continue;
    // The name keeps its port; whoever wins the session comparison holds it.
    if (routing::HolderKeeps(held.session_id, lease.session_id)) {
      return routing::TCPLeaseClaim{.lease = held, .held = false};
    }
    held = lease;
    held.port = port;
    return routing::TCPLeaseClaim{.lease = held, .held = true};
  }
  for (int port = low; port <= high; ++port) {
    if (ports.contains(port)) continue;
    routing::TCPLease mine = lease;
    mine.port = port;
    ports.emplace(port, mine);
    return routing::TCPLeaseClaim{.lease = std::move(mine), .held = true};
  }
  return base::Fail(routing::kLeaseUnavailable);
}

base::Result<bool> MemStore::RenewTCP(int port, std::string_view relay_id,
                                      std::string_view session_id, base::Time expires_at) {
  std::unique_lock lock(s_->mu);
  auto it = s_->tcp_leases.find(port);
  if (it == s_->tcp_leases.end() || !HeldBy(it->second, relay_id, session_id)) return false;
  it->second.expires_at = expires_at;
  return true;
}

base::Result<void> MemStore::ReleaseTCP(int port, std::string_view relay_id,
                                        std::string_view session_id) {
  std::unique_lock lock(s_->mu);
  auto it = s_->tcp_leases.find(port);
  if (it != s_->tcp_leases.end() && HeldBy(it->second, relay_id, session_id)) {
    s_->tcp_leases.erase(it);
  }
  return {};
}

base::Result<std::optional<routing::TCPLease>> MemStore::LookupTCP(int port, base::Time now) {
  std::shared_lock lock(s_->mu);
  auto it = s_->tcp_leases.find(port);
  if (it == s_->tcp_leases.end() || !routing::IsLive(it->second.expires_at, now)) {
    return std::nullopt;
  }
  return it->second;
}

namespace {

// Whether the bucket's window has ended at now, so that the next call opens a new one whether the
// bucket is kept or not.
bool Ended(const RateBucket& b, base::Time now) {
  return b.count == 0 || now.Sub(b.start) >= b.window;
}

}  // namespace

base::Result<bool> MemStore::Allow(const base::Context&, std::string_view key, std::int64_t limit,
                                   base::Duration window, base::Time now) {
  if (!platform::ratelimit::ValidLimit(key, limit, window)) return false;
  std::unique_lock lock(s_->mu);
  auto it = s_->rate_buckets.find(key);
  if (it == s_->rate_buckets.end()) {
    // Keys are route names with client addresses, so public traffic makes new ones all the time:
    // buckets whose window has ended are swept whenever their number has doubled.
    if (s_->rate_buckets.size() >= s_->rate_sweep_at) {
      std::erase_if(s_->rate_buckets, [&](const auto& b) { return Ended(b.second, now); });
      s_->rate_sweep_at = std::max(kRateBucketSweepMin, 2 * s_->rate_buckets.size());
    }
    it = s_->rate_buckets.emplace(std::string(key), RateBucket{}).first;
  }
  RateBucket& b = it->second;
  platform::ratelimit::Window w{.start = b.start, .count = b.count};
  const bool allowed = platform::ratelimit::CountCall(w, limit, window, now);
  b.start = w.start;
  b.count = w.count;
  b.window = window;
  return allowed;
}

std::size_t MemStore::RateBucketCount() const {
  std::shared_lock lock(s_->mu);
  return s_->rate_buckets.size();
}

}  // namespace zolmer::account
