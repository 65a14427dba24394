#pragma once

#include <array>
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
// next asked for or given back.
class AgentStreamPool {
 public:
  explicit AgentStreamPool(std::size_t max_per_tunnel = 64) : max_per_tunnel_(max_per_tunnel) {}
  AgentStreamPool(const AgentStreamPool&) = delete;
  AgentStreamPool& operator=(const AgentStreamPool&) = delete;

  // An idle stream of the tunnel kept by this thread, with its reader.
  std::optional<http::BackendConn> Take(const std::shared_ptr<Tunnel>& tunnel);
  // Keeps a stream whose response ended cleanly; closes it when the tunnel's session has ended
  // or the tunnel already has as many idle streams as it may.
  void Put(const std::shared_ptr<Tunnel>& tunnel, http::BackendConn conn);
  // Closes every idle stream of the tunnel, on every thread.
  void Drop(const Tunnel& tunnel);
  // Idle streams in all.
  std::size_t size() const;

 private:
  struct Idle {
    std::shared_ptr<Tunnel> tunnel;  // keeps the key's address from being reused while here
    std::vector<http::BackendConn> conns;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<const Tunnel*, Idle> idle;
  };
  static constexpr std::size_t kShards = 32;
  Shard& ThisThread();

  const std::size_t max_per_tunnel_;
  std::array<Shard, kShards> shards_;
};

}  // namespace zolmer::relay
