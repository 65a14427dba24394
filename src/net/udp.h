#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace zolmer::net {

// A UDP socket connected to one peer: it sends to and receives from that peer only. Operations
// honour Asio per-operation cancellation, so WithTimeout bounds a Receive.
class UdpConn {
 public:
  virtual ~UdpConn() = default;
  // One datagram into buf (a longer one is cut to buf's size).
  virtual Task<base::Result<std::size_t>> Receive(std::span<char> buf) = 0;
  virtual Task<base::Result<void>> Send(std::span<const char> datagram) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Connects a UDP socket to "host:port" (the host resolved first; the first address that connects
// is used).
Task<base::Result<std::unique_ptr<UdpConn>>> DialUDP(std::string address);

}  // namespace zolmer::net
