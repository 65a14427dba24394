#pragma once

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

// A connected UDP socket to the first address of DialAddrs that takes one.
net::Task<base::Result<std::unique_ptr<net::UdpConn>>> DialLocalUDP(std::string target);

// Health of each route's local target (a TCP connection within 1.5 s), keyed like the targets.
net::Task<std::map<std::string, bool>> Probe(const std::map<std::string, std::string>& targets);

}  // namespace zolmer::agent
