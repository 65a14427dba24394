#include "relay/agent_pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/registry.h"

namespace zolmer::relay {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

void CloseAll(std::vector<http::BackendConn>& conns) {
  for (auto& c : conns) c.stream->Close();
}

}  // namespace

AgentStreamPool::AgentStreamPool(std::size_t max_per_tunnel, SteadyClock::duration idle_limit)
    : max_per_tunnel_(max_per_tunnel), idle_limit_(idle_limit), state_(std::make_shared<State>()) {}

AgentStreamPool::Shard& AgentStreamPool::ThisThread() {
  // Threads get consecutive slots, so the threads of one I/O pool fall on different shards.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return state_->shards[slot % kShards];
}

std::optional<http::BackendConn> AgentStreamPool::Take(const std::shared_ptr<Tunnel>& tunnel) {
  std::vector<http::BackendConn> stale;
  std::optional<http::BackendConn> out;
  {
    Shard& shard = ThisThread();
    std::lock_guard lock(shard.mu);
    auto it = shard.idle.find(tunnel.get());
    if (it == shard.idle.end()) return std::nullopt;
    auto& conns = it->second.conns;
    if (tunnel->SessionClosed()) {
      stale.reserve(conns.size());
      for (auto& k : conns) stale.push_back(std::move(k.conn));
      shard.idle.erase(it);
    } else {
      if (conns.empty()) return std::nullopt;
      out = std::move(conns.back().conn);
      // An emptied entry stays for the stream's return, which would otherwise make it anew;
      // the sweep removes it if none comes back.
      conns.pop_back();
    }
  }
  tunnel->idle_streams.fetch_sub(static_cast<int>(stale.size()) + (out ? 1 : 0));
  CloseAll(stale);
  return out;
}

void AgentStreamPool::Put(const std::shared_ptr<Tunnel>& tunnel, http::BackendConn conn,
                          const asio::any_io_executor& executor) {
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
  const auto now = SteadyClock::now();
  Shard& shard = ThisThread();
  bool start_sweep = false;
  {
    std::lock_guard lock(shard.mu);
    Idle& idle = shard.idle[tunnel.get()];
    if (!idle.tunnel) idle.tunnel = tunnel;
    idle.conns.push_back({std::move(conn), now});
    start_sweep = !shard.sweeping;
    shard.sweeping = true;
  }
  if (start_sweep) {
    StartSweep(state_, static_cast<std::size_t>(&shard - state_->shards.data()), executor,
               idle_limit_, now + idle_limit_);
  }
}

std::optional<SteadyClock::time_point> AgentStreamPool::Expire(Shard& shard,
                                                               SteadyClock::time_point cutoff,
                                                               SteadyClock::duration idle_limit) {
  std::vector<http::BackendConn> expired;
  std::vector<std::pair<std::shared_ptr<Tunnel>, int>> counts;
  std::optional<SteadyClock::time_point> next;
  {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.idle.begin(); it != shard.idle.end();) {
      auto& conns = it->second.conns;
      const auto end =
          std::find_if(conns.begin(), conns.end(), [&](const Kept& k) { return k.since > cutoff; });
      const int n = static_cast<int>(end - conns.begin());
      if (n > 0) {
        for (auto k = conns.begin(); k != end; ++k) expired.push_back(std::move(k->conn));
        conns.erase(conns.begin(), end);
        counts.emplace_back(it->second.tunnel, n);
      }
      if (conns.empty()) {
        it = shard.idle.erase(it);
        continue;
      }
      const auto at = conns.front().since + idle_limit;
      if (!next || at < *next) next = at;
      ++it;
    }
    if (!next) shard.sweeping = false;
  }
  for (auto& [tunnel, n] : counts) tunnel->idle_streams.fetch_sub(n);
  CloseAll(expired);
  return next;
}

void AgentStreamPool::StartSweep(std::weak_ptr<State> state, std::size_t index,
                                 const asio::any_io_executor& executor,
                                 SteadyClock::duration idle_limit, SteadyClock::time_point first) {
  asio::co_spawn(
      executor,
      [](std::weak_ptr<State> weak, std::size_t index, SteadyClock::duration idle_limit,
         SteadyClock::time_point at) -> net::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_at(at);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto s = weak.lock();
          if (!s) co_return;
          auto next = Expire(s->shards[index], SteadyClock::now() - idle_limit, idle_limit);
          if (!next) co_return;
          at = *next;
        }
      }(std::move(state), index, idle_limit, first),
      asio::detached);
}

void AgentStreamPool::Drop(const Tunnel& tunnel) {
  for (Shard& shard : state_->shards) {
    std::vector<http::BackendConn> dropped;
    std::shared_ptr<Tunnel> it_tunnel;
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.idle.find(&tunnel);
      if (it == shard.idle.end()) continue;
      for (auto& k : it->second.conns) dropped.push_back(std::move(k.conn));
      it_tunnel = std::move(it->second.tunnel);
      shard.idle.erase(it);
    }
    if (!dropped.empty()) it_tunnel->idle_streams.fetch_sub(static_cast<int>(dropped.size()));
    CloseAll(dropped);
  }
}

std::size_t AgentStreamPool::size() const {
  std::size_t n = 0;
  for (const Shard& shard : state_->shards) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, idle] : shard.idle) n += idle.conns.size();
  }
  return n;
}

}  // namespace zolmer::relay
