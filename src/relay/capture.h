#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/request.h"
#include "relay/registry.h"

namespace zolmer::relay {

// One queued request: the whole HTTP/1.1 request as it will be written to the agent.
struct CapturedReq {
  Clock::time_point at;
  std::string raw;
  std::string method;
  std::string path;
};

// CaptureStore is the offline queue of one registry: small write requests for a public name
// whose agent is reconnecting, kept for 30 minutes and delivered when the name is registered
// again. Bounded per name (50 requests, 8 MiB) and in all (256 MiB).
class CaptureStore {
 public:
  static constexpr std::size_t kMaxBody = 1 << 20;
  static constexpr std::size_t kMaxPerName = 50;
  static constexpr std::size_t kMaxBytesPerName = 8 << 20;
  static constexpr std::size_t kMaxBytesTotal = std::size_t{256} << 20;

  explicit CaptureStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  // PUT, POST, PATCH or DELETE with a declared body length of at most 1 MiB.
  static bool Capturable(const http::Request& r);

  // Reads the body and queues the request; false when it is not queued.
  net::Task<bool> Add(const std::string& name, http::Request& r);
  // The queued, unexpired requests of the name.
  std::size_t Count(const std::string& name);
  // Takes the name's unexpired requests, oldest first.
  std::vector<CapturedReq> Drain(const std::string& name);

  std::size_t total_bytes() const;

 private:
  void PruneLocked(const std::string& name);
  // Prunes every name, at most once a minute.
  void SweepLocked();

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<CapturedReq>> q_;
  std::map<std::string, std::size_t> bytes_;
  std::size_t total_ = 0;
  Clock::time_point swept_at_{};
};

// Delivers queued requests over the tunnel's session one after another; answers are discarded.
net::Task<void> ReplayCaptured(std::shared_ptr<Tunnel> tunnel, std::vector<CapturedReq> reqs);

}  // namespace zolmer::relay
