#pragma once

#include <boost/asio/any_io_executor.hpp>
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

// The address a datagram came from, to answer it.
struct UdpPeer {
  struct Endpoint;
  std::shared_ptr<const Endpoint> endpoint;
  std::string text;  // "ip:port"
};

// A UDP socket bound to a local port that talks to any peer. One reader and one writer may use it
// at once; operations honour per-operation cancellation.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // One datagram into buf (a longer one is cut to buf's size) and who sent it.
  virtual Task<base::Result<std::size_t>> ReceiveFrom(std::span<char> buf, UdpPeer& from) = 0;
  virtual Task<base::Result<void>> SendTo(std::span<const char> datagram, const UdpPeer& to) = 0;
  virtual void Close() = 0;
  virtual int port() const = 0;
};

// Binds a UDP socket on "host:port" ("" or ":port" for every address).
base::Result<std::unique_ptr<UdpSocket>> ListenUDP(const boost::asio::any_io_executor& executor,
                                                   std::string_view address);

}  // namespace zolmer::net
