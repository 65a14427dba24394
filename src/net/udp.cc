/*
 * Provides UDP sockets over Asio in two forms: one connected to a single peer, and one bound to a
 * local port that exchanges datagrams with many. DialUDP resolves a host name and tries the
 * addresses in turn, while ListenUDP accepts only IP addresses and "localhost". A peer filled in
 * by ReceiveFrom carries the endpoint that SendTo needs for a reply. Errors of sends and receives
 * pass through IOError, so callers see closing as kClosed whichever form they use.
 */
#include "net/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hostport.h"
#include "base/strconv.h"
#include "base/syserror.h"

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
// Errors arrive as the first tuple element instead of as exceptions, so each operation can turn
// them into a Result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Closing a socket aborts the operation waiting on it, and operations started later find a bad
// descriptor; both become kClosed. A cancelled operation is aborted in the same way and so also
// gives kClosed.
base::Error IOError(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kClosed;
  return base::Error::FromCode(ec, base::CodeText(ec));
}

class Conn : public UdpConn {
 public:
  Conn(udp::socket socket, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}
  ~Conn() override { Close(); }

  Task<base::Result<std::size_t>> Receive(std::span<char> buf) override {
    // Each call takes one datagram, so what does not fit in buf is not returned by the next call.
    // A count of 0 is an empty datagram, not the end of a stream.
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return n;
  }

  Task<base::Result<void>> Send(std::span<const char> datagram) override {
    // The count is not used because a datagram is sent whole or not at all.
    auto [ec, n] =
        co_await socket_.async_send(asio::buffer(datagram.data(), datagram.size()), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  void Close() override {
    boost::system::error_code ec;
    // The overload with an error_code does not throw, which the destructor needs, and closing
    // again after an explicit Close does no harm.
    socket_.close(ec);
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  udp::socket socket_;
  std::string remote_;
};

// The first resolved address a UDP socket can be connected to.
base::Result<std::unique_ptr<UdpConn>> ConnectFirst(const asio::any_io_executor& executor,
                                                    const udp::resolver::results_type& results,
                                                    std::string_view address) {
  // This is the error reported when results is empty; otherwise ec holds the failure of the last
  // address tried.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    // A new socket for each entry, because the protocol may change between IPv4 and IPv6 and a
    // failed one is closed as it goes out of scope.
    udp::socket socket(executor);
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    // Connecting a UDP socket sends nothing: it fixes the peer and needs a route to it. Success
    // does not mean that anyone is listening there.
    socket.connect(entry.endpoint(), ec);
    if (ec) continue;
    return std::make_unique<Conn>(std::move(socket),
                                  base::JoinHostPort(entry.endpoint().address().to_string(),
                                                     std::to_string(entry.endpoint().port())));
  }
  return base::Fail(
      base::Error::FromCode(ec, "dial udp " + std::string(address) + ": " + base::CodeText(ec)));
}

}  // namespace

// Defined outside the unnamed namespace because it is a member of UdpPeer, which is why that
// namespace is closed here and opened again below.
struct UdpPeer::Endpoint {
  udp::endpoint ep;
};

namespace {

class BoundSocket : public UdpSocket {
 public:
  BoundSocket(udp::socket socket, int port) : socket_(std::move(socket)), port_(port) {}
  ~BoundSocket() override { Close(); }

  Task<base::Result<std::size_t>> ReceiveFrom(std::span<char> buf, UdpPeer& from) override {
    // A new endpoint for each datagram, so a UdpPeer kept from an earlier call still names its own
    // sender. On an error from is left unchanged.
    auto ep = std::make_shared<UdpPeer::Endpoint>();
    auto [ec, n] =
        co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), ep->ep, kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    from.text = base::JoinHostPort(ep->ep.address().to_string(), std::to_string(ep->ep.port()));
    from.endpoint = std::move(ep);
    co_return n;
  }

  Task<base::Result<void>> SendTo(std::span<const char> datagram, const UdpPeer& to) override {
    // A UdpPeer that ReceiveFrom has not filled in may have no endpoint; its text alone is not
    // enough to send to.
    if (!to.endpoint) co_return base::Fail("send to an unknown peer");
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()),
                                                  to.endpoint->ep, kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  void Close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // Kept from the time of binding, so it can still be read after Close.
  int port() const override { return port_; }

 private:
  udp::socket socket_;
  int port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> ListenUDP(const asio::any_io_executor& executor,
                                                   std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(base::Error::Prefix("listen udp", hp.error()));
  // An empty port counts as 0, which lets the system choose. Parsing to 32 bits accepts values
  // such as 70000 or -1, so the range is checked before the cast to unsigned short would wrap
  // them.
  auto port = base::ParseInt(hp->port.empty() ? "0" : hp->port, 10, 32);
  if (!port || *port < 0 || *port > 65535) {
    return base::Fail("listen udp " + std::string(address) + ": invalid port");
  }
  boost::system::error_code ec;
  // With an empty host, as in ":9000", the socket binds to the IPv6 wildcard address.
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!hp->host.empty()) {
    ip = asio::ip::make_address(hp->host == "localhost" ? "127.0.0.1" : hp->host, ec);
    if (ec) return base::Fail("listen udp " + std::string(address) + ": not an IP address");
  }
  const udp::endpoint ep(ip, static_cast<unsigned short>(*port));
  udp::socket socket(executor);
  // Captures ec by reference, so it reports the error of whichever step has just failed.
  auto fail = [&](const char* step) {
    return base::Fail(base::Error::FromCode(
        ec, "listen udp " + std::string(address) + ": " + step + ": " + base::CodeText(ec)));
  };
  if (socket.open(ep.protocol(), ec); ec) return fail("socket");
  // Has to come before bind. It lets a socket on the IPv6 wildcard receive IPv4 datagrams too,
  // whose senders then appear as mapped addresses such as ::ffff:127.0.0.1.
  if (ip.is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  if (socket.bind(ep, ec); ec) return fail("bind");
  // Asks the socket for the real port, which differs from the requested one when that was 0, and
  // does so before the socket is moved away.
  const int bound = socket.local_endpoint(ec).port();
  return std::unique_ptr<UdpSocket>(std::make_unique<BoundSocket>(std::move(socket), bound));
}

// Takes the address by value because the coroutine still needs it for error texts after the lookup
// has suspended it.
Task<base::Result<std::unique_ptr<UdpConn>>> DialUDP(std::string address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) co_return base::Fail(base::Error::Prefix("dial udp", hp.error()));
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port, kNoThrow);
  if (rec) {
    co_return base::Fail(base::Error::FromCode(
        rec,
        "dial udp " + std::string(address) + ": lookup " + hp->host + ": " + base::CodeText(rec)));
  }
  co_return ConnectFirst(executor, results, address);
}

}  // namespace zolmer::net
