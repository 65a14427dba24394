#include "relay/agent_pool.h"

#include <atomic>

#include "relay/registry.h"

namespace zolmer::relay {
namespace {

void CloseAll(std::vector<http::BackendConn>& conns) {
  for (auto& c : conns) c.stream->Close();
}

}  // namespace

AgentStreamPool::Shard& AgentStreamPool::ThisThread() {
  // Threads get consecutive slots, so the threads of one I/O pool fall on different shards.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return shards_[slot % kShards];
}

std::optional<http::BackendConn> AgentStreamPool::Take(const std::shared_ptr<Tunnel>& tunnel) {
  std::vector<http::BackendConn> stale;
  std::optional<http::BackendConn> out;
  {
    Shard& shard = ThisThread();
    std::lock_guard lock(shard.mu);
    auto it = shard.idle.find(tunnel.get());
    if (it == shard.idle.end()) return std::nullopt;
    if (tunnel->SessionClosed()) {
      stale = std::move(it->second.conns);
      shard.idle.erase(it);
    } else {
      out = std::move(it->second.conns.back());
      it->second.conns.pop_back();
      if (it->second.conns.empty()) shard.idle.erase(it);
    }
  }
  tunnel->idle_streams.fetch_sub(static_cast<int>(stale.size()) + (out ? 1 : 0));
  CloseAll(stale);
  return out;
}

void AgentStreamPool::Put(const std::shared_ptr<Tunnel>& tunnel, http::BackendConn conn) {
  if (tunnel->SessionClosed()) {
    conn.stream->Close();
    return;
  }
  // The limit holds for the tunnel on all threads together.
  if (tunnel->idle_streams.fetch_add(1) >= static_cast<int>(max_per_tunnel_)) {
    tunnel->idle_streams.fetch_sub(1);
    conn.stream->Close();
    return;
  }
  Shard& shard = ThisThread();
  std::lock_guard lock(shard.mu);
  Idle& idle = shard.idle[tunnel.get()];
  if (!idle.tunnel) idle.tunnel = tunnel;
  idle.conns.push_back(std::move(conn));
}

void AgentStreamPool::Drop(const Tunnel& tunnel) {
  for (Shard& shard : shards_) {
    std::vector<http::BackendConn> dropped;
    std::shared_ptr<Tunnel> it_tunnel;
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.idle.find(&tunnel);
      if (it == shard.idle.end()) continue;
      dropped = std::move(it->second.conns);
      it_tunnel = std::move(it->second.tunnel);
      shard.idle.erase(it);
    }
    if (!dropped.empty()) it_tunnel->idle_streams.fetch_sub(static_cast<int>(dropped.size()));
    CloseAll(dropped);
  }
}

std::size_t AgentStreamPool::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, idle] : shard.idle) n += idle.conns.size();
  }
  return n;
}

}  // namespace zolmer::relay
