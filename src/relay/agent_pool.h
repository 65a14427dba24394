#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/reverse_proxy.h"

namespace zolmer::relay {

struct Tunnel;

// The idle agent streams of the public handler, kept per tunnel (one public name of one agent
// session) so that the next request for it skips opening a stream. Each I/O thread uses a shard
// of its own, so threads do not contend for one lock and a stream goes back to the thread that
// served it. A tunnel's streams go when its session ends (Drop), and at the latest when one is
// next asked for or given back. A stream left idle for `idle_limit` is closed by a sweep that
// runs on the thread of its shard while the shard keeps any, so a burst of requests leaves no
// streams (and no connections of the agent to its service) behind for long.
class AgentStreamPool {
 public:
  static constexpr std::size_t kMaxPerTunnel = 1024;
  static constexpr std::chrono::steady_clock::duration kIdleLimit = std::chrono::seconds(5);

  explicit AgentStreamPool(std::size_t max_per_tunnel = kMaxPerTunnel,
                           std::chrono::steady_clock::duration idle_limit = kIdleLimit);
  AgentStreamPool(const AgentStreamPool&) = delete;
  AgentStreamPool& operator=(const AgentStreamPool&) = delete;

  // An idle stream of the tunnel kept by this thread, with its reader: the one given back last.
  std::optional<http::BackendConn> Take(const std::shared_ptr<Tunnel>& tunnel);
  // Keeps a stream whose response ended cleanly; closes it when the tunnel's session has ended
  // or the tunnel already has as many idle streams as it may. `executor` is this thread's: the
  // shard's sweep runs there.
  void Put(const std::shared_ptr<Tunnel>& tunnel, http::BackendConn conn,
           const boost::asio::any_io_executor& executor);
  // Closes every idle stream of the tunnel, on every thread.
  void Drop(const Tunnel& tunnel);
  // Idle streams in all.
  std::size_t size() const;

 private:
  struct Kept {
    http::BackendConn conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Idle {
    std::shared_ptr<Tunnel> tunnel;  // keeps the key's address from being reused while here
    std::vector<Kept> conns;         // oldest first; may be empty until the next sweep
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<const Tunnel*, Idle> idle;
    bool sweeping = false;  // a sweep is waiting on the shard's thread
  };
  static constexpr std::size_t kShards = 32;
  struct State {
    std::array<Shard, kShards> shards;
  };

  Shard& ThisThread();
  // Closes the shard's streams idle since `cutoff` or longer; the time the next one expires, or
  // none when the shard keeps no more (its sweep then ends).
  static std::optional<std::chrono::steady_clock::time_point> Expire(
      Shard& shard, std::chrono::steady_clock::time_point cutoff,
      std::chrono::steady_clock::duration idle_limit);
  static void StartSweep(std::weak_ptr<State> state, std::size_t index,
                         const boost::asio::any_io_executor& executor,
                         std::chrono::steady_clock::duration idle_limit,
                         std::chrono::steady_clock::time_point first);

  const std::size_t max_per_tunnel_;
  const std::chrono::steady_clock::duration idle_limit_;
  // Shared with the sweeps, which hold it weakly: a sweep that wakes after the pool is gone ends.
  std::shared_ptr<State> state_;
};

}  // namespace zolmer::relay
