/*
 * Exercises DialTCP, ListenTCP and the streams they produce over real loopback sockets. Each test
 * body is a coroutine that RunTest drives on a single thread, so the two ends of a connection make
 * progress only while the other is suspended. Where both must be active, one end runs as a
 * detached coroutine that refers to the body's locals. Checks inside coroutines use EXPECT, since
 * gtest's ASSERT macros contain a plain return, which a coroutine cannot have.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/memory_pipe.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

// Runs a test body as a coroutine on a fresh io_context.
template <typename F>
void RunTest(F body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  // run() returns once no work is left, detached coroutines included, so one that never finishes
  // hangs the test. After that get() cannot block; it rethrows an exception that escaped the body.
  io.run();
  done.get();
}

Task<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = co_await s.ReadSome(buf);
    // Any error ends the loop. One other than kEOF fails the test, yet the bytes read so far are
    // still returned.
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::kEOF)) << n.error().message();
      co_return out;
    }
    out.append(buf, *n);
  }
}

TEST(TcpTest, EchoWithHalfClose) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    std::string address = (*listener)->Address();
    EXPECT_TRUE(address.starts_with("127.0.0.1:"));
    // Server: reads until the client half-closes, then answers and closes.
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          auto conn = co_await (*listener)->Accept();
          EXPECT_TRUE(conn.has_value());
          std::string got = co_await ReadAll(**conn);
          auto w = co_await (*conn)->Write(std::string("got ") + std::to_string(got.size()));
          EXPECT_TRUE(w.has_value());
          (*conn)->Close();
        },
        asio::detached);
    auto client = co_await DialTCP(address);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    const std::string payload(1 << 20, 'z');
    EXPECT_TRUE((co_await (*client)->Write(payload)).has_value());
    // The server answers only after its ReadAll has seen the end of the stream. Without this half
    // close both sides would wait for each other; a full Close would lose the reply.
    EXPECT_TRUE((co_await (*client)->CloseWrite()).has_value());
    EXPECT_EQ(co_await ReadAll(**client), "got 1048576");
    EXPECT_TRUE((*client)->RemoteAddress() == address);
  });
}

TEST(TcpTest, DialErrorsNameTheAddress) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    // A port that was just free: nothing listens there.
    auto probe = ListenTCP(ex, "127.0.0.1:0");
    std::string address = (*probe)->Address();
    (*probe)->Close();
    auto refused = co_await DialTCP(address);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "dial tcp " + address + ": connect: connection refused");
    // This fails while the address is being split, before any socket exists, so the message has no
    // connect step.
    auto bad = co_await DialTCP("no-port");
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "dial tcp: address no-port: missing port in address");
  });
}

TEST(TcpTest, DialsNumericAddressesAndNames) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto v4 = ListenTCP(ex, "127.0.0.1:0");
    EXPECT_TRUE(v4.has_value());
    if (!v4) co_return;
    const std::string port = (*v4)->Address().substr((*v4)->Address().rfind(':') + 1);
    // The name may also resolve to ::1, where the IPv4 listener does not answer; DialTCP tries the
    // results in turn until one connects.
    std::vector<std::pair<std::string, Listener*>> cases = {
        {"127.0.0.1:" + port, v4->get()},
        {"localhost:" + port, v4->get()},  // a name goes through the resolver
    };
    auto v6 = ListenTCP(ex, "[::1]:0");  // where the machine has IPv6 loopback
    if (v6) cases.emplace_back((*v6)->Address(), v6->get());
    for (auto& [address, listener] : cases) {
      // Dialling before Accept does not deadlock: the kernel completes the handshake and keeps the
      // connection in the listen queue.
      auto dialled = co_await DialTCP(address);
      EXPECT_TRUE(dialled.has_value()) << address;
      if (!dialled) continue;
      auto accepted = co_await listener->Accept();
      EXPECT_TRUE(accepted.has_value()) << address;
      if (!accepted) continue;
      EXPECT_TRUE(co_await (*dialled)->Write(std::string_view("x")));
      char c = 0;
      EXPECT_TRUE(co_await ReadFull(**accepted, std::span(&c, 1)));
      EXPECT_EQ(c, 'x') << address;
    }
  });
}

TEST(TcpTest, TimeoutCancelsAPendingRead) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    // Declared outside the accepting coroutine so that the connection outlives it; destroying the
    // stream would close the socket and the client would read the end instead of waiting.
    std::unique_ptr<Stream> server;
    asio::co_spawn(
        ex, [&]() -> Task<void> { server = std::move(*co_await (*listener)->Accept()); },
        asio::detached);
    auto client = co_await DialTCP((*listener)->Address());
    char buf[16];
    auto r = co_await WithTimeout(50ms, (*client)->ReadSome(buf));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout));
    // The stream still works after the timed-out read.
    EXPECT_TRUE((co_await server->Write(std::string("hi"))).has_value());
    auto n = co_await (*client)->ReadSome(buf);
    EXPECT_EQ(n.value_or(0), 2u);
  });
}

TEST(TcpTest, ClosedListenerFailsAccept) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    (*listener)->Close();
    // Accepting on a closed acceptor reports a bad descriptor, which IOError turns into kClosed.
    auto r = co_await (*listener)->Accept();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kClosed));
    // 256 does not fit an address octet, and ListenTCP does not look names up, so parsing fails
    // before a socket is opened.
    EXPECT_FALSE(ListenTCP(ex, "256.1.1.1:0").has_value());
  });
}

// A gather write of many buffers of mixed sizes (empty ones, more than the kernel takes in one
// call, some larger than the default implementation's pieces) arrives whole and in order, over
// TCP's own implementation and over the default one (a memory pipe).
TEST(TcpTest, GatherWriteKeepsEveryByteInOrder) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    std::string all;
    std::vector<std::string> pieces;
    // The sizes straddle the 65536-byte piece of the default WriteV: 65535 is copied, 65536 goes
    // out directly. When the list repeats, 65535 + 0 + 1 fills a piece exactly and the following
    // 12 forces a flush.
    const std::size_t sizes[] = {0, 1, 12, 4096, 70000, 3, 65536, 65535};
    for (int i = 0; i < 300; ++i) {
      std::string p(sizes[i % 8], '\0');
      // Each byte is its offset in the whole stream modulo 251. As 251 does not divide the
      // power-of-two sizes, data shifted by 4096 or 65536 bytes does not match.
      for (char& c : p) c = static_cast<char>((all.size() + (&c - p.data())) % 251);
      all += p;
      pieces.push_back(std::move(p));
    }
    // Taken only after the last push_back: a growing vector moves its strings, and short ones hold
    // their characters inside the object, so earlier spans would dangle.
    std::vector<std::span<const char>> buffers(pieces.begin(), pieces.end());

    auto listener = ListenTCP(ex, "127.0.0.1:0");
    std::unique_ptr<Stream> accepted;
    asio::co_spawn(
        ex, [&]() -> Task<void> { accepted = std::move(*co_await (*listener)->Accept()); },
        asio::detached);
    auto dialled = co_await DialTCP((*listener)->Address());
    EXPECT_TRUE(dialled.has_value());
    while (!accepted) co_await asio::post(ex, asio::use_awaitable);
    auto [pa, pb] = MemoryPipe();
    struct Pair {
      Stream& from;
      Stream& to;
    } pairs[] = {{**dialled, *accepted}, {*pa, *pb}};
    for (auto& [from, to] : pairs) {
      // The writer runs beside the reader because the 7595880 bytes can exceed what the socket
      // buffers hold; awaiting WriteV first could then stall for good.
      asio::co_spawn(
          ex,
          [&from, &buffers]() -> Task<void> {
            EXPECT_TRUE((co_await from.WriteV(buffers)).has_value());
            EXPECT_TRUE((co_await from.CloseWrite()).has_value());
          },
          asio::detached);
      std::string got = co_await ReadAll(to);
      EXPECT_EQ(got.size(), all.size());
      EXPECT_TRUE(got == all);
    }
  });
}

}  // namespace
}  // namespace zolmer::net
