#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace zolmer::relay {

class Relay;
struct Tunnel;

struct PortRange {
  int min = 10000;
  int max = 10049;
};

// "min-max" within 1-65535, at most 1000 ports; blank gives the default 10000-10049.
base::Result<PortRange> ParseTCPPortRange(std::string_view text);
// The range of ZOLMER_TCP_PORTS, or the default after logging why the setting was not usable.
PortRange ConfiguredTCPPortRange();

// The public sockets of one raw route. Closing them (from any thread) ends their serving tasks.
struct RawPort {
  int port = 0;
  std::shared_ptr<net::Listener> ln;    // TCP routes
  std::shared_ptr<net::UdpSocket> pc;   // UDP routes
  boost::asio::any_io_executor strand;  // where the serving tasks run and the sockets close
  void Close();
};

// PortAlloc hands out public ports from the range, one route each; a port must be free for every
// protocol the route wants.
class PortAlloc {
 public:
  explicit PortAlloc(PortRange range) : range_(range) {}
  base::Result<std::shared_ptr<RawPort>> Reserve(const boost::asio::any_io_executor& executor,
                                                 bool tcp, bool udp);
  void Free(int port);
  const PortRange& range() const { return range_; }

 private:
  std::mutex mu_;
  PortRange range_;
  std::set<int> used_;
};

// Accepts public TCP connections of a route and carries each over its own agent stream.
net::Task<void> ServeTCP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                         std::shared_ptr<RawPort> raw);
// Carries one public TCP connection over a new agent stream until either side ends.
net::Task<void> BridgeTCP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                          std::unique_ptr<net::Stream> conn);
// Serves a route's UDP socket: one agent stream per client address, idle ones swept.
net::Task<void> ServeUDP(Relay& relay, std::shared_ptr<Tunnel> tunnel,
                         std::shared_ptr<RawPort> raw);

}  // namespace zolmer::relay
