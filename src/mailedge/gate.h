#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolmer::mailedge {

// The host part of a peer address "host:port" (an IPv6 address without brackets), or the whole
// text when it cannot be split.
std::string RemoteIP(std::string_view address);

// The key a source address is counted under: an IPv6 address by its /64 (one site gets one
// budget however many addresses it uses), IPv4 and IPv4-mapped IPv6 by the IPv4 address, and any
// other text as it is.
std::string SourceKey(std::string_view ip);

// IPRateLimiter gives each source key at most `limit` new connections in a fixed window of 60 s
// from its first one. It remembers at most 10000 keys; while the table is full, new keys are
// refused until the sweep (at most once a minute) drops windows opened 120 s ago or earlier.
class IPRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 10000;

  explicit IPRateLimiter(int limit) : limit_(limit) {}
  bool Allow(const std::string& key, Clock::time_point now);
  std::size_t size();

 private:
  struct Window {
    Clock::time_point start;
    int count = 0;
  };
  std::mutex mu_;
  const int limit_;
  std::unordered_map<std::string, Window> windows_;
  std::optional<Clock::time_point> last_gc_;
};

// ConnectionGate decides at accept time, before any SMTP byte: the source's budget first, then a
// free place among the `max_connections` open ones.
class ConnectionGate {
 public:
  ConnectionGate(int max_connections, int connections_per_minute)
      : max_(max_connections), limiter_(connections_per_minute) {}

  // "" when the connection may proceed (it then holds a place until Release), otherwise the line
  // to answer before closing it. A connection refused for want of a place still counts against
  // its source's budget.
  std::string Admit(std::string_view remote_address, IPRateLimiter::Clock::time_point now);
  // Gives back the place of an admitted connection.
  void Release();
  int open() const { return open_.load(); }

  static constexpr std::string_view kRateLimited = "421 4.7.0 connection rate limit exceeded\r\n";
  static constexpr std::string_view kBusy = "421 4.3.2 server busy, try again later\r\n";

 private:
  const int max_;
  std::atomic<int> open_{0};
  IPRateLimiter limiter_;
};

}  // namespace zolmer::mailedge
