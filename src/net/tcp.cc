#include "net/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/hostport.h"
#include "base/strconv.h"
#include "base/syserror.h"
#include "net/scatter_read.h"
#include "net/wait_queue.h"

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Asio's own "transfer all" hands the kernel at most 64 KiB per call, which splits every larger
// write (a 64 KiB frame behind its header) into a second system call for the last few bytes.
// This one offers the kernel everything that is left.
struct TransferAll {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{1} << 30;
  }
};

std::string Endpoint(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

base::Error IOError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::kEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kClosed;
  return base::Error::FromCode(ec, base::CodeText(ec));
}

class TcpStream : public Stream, public ScatterReader {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : Endpoint(ep);
  }
  ~TcpStream() override { Close(); }

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return n;
  }

  Task<base::Result<std::size_t>> ReadSomeV(std::span<const std::span<char>> buffers) override {
    // One reader at a time: the buffer list is reused from one call to the next.
    scatter_.clear();
    for (const auto& b : buffers) {
      if (!b.empty()) scatter_.emplace_back(b.data(), b.size());
    }
    if (scatter_.empty()) co_return 0;
    // A view of the list, not the list: the operation keeps a copy of the sequence it is given.
    auto [ec, n] =
        co_await socket_.async_read_some(std::span<const asio::mutable_buffer>(scatter_), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return n;
  }

  Task<base::Result<void>> Write(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              TransferAll{}, kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  Task<base::Result<void>> WriteV(std::span<const std::span<const char>> buffers) override {
    // One writer at a time: the buffer list is reused from one call to the next.
    gather_.clear();
    for (const auto& b : buffers) {
      if (!b.empty()) gather_.emplace_back(b.data(), b.size());
    }
    // A view of the list, not the list: the operation keeps a copy of the sequence it is given,
    // and a copy of a list would be made on every write.
    auto [ec, n] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(gather_),
                                              TransferAll{}, kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  Task<base::Result<void>> CloseWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  void Close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  tcp::socket socket_;
  std::string remote_;
  std::vector<asio::const_buffer> gather_;
  std::vector<asio::mutable_buffer> scatter_;
};

class TcpListener : public Listener {
 public:
  explicit TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    address_ = ec ? std::string() : Endpoint(ep);
  }
  ~TcpListener() override { Close(); }

  Task<base::Result<std::unique_ptr<Stream>>> Accept() override {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (!ec) {
        last_fd_ = socket.native_handle();
        co_return std::make_unique<TcpStream>(std::move(socket));
      }
      // A connection that died before it was accepted is not the listener's failure.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      co_return base::Fail(IOError(ec));
    }
  }

  Task<base::Result<std::unique_ptr<Stream>>> AcceptOn(
      const asio::any_io_executor& executor) override {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(executor, kNoThrow);
      if (!ec) {
        last_fd_ = socket.native_handle();
        co_return std::make_unique<TcpStream>(std::move(socket));
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      co_return base::Fail(IOError(ec));
    }
  }

  int LastDescriptor() const override { return last_fd_; }
  std::string Address() const override { return address_; }

  void Close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  tcp::acceptor acceptor_;
  std::string address_;
  int last_fd_ = -1;
};

// A host name lookup that a cancelled dial can walk away from. Asio runs getaddrinfo on a thread
// of its own and cannot interrupt it (nor cancel it per operation), so a time limit on a dial
// would otherwise wait for a slow resolver to give up. The lookup finishes unobserved instead.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::mutex mu;
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  WaitQueue ready;
};

Task<std::pair<boost::system::error_code, tcp::resolver::results_type>> Resolve(
    const std::string& host, const std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->resolver.async_resolve(
      host, port,
      [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        {
          std::lock_guard lock(lookup->mu);
          lookup->ec = ec;
          lookup->results = std::move(results);
          lookup->done = true;
        }
        lookup->ready.NotifyAll();
      });
  while (true) {
    std::uint64_t ticket;
    {
      std::lock_guard lock(lookup->mu);
      if (lookup->done) co_return std::pair{lookup->ec, lookup->results};
      ticket = lookup->ready.Prepare();
    }
    if (!co_await lookup->ready.Wait(ticket)) {
      co_return std::pair{boost::system::error_code(asio::error::operation_aborted),
                          tcp::resolver::results_type()};
    }
  }
}

// The endpoint of a numeric host and port, which needs no lookup: the resolver would run even
// that on a thread of its own, a hand-off there and back on every dial of a local service.
std::optional<tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  auto n = base::ParseInt(port, 10, 32);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(*n));
}

base::Error ConnectError(const std::string& address, const boost::system::error_code& ec) {
  return base::Error::FromCode(ec, "dial tcp " + address + ": connect: " + base::CodeText(ec));
}

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> DialTCP(std::string address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) co_return base::Fail(base::Error::Prefix("dial tcp", hp.error()));
  auto executor = co_await asio::this_coro::executor;
  if (auto ep = NumericEndpoint(hp->host, hp->port)) {
    tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(*ep, kNoThrow);
    if (cec) co_return base::Fail(ConnectError(address, cec));
    co_return std::make_unique<TcpStream>(std::move(socket));
  }
  auto [rec, results] = co_await Resolve(hp->host, hp->port);
  if (rec) {
    co_return base::Fail(base::Error::FromCode(
        rec,
        "dial tcp " + std::string(address) + ": lookup " + hp->host + ": " + base::CodeText(rec)));
  }
  tcp::socket socket(executor);
  auto [cec, ep] = co_await asio::async_connect(socket, results, kNoThrow);
  if (cec) co_return base::Fail(ConnectError(address, cec));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

base::Result<std::unique_ptr<Listener>> ListenTCP(const asio::any_io_executor& executor,
                                                  std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(base::Error::Prefix("listen tcp", hp.error()));
  auto port = base::ParseInt(hp->port.empty() ? "0" : hp->port, 10, 32);
  if (!port || *port < 0 || *port > 65535) {
    return base::Fail("listen tcp " + std::string(address) + ": invalid port");
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!hp->host.empty()) {
    ip = asio::ip::make_address(hp->host == "localhost" ? "127.0.0.1" : hp->host, ec);
    if (ec) return base::Fail("listen tcp " + std::string(address) + ": not an IP address");
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(*port));
  tcp::acceptor acceptor(executor);
  auto fail = [&](const char* step) {
    return base::Fail(base::Error::FromCode(
        ec, "listen tcp " + std::string(address) + ": " + step + ": " + base::CodeText(ec)));
  };
  if (acceptor.open(ep.protocol(), ec); ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ip.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (acceptor.bind(ep, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(acceptor)));
}

}  // namespace zolmer::net
