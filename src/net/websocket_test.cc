/*
 * Runs the WebSocket stream against peers built on Beast itself, so that both ends of the protocol
 * are not the code under test. The client tests start a server coroutine on the same executor,
 * dial it over loopback, and wait for its done flag before leaving, because the detached coroutine
 * refers to the test's locals. They cover message boundaries, the size limit, the ways a stream
 * can end, time limits and TLS. The last test turns the roles round and drives WebSocketAccept
 * with a Beast client and a plain HTTP request.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_stream.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "net/timeout.h"
#include "net/websocket_accept.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Errors come back as the first tuple element, so a script can carry on or stop quietly when the
// client has gone.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A WebSocket server made of Beast alone, on a plain Asio socket: it records the upgrade request
// and then plays a script against the client.
struct BeastServer {
  // Port 0 lets the system pick a free port, which Address then reports. The acceptor listens as
  // soon as it is constructed, so a client may dial before ServeOne has run.
  explicit BeastServer(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  // Accepts one connection, reads the request, and hands the upgraded stream to script (or
  // answers 404 when script is empty).
  template <typename Script>
  Task<void> ServeOne(Script script) {
    auto [aec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (aec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(socket, buffer, req, kNoThrow);
    if (rec) co_return;
    // Recorded before the upgrade is answered, so a test can compare both fields as soon as
    // DialWebSocket has succeeded.
    target = std::string(req.target());
    host = std::string(req[http::field::host]);
    websocket::stream<tcp::socket> ws(std::move(socket));
    // 64 << 20 is 67108864 bytes, four times kWebSocketReadLimit, so this side's limit stays clear
    // of the sizes the tests use.
    ws.read_message_max(64 << 20);
    auto [ec] = co_await ws.async_accept(req, kNoThrow);
    if (ec) co_return;
    co_await script(ws);
    // Set as the last step; the early returns above leave it false.
    done = true;
  }

  Task<void> Refuse() {
    auto [aec, socket] = co_await acceptor.async_accept(kNoThrow);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, kNoThrow);
    // 11 stands for HTTP/1.1. The request is read in full first, and prepare_payload sets the
    // Content-Length, here 19.
    http::response<http::string_body> res(http::status::not_found, 11);
    res.body() = "404 page not found\n";
    res.prepare_payload();
    co_await http::async_write(socket, res, kNoThrow);
    done = true;
  }

  tcp::acceptor acceptor;
  std::string target;
  std::string host;
  bool done = false;
};

// Posts itself to the executor between checks, which lets the other coroutines run in the
// meantime. The flag is a plain bool, so whoever sets it must not run in parallel with this loop.
Task<void> WaitFor(const bool& flag) {
  auto ex = co_await asio::this_coro::executor;
  while (!flag) co_await asio::post(ex, asio::use_awaitable);
}

// Messages of any size arrive as one continuous byte stream, empty ones included; each write
// leaves as exactly one binary message.
TEST(WebSocketTest, MessagesBecomeOneByteStream) {
  // An ordinary message, an empty one and a large one: 3 + 0 + 100000 bytes. The empty one must
  // neither end the stream nor show up as a read of 0 bytes.
  const std::vector<std::string> messages = {"abc", "", Pattern(100000, 1)};
  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    BeastServer server(ex);
    std::vector<std::size_t> sizes;
    auto script = [&](websocket::stream<tcp::socket>& ws) -> Task<void> {
      ws.binary(true);
      for (const auto& m : messages) co_await ws.async_write(asio::buffer(m), kNoThrow);
      // What the client writes, message by message, until it closes.
      while (true) {
        // A new buffer for each round, so a message is never appended to the one before it.
        beast::flat_buffer msg;
        auto [ec, n] = co_await ws.async_read(msg, kNoThrow);
        // The client's Close drops the connection, which fails this read and lets the script
        // return.
        if (ec) break;
        EXPECT_TRUE(ws.got_binary());
        sizes.push_back(n);
      }
    };
    // ServeOne holds its own copy of script in its coroutine frame, but the references the lambda
    // captured still point to locals of this test.
    asio::co_spawn(ex, server.ServeOne(script), asio::detached);
    auto ws = co_await DialWebSocket("ws://" + server.Address() + "/base/__zolmer/control?x=1");
    CO_ASSERT_TRUE(ws.has_value());
    // The query belongs to the request target, and the Host header keeps the port because the URL
    // names one.
    EXPECT_EQ(server.target, "/base/__zolmer/control?x=1");
    EXPECT_EQ(server.host, server.Address());
    std::string want = "abc" + Pattern(100000, 1);
    // Sized to the expected 100003 bytes, so ReadFull has to read across all three messages.
    std::string got(want.size(), '\0');
    EXPECT_TRUE((co_await ReadFull(**ws, got)).has_value());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE((co_await (*ws)->Write(std::string(5, 'a'))).has_value());
    EXPECT_TRUE((co_await (*ws)->Write(Pattern(70000, 2))).has_value());
    EXPECT_FALSE((co_await (*ws)->CloseWrite()).has_value());
    (*ws)->Close();
    co_await WaitFor(server.done);
    // Two writes must arrive as two messages of 5 and 70000 bytes; the refused CloseWrite must add
    // none.
    CO_ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 5u);
    EXPECT_EQ(sizes[1], 70000u);
  });
}

// The largest allowed message arrives whole; a larger one fails the connection, whether it comes
// as one frame or in fragments (which may deliver bytes up to the limit first).
TEST(WebSocketTest, IncomingMessageLimit) {
  // Exactly at the limit, 16777216 bytes, and one byte past it, 16777217.
  const std::string allowed(kWebSocketReadLimit, 'a'), too_big(kWebSocketReadLimit + 1, 'b');
  const std::string error =
      "<error: websocket: incoming message exceeds the limit of 16777216 bytes>";
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "one frame");
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      BeastServer server(ex);
      auto script = [&](websocket::stream<tcp::socket>& ws) -> Task<void> {
        ws.binary(true);
        // When true, Beast sends the message as a series of smaller frames, so no single frame
        // header announces the whole size and the client must add the frames up.
        ws.auto_fragment(fragmented);
        co_await ws.async_write(asio::buffer(allowed), kNoThrow);
        co_await ws.async_write(asio::buffer(too_big), kNoThrow);
        beast::flat_buffer msg;
        // Keeps the socket open until the client is done, so the client meets the size error and
        // not an early end of the connection.
        co_await ws.async_read(msg, kNoThrow);
      };
      asio::co_spawn(ex, server.ServeOne(script), asio::detached);
      auto ws = co_await DialWebSocket("ws://" + server.Address() + "/");
      CO_ASSERT_TRUE(ws.has_value());
      // The result holds the bytes received followed by the error in angle brackets, which is why
      // the checks below look at both ends of it.
      std::string got = co_await ReadAll(**ws);
      EXPECT_TRUE(got.ends_with(error));
      CO_ASSERT_TRUE(got.size() >= allowed.size() + error.size());
      EXPECT_TRUE(std::string_view(got).substr(0, allowed.size()) == allowed);
      // What remains is the part of the oversized message that was delivered before the failure.
      // As one frame, its header already gives 16777217 bytes, so the message is rejected before
      // any payload and this is 0.
      std::size_t partial = got.size() - allowed.size() - error.size();
      if (fragmented) {
        EXPECT_LE(partial, kWebSocketReadLimit);
      } else {
        EXPECT_EQ(partial, 0u);
      }
      (*ws)->Close();
      co_await WaitFor(server.done);
    });
  }
}

// Each block has its own server and covers one outcome: a close frame ends the stream without an
// error, a text message fails the read, and a 404 fails the dial. The last dial needs no server,
// as the scheme is rejected before anything is opened.
TEST(WebSocketTest, CloseFrameTextMessageAndRefusedUpgrade) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    {
      BeastServer server(ex);
      auto script = [&](websocket::stream<tcp::socket>& ws) -> Task<void> {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string("last")), kNoThrow);
        // Completes when the closing handshake is over. Beast answers the close frame on the
        // client's side from within the read that ReadAll is waiting on.
        co_await ws.async_close(websocket::close_code::normal, kNoThrow);
      };
      asio::co_spawn(ex, server.ServeOne(script), asio::detached);
      auto ws = co_await DialWebSocket("ws://" + server.Address());
      CO_ASSERT_TRUE(ws.has_value());
      // A URL without a path must still give a valid request target.
      EXPECT_EQ(server.target, "/");
      EXPECT_EQ(co_await ReadAll(**ws), "last");
      co_await WaitFor(server.done);
    }
    {
      BeastServer server(ex);
      auto script = [&](websocket::stream<tcp::socket>& ws) -> Task<void> {
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("text")), kNoThrow);
        beast::flat_buffer msg;
        // Waits for the client to drop the connection, so that the text message is the only thing
        // that can fail the client's read.
        co_await ws.async_read(msg, kNoThrow);
      };
      asio::co_spawn(ex, server.ServeOne(script), asio::detached);
      auto ws = co_await DialWebSocket("ws://" + server.Address());
      CO_ASSERT_TRUE(ws.has_value());
      EXPECT_EQ(co_await ReadAll(**ws),
                "<error: websocket: unexpected text message on a binary stream>");
      (*ws)->Close();
      co_await WaitFor(server.done);
    }
    {
      BeastServer server(ex);
      asio::co_spawn(ex, server.Refuse(), asio::detached);
      // Refuse answers without upgrading, so the dial itself fails and there is no stream to
      // close.
      auto ws = co_await DialWebSocket("ws://" + server.Address() + "/__zolmer/control");
      CO_ASSERT_FALSE(ws.has_value());
      EXPECT_EQ(ws.error().message(),
                "websocket: handshake: expected status 101, got 404 Not Found");
      co_await WaitFor(server.done);
    }
    auto bad = co_await DialWebSocket("ftp://example.test/");
    CO_ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), R"(websocket: unexpected url scheme "ftp")");
  });
}

TEST(WebSocketTest, TimedOutRead) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    BeastServer server(ex);
    bool release = false;
    auto script = [&](websocket::stream<tcp::socket>& ws) -> Task<void> {
      // The server sends nothing, so only the time limit can end the client's read.
      co_await WaitFor(release);
      beast::flat_buffer msg;
      co_await ws.async_read(msg, kNoThrow);
    };
    asio::co_spawn(ex, server.ServeOne(script), asio::detached);
    auto ws = co_await DialWebSocket("ws://" + server.Address());
    CO_ASSERT_TRUE(ws.has_value());
    char buf[16];
    auto r = co_await WithTimeout(30ms, (*ws)->ReadSome(buf));
    CO_ASSERT_FALSE(r.has_value());
    // The caller must see kTimeout, not the kClosed that ErrorOf gives for an aborted read.
    EXPECT_TRUE(r.error().Is(kTimeout));
    (*ws)->Close();
    // Released after the client has closed, so the script's read fails at once and done can be
    // set.
    release = true;
    co_await WaitFor(server.done);
  });
}

// wss: TLS with the URL's host as server name and HTTP/1.1 as the offered protocol, under a
// Beast WebSocket server that runs over our TLS server stream.
TEST(WebSocketTest, SecureDial) {
  // The certificate is issued for "localhost", the name the URL below uses, and the client gets
  // the test CA as its root.
  const TestCerts certs = MakeTestCerts({"localhost"}, {});
  auto server_ctx = TlsContext::NewServer(
      {.cert_chain_pem = certs.cert_pem, .key_pem = certs.key_pem, .alpn = {"http/1.1"}});
  auto client_ctx = TlsContext::NewClient({.alpn = {"http/1.1"}, .ca_pem = certs.ca_pem});
  ASSERT_TRUE(server_ctx.has_value() && client_ctx.has_value());
  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    std::string sni, alpn, echoed;
    bool done = false;
    auto serve = [&]() -> Task<void> {
      auto conn = co_await (*listener)->Accept();
      auto tls = co_await TlsServer(std::move(*conn), *server_ctx);
      if (!tls) co_return;
      // Both values are read here because the next step moves the TLS stream into the WebSocket
      // layer.
      sni = (*tls)->ServerName();
      alpn = (*tls)->AlpnProtocol();
      websocket::stream<BeastStream> ws(BeastStream(ex, std::move(*tls)));
      // Called without a request, so Beast reads the upgrade request from the TLS stream itself.
      auto [ec] = co_await ws.async_accept(kNoThrow);
      EXPECT_FALSE(ec) << ec.message();
      beast::flat_buffer msg;
      auto [rec, n] = co_await ws.async_read(msg, kNoThrow);
      EXPECT_FALSE(rec) << rec.message();
      echoed = beast::buffers_to_string(msg.data());
      // The echo has to be binary, as the client's stream treats a text message as an error.
      ws.binary(true);
      co_await ws.async_write(msg.data(), kNoThrow);
      done = true;
    };
    asio::co_spawn(ex, serve(), asio::detached);
    std::string port = (*listener)->Address().substr((*listener)->Address().rfind(':') + 1);
    WebSocketDialConfig config{.tls = *client_ctx};
    const std::string url = "wss://localhost:" + port + "/__zolmer/control";
    auto ws = co_await DialWebSocket(url, config);
    CO_ASSERT_TRUE(ws.has_value());
    EXPECT_TRUE((co_await (*ws)->Write(std::string("over tls"))).has_value());
    char buf[16];
    auto n = co_await (*ws)->ReadSome(buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "over tls");
    co_await WaitFor(done);
    EXPECT_EQ(sni, "localhost");
    EXPECT_EQ(alpn, "http/1.1");
  });
}

// The server side: an HTTP request read by the caller is upgraded whatever its Origin, bytes read
// past it are kept, and a request that is no upgrade gets a 400.
TEST(WebSocketTest, AcceptAnUpgradeTheCallerRead) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    base::Result<std::string> served = base::Fail("not run");
    bool done = false;
    auto serve = [&]() -> Task<void> {
      // The first connection is the Beast client, the second the plain request. served is
      // overwritten by the second, so the test checks it once after each.
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await (*listener)->Accept();
        // Borrows the connection by reference, which leaves *conn free to be moved into
        // WebSocketAccept; reader is not used after that.
        BeastStream reader(ex, **conn);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        co_await http::async_read(reader, buffer, req, kNoThrow);
        // Whatever is left in buffer after the parsed request belongs to the WebSocket stream and
        // would be lost if it were not handed on.
        auto ws = co_await WebSocketAccept(std::move(*conn), req,
                                           beast::buffers_to_string(buffer.data()));
        if (!ws) {
          served = base::Fail(ws.error());
          continue;
        }
        // Six bytes span the client's two messages, "hel" and "lo!", so the read has to join them.
        std::string got(6, '\0');
        if (auto r = co_await ReadFull(**ws, got); !r) continue;
        (void)co_await (*ws)->Write(got + "!");
        served = got;
      }
      done = true;
    };
    asio::co_spawn(ex, serve(), asio::detached);

    // A Beast client from another site.
    tcp::socket socket(ex);
    co_await socket.async_connect(
        tcp::endpoint(
            asio::ip::make_address("127.0.0.1"),
            std::stoi((*listener)->Address().substr((*listener)->Address().rfind(':') + 1))),
        kNoThrow);
    websocket::stream<tcp::socket> client(std::move(socket));
    client.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      // A foreign Origin must not prevent the upgrade.
      req.set(http::field::origin, "https://elsewhere.example");
    }));
    websocket::response_type res;
    auto [hec] = co_await client.async_handshake(res, "relay.test", "/__zolmer/control", kNoThrow);
    CO_ASSERT_FALSE(hec);
    EXPECT_EQ(res[http::field::server], "zolmer");
    client.binary(true);
    co_await client.async_write(asio::buffer(std::string("hel")), kNoThrow);
    co_await client.async_write(asio::buffer(std::string("lo!")), kNoThrow);
    beast::flat_buffer msg;
    auto [rec, n] = co_await client.async_read(msg, kNoThrow);
    EXPECT_FALSE(rec);
    // The six bytes echoed plus the "!" added by the server: "hello!" becomes "hello!!".
    EXPECT_EQ(beast::buffers_to_string(msg.data()), "hello!!");
    EXPECT_TRUE(served.has_value() && *served == "hello!");

    // A plain request is answered with 400 and the reason.
    auto plain = co_await DialTCP((*listener)->Address());
    CO_ASSERT_TRUE(plain.has_value());
    // A valid HTTP request without any upgrade headers, so the accept fails after the request has
    // been parsed.
    co_await (*plain)->Write(std::string("GET /__zolmer/control HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The read comes to an end because WebSocketAccept closes the stream once the 400 has been
    // written.
    std::string reply = co_await ReadAll(**plain);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    co_await WaitFor(done);
    CO_ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().message().starts_with("websocket: accept: "))
        << served.error().message();
  });
}

}  // namespace
}  // namespace zolmer::net
