/*
 * Turns a WebSocket connection into a byte stream on top of Beast, and sets one up from either
 * end. DialWebSocket parses the URL, opens the transport, adds TLS for the secure schemes and
 * passes the result to WebSocketClient; WebSocketAccept starts from a request its caller has read.
 * Both wrap the transport in a WebSocketStream before the handshake, so the stream owns the
 * connection from then on and closes it when the handshake fails.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/hostport.h"
#include "base/quote.h"
#include "base/syserror.h"
#include "base/url.h"
#include "net/beast_stream.h"
#include "net/prefix_stream.h"
#include "net/tcp.h"
#include "net/websocket_accept.h"

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
// Awaiting with this yields the error code as the first tuple element instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class WebSocketStream final : public Stream {
 public:
  WebSocketStream(asio::any_io_executor executor, std::unique_ptr<Stream> conn,
                  std::size_t read_limit)
      : remote_(conn->RemoteAddress()), ws_(BeastStream(std::move(executor), std::move(conn))) {
    ws_.read_message_max(read_limit);
    // Keeps each Write in a single frame instead of letting Beast split it to the size of its
    // write buffer.
    ws_.auto_fragment(false);
    ws_.binary(true);
    // Time limits belong to the callers (WithTimeout); the peer's liveness to the protocol on top.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
  }
  ~WebSocketStream() override { Close(); }

  websocket::stream<BeastStream>& ws() { return ws_; }

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // Without this an empty buffer would never satisfy n > 0 below, and the loop would go on.
    if (buf.empty()) co_return 0;
    while (true) {
      // A stored error is final: later reads return it again without touching the socket.
      if (read_error_) co_return base::Fail(*read_error_);
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
      if (ec) {
        auto err = ErrorOf(ec);
        // An aborted read maps to kClosed and is not stored, so the next call asks the WebSocket
        // layer again. The end of the stream and real failures are stored.
        if (!err.Is(kClosed)) read_error_ = err;
        co_return base::Fail(err);
      }
      // The error is returned by the check at the top of the loop, so the bytes just placed in buf
      // are not reported to the caller.
      if (ws_.got_text()) {
        read_error_ = base::Error::New("websocket: unexpected text message on a binary stream");
        continue;
      }
      // A message boundary or an empty message yields no bytes; the stream reads on.
      if (n > 0) co_return n;
    }
  }

  Task<base::Result<void>> Write(std::span<const char> data) override {
    if (data.empty()) co_return base::Result<void>{};
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kNoThrow);
    if (ec) co_return base::Fail(ErrorOf(ec));
    co_return base::Result<void>{};
  }

  Task<base::Result<void>> CloseWrite() override {
    co_return base::Fail("websocket: a half close is not possible");
  }

  // Closes the transport beneath the WebSocket layer. No close frame is sent, so nothing has to be
  // awaited and the destructor can call this too.
  void Close() override { ws_.next_layer().stream().Close(); }

  std::string RemoteAddress() const override { return remote_; }

  // Maps Beast and Asio codes to the stream's own errors. A close frame and a transport that ends
  // both become kEOF, and a cancelled operation becomes kClosed; other codes keep their value and
  // gain the "websocket: " prefix.
  base::Error ErrorOf(const boost::system::error_code& ec) const {
    if (ec == websocket::error::closed || ec == asio::error::eof) return base::kEOF;
    if (ec == asio::error::operation_aborted) return kClosed;
    if (ec == websocket::error::message_too_big) {
      return base::Error::FromCode(ec, "websocket: incoming message exceeds the limit of " +
                                           std::to_string(ws_.read_message_max()) + " bytes");
    }
    return base::Error::FromCode(ec, "websocket: " + base::CodeText(ec));
  }

 private:
  // Must stay declared before ws_: the constructor reads the address from conn before conn is
  // moved into ws_.
  std::string remote_;
  websocket::stream<BeastStream> ws_;
  std::optional<base::Error> read_error_;
};

// Built on the first call and shared by later dials. If building fails the result is null each
// time, which DialWebSocket reports as missing TLS settings.
std::shared_ptr<TlsContext> DefaultTlsContext() {
  static const base::Result<std::shared_ptr<TlsContext>> context =
      TlsContext::NewClient(TlsClientConfig{.alpn = {"http/1.1"}});
  return context.value_or(nullptr);
}

}  // namespace

// host, target and headers are views or references, so the caller must keep them alive until the
// coroutine finishes, as DialWebSocket does by awaiting it with its own locals.
Task<base::Result<std::unique_ptr<Stream>>> WebSocketClient(
    std::unique_ptr<Stream> conn, std::string_view host, std::string_view target,
    std::size_t read_limit, const std::vector<std::pair<std::string, std::string>>& headers,
    int* declined_status) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<WebSocketStream>(executor, std::move(conn), read_limit);
  if (!headers.empty()) {
    stream->ws().set_option(
        websocket::stream_base::decorator([headers](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
  }
  websocket::response_type res;
  auto [ec] = co_await stream->ws().async_handshake(res, host, target, kNoThrow);
  // Zeroed first, so that among handshake results only a declined upgrade leaves a status here.
  if (declined_status != nullptr) *declined_status = 0;
  if (ec == websocket::error::upgrade_declined) {
    if (declined_status != nullptr) *declined_status = res.result_int();
    stream->Close();
    co_return base::Fail(base::Error::FromCode(
        ec, "websocket: handshake: expected status 101, got " + std::to_string(res.result_int()) +
                " " + std::string(res.reason())));
  }
  if (ec) {
    stream->Close();
    co_return base::Fail(base::Error::Prefix("websocket: handshake", stream->ErrorOf(ec)));
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

Task<base::Result<std::unique_ptr<Stream>>> DialWebSocket(std::string url,
                                                          WebSocketDialConfig config) {
  auto u = base::ParseURL(url);
  if (!u) co_return base::Fail(u.error());
  bool secure;
  if (u->scheme == "ws" || u->scheme == "http") {
    secure = false;
  } else if (u->scheme == "wss" || u->scheme == "https") {
    secure = true;
  } else {
    co_return base::Fail("websocket: unexpected url scheme " + base::Quote(u->scheme));
  }
  std::string hostname = u->Hostname();
  if (hostname.empty()) co_return base::Fail("websocket: no host in url " + base::Quote(url));
  std::string port = u->Port();
  if (port.empty()) port = secure ? "443" : "80";
  std::string address = base::JoinHostPort(hostname, port);

  // (No co_await inside ?: : g++ 12 destroys the result of such an expression twice.)
  base::Result<std::unique_ptr<Stream>> conn = base::Fail("websocket: not connected");
  if (config.dial) {
    conn = co_await config.dial(address);
  } else {
    conn = co_await DialTCP(address);
  }
  if (!conn) co_return base::Fail(conn.error());
  std::unique_ptr<Stream> transport = std::move(*conn);
  if (secure) {
    auto context = config.tls ? config.tls : DefaultTlsContext();
    if (!context) co_return base::Fail("websocket: no TLS settings");
    auto tls = co_await TlsClient(std::move(transport), context, hostname);
    if (!tls) co_return base::Fail(tls.error());
    transport = std::move(*tls);
  }
  // The Host header is the URL's host as written, without an empty port.
  std::string host = u->host;
  if (host.ends_with(':')) host.pop_back();
  const std::string target = u->RequestURI();
  co_return co_await WebSocketClient(std::move(transport), host, target, config.read_limit,
                                     config.headers, config.declined_status);
}

Task<base::Result<std::unique_ptr<Stream>>> WebSocketAccept(std::unique_ptr<Stream> conn,
                                                            const http::request_header<>& request,
                                                            std::string buffered,
                                                            std::size_t read_limit) {
  // The buffered bytes are put in front of the connection, so frames the client sent right behind
  // its request are read first.
  auto stream = std::make_unique<WebSocketStream>(co_await asio::this_coro::executor,
                                                  WithPrefix(std::move(buffered), std::move(conn)),
                                                  read_limit);
  stream->ws().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "zolmer"); }));
  // Passing the request makes Beast check this one instead of reading another from the stream. The
  // copy lives in the coroutine frame for as long as async_accept uses it.
  http::request<http::empty_body> req(request);
  auto [ec] = co_await stream->ws().async_accept(req, kNoThrow);
  if (ec) {
    stream->Close();
    co_return base::Fail(base::Error::Prefix("websocket: accept", stream->ErrorOf(ec)));
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace zolmer::net
