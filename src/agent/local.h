#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "net/stream.h"
#include "net/udp.h"

namespace zolmer::agent {

// The longest route name a relay-opened stream's header line may carry.
inline constexpr std::size_t kMaxRouteName = 254;

// "route name too long"
extern const base::Error kRouteNameTooLong;

// Reads the header line of a relay-opened stream one byte at a time, so nothing after the newline
// is consumed: the route name, or "udp:" and the route name.
net::Task<base::Result<std::string>> ReadRouteName(net::Stream& stream);

// The addresses to try for a local target: a loopback target (no host, 127.0.0.1, localhost or
// ::1) is tried on 127.0.0.1 and then [::1], without looking the name up; anything else as it is.
std::vector<std::string> DialAddrs(std::string_view target);

// A TCP connection to the first address of DialAddrs that accepts, each attempt limited to
// `timeout` when it is above zero; else the last error.
net::Task<base::Result<std::unique_ptr<net::Stream>>> DialLocal(std::string target,
                                                                base::Duration timeout);

// The connections to local services that one agent may be opening at once. Each relay-opened
// stream costs a dial, so a flood of streams for a service that never answers would otherwise
// hold a socket and a timer per stream for the whole connect timeout.
inline constexpr int kMaxLocalDials = 1024;

// Counts the local dials in flight against a bound; safe from any thread.
class LocalDialGate {
 public:
  explicit LocalDialGate(int limit = kMaxLocalDials) : limit_(limit) {}

  // Takes a place for one dial; false when `limit` dials are in flight. The first refusal of a
  // flood is logged, once; the next is logged after the dials in flight fell to half the bound.
  bool TryAcquire();
  void Release();
  int InFlight() const { return in_flight_.load(); }

 private:
  const int limit_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> refusing_{false};
};

// A connected UDP socket to the target's address when it names one (127.0.0.1, ::1 or another),
// else (no host, localhost) to the first address of DialAddrs that takes one: nothing tells a UDP
// dial whether a service listens, so a named address is never traded for another.
net::Task<base::Result<std::unique_ptr<net::UdpConn>>> DialLocalUDP(std::string target);

// Health of each route's local target (a TCP connection within 1.5 s), keyed like the targets.
net::Task<std::map<std::string, bool>> Probe(const std::map<std::string, std::string>& targets);

}  // namespace zolmer::agent
