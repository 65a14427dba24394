#include "net/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/memory_pipe.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// client <-> a ==Pipe== b <-> server, over two memory pipes.
struct Chain {
  std::unique_ptr<Stream> client, a, b, server;
  static Chain Make() {
    Chain c;
    std::tie(c.client, c.a) = MemoryPipe();
    std::tie(c.b, c.server) = MemoryPipe();
    return c;
  }
};

// The client sends a request and half-closes; the server reads it to the end and only then
// answers. The answer arrives only when the pipe passes the half close on.
TEST(PipeTest, HalfCloseIsPassedOnOnlyWhenAsked) {
  for (bool half_close : {true, false}) {
    SCOPED_TRACE(half_close ? "half close" : "default");
    RunTest([half_close](asio::any_io_executor ex) -> Task<void> {
      auto c = Chain::Make();
      const std::string request = Pattern(100000, 1), reply = Pattern(200000, 2);
      PipeResult result;
      bool pipe_done = false;
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            result = co_await Pipe(*c.a, *c.b, {.half_close = half_close});
            pipe_done = true;
          },
          asio::detached);
      std::string server_got;
      bool server_done = false;
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            server_got = co_await ReadAll(*c.server);
            (void)co_await c.server->Write(reply);
            c.server->Close();
            server_done = true;
          },
          asio::detached);
      EXPECT_TRUE((co_await c.client->Write(request)).has_value());
      EXPECT_TRUE((co_await c.client->CloseWrite()).has_value());
      std::string client_got = co_await ReadAll(*c.client);
      if (half_close) {
        EXPECT_TRUE(client_got == reply);
      } else {
        // The end of the request ended both sides before the reply was written.
        EXPECT_EQ(client_got, "");
      }
      // Both sides of the pipe are closed in either mode once it is done.
      auto after = co_await c.client->Write(std::string("x"));
      EXPECT_FALSE(after.has_value());
      // The server may still be taking in the last of the request when the client sees the end.
      while (!pipe_done || !server_done) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_TRUE(server_got == request) << server_got.size() << " of " << request.size();
      EXPECT_EQ(result.a_to_b, request.size());
      EXPECT_EQ(result.b_to_a, half_close ? reply.size() : 0u);
      EXPECT_FALSE(result.error.has_value());
    });
  }
}

// A side that closes early ends the pipe and wakes the other side, whether that side is blocked
// reading (the default mode ends both sides at the end of one) or writing (in half-close mode,
// the write into the closed side fails).
TEST(PipeTest, EarlyCloseEndsBothSides) {
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half close, far side writing" : "default, far side reading");
    RunTest([half_close](asio::any_io_executor ex) -> Task<void> {
      auto c = Chain::Make();
      std::optional<PipeResult> result;
      asio::co_spawn(
          ex,
          [&]() -> Task<void> { result = co_await Pipe(*c.a, *c.b, {.half_close = half_close}); },
          asio::detached);
      std::optional<base::Result<void>> server_write;
      if (half_close) {
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              const std::string big = Pattern(1 << 20, 5);
              server_write = co_await c.server->Write(big);
            },
            asio::detached);
      }
      EXPECT_TRUE((co_await c.client->Write(std::string("partial"))).has_value());
      // Wait until the reply (if any) has started to flow before closing.
      char buf[1];
      if (half_close) {
        EXPECT_TRUE((co_await c.client->ReadSome(buf)).has_value());
      }
      c.client->Close();
      if (half_close) {
        while (!result || !server_write) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_FALSE(server_write->has_value());
        CO_ASSERT_TRUE(result->error.has_value());
        EXPECT_EQ(result->error->message(), "Broken pipe");
      } else {
        EXPECT_EQ(co_await ReadAll(*c.server), "partial");
        while (!result) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_FALSE(result->error.has_value());
      }
      EXPECT_EQ(result->a_to_b, 7u);
    });
  }
}

// A stream whose reads fail with an error of its own.
class FailingStream : public Stream {
 public:
  explicit FailingStream(base::Error e) : error_(std::move(e)) {}
  Task<base::Result<std::size_t>> ReadSome(std::span<char>) override {
    co_return base::Fail(error_);
  }
  Task<base::Result<void>> Write(std::span<const char>) override { co_return base::Result<void>{}; }
  Task<base::Result<void>> CloseWrite() override { co_return base::Result<void>{}; }
  void Close() override { closed = true; }
  std::string RemoteAddress() const override { return "failing"; }
  bool closed = false;

 private:
  base::Error error_;
};

TEST(PipeTest, AnErrorEndsBothSidesAndIsReported) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    const auto reset = base::Error::New("connection reset by peer");
    FailingStream failing(reset);
    auto [client, a] = MemoryPipe();
    auto result = co_await Pipe(*a, failing, {.half_close = true});
    CO_ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->Is(reset));
    EXPECT_TRUE(failing.closed);
    EXPECT_EQ(co_await ReadAll(*client), "");
  });
}

TEST(PipeTest, CancellingThePipeClosesBothSides) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    auto c = Chain::Make();
    auto r = co_await WithTimeout(
        30ms, [&]() -> Task<base::Result<PipeResult>> { co_return co_await Pipe(*c.a, *c.b); }());
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout));
    EXPECT_EQ(co_await ReadAll(*c.client), "");
    EXPECT_EQ(co_await ReadAll(*c.server), "");
  });
}

// Once data flows in bulk the pipe reads ahead while it writes. The end of the stream read
// ahead must wait for the write still running: the far side gets every byte before the pipe
// closes it. And a write that fails while a read ahead waits ends the pipe at once, though
// the near side stays open and silent.
TEST(PipeTest, ReadingAheadLosesNothingAndStopsOnAFailedWrite) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto c = Chain::Make();
    const std::string data = Pattern(4 << 20, 6);
    std::optional<PipeResult> result;
    asio::co_spawn(
        ex, [&]() -> Task<void> { result = co_await Pipe(*c.a, *c.b); }, asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          EXPECT_TRUE((co_await c.client->Write(data)).has_value());
          EXPECT_TRUE((co_await c.client->CloseWrite()).has_value());
        },
        asio::detached);
    // Small reads, so that the pipe's writes wait for room while it reads ahead.
    std::string got;
    char buf[1000];
    for (;;) {
      auto n = co_await c.server->ReadSome(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    while (!result) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(result->a_to_b, data.size());
    EXPECT_FALSE(result->error.has_value());
  });
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto c = Chain::Make();
    std::optional<PipeResult> result;
    asio::co_spawn(
        ex, [&]() -> Task<void> { result = co_await Pipe(*c.a, *c.b); }, asio::detached);
    // More than the far side buffers, then silence: the pipe's write waits for room that never
    // comes while its read ahead waits for data that never comes.
    const std::string data = Pattern(150 * 1024, 7);
    asio::co_spawn(
        ex, [&]() -> Task<void> { (void)co_await c.client->Write(data); }, asio::detached);
    char first[4096];
    CO_ASSERT_TRUE(co_await ReadFull(*c.server, first));
    c.server->Close();
    while (!result) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT_TRUE(result->error.has_value());
    EXPECT_EQ(result->error->message(), "Broken pipe");
    // The near side was closed too: the client reads the end.
    EXPECT_EQ(co_await ReadAll(*c.client), "");
  });
}

// Eight MiB each way at once through real sockets, every byte checked, with the half close of each
// side passed on.
TEST(PipeTest, BulkBothWaysOverTCP) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    auto client = co_await DialTCP((*listener)->Address());
    auto near = co_await (*listener)->Accept();
    auto far = co_await DialTCP((*listener)->Address());
    auto server = co_await (*listener)->Accept();
    EXPECT_TRUE(client && near && far && server);
    const std::string up = Pattern(8 << 20, 3), down = Pattern(8 << 20, 4);

    auto send = [](Stream& s, const std::string& data) -> Task<void> {
      EXPECT_TRUE((co_await s.Write(data)).has_value());
      EXPECT_TRUE((co_await s.CloseWrite()).has_value());
    };
    PipeResult result;
    std::string server_got, client_got;
    co_await (
        [&]() -> Task<void> { result = co_await Pipe(**near, **far, {.half_close = true}); }() &&
                     send(**client, up) && send(**server, down) && [&]() -> Task<void> {
          server_got = co_await ReadAll(**server);
        }() && [&]() -> Task<void> { client_got = co_await ReadAll(**client); }());
    EXPECT_TRUE(server_got == up);
    EXPECT_TRUE(client_got == down);
    EXPECT_EQ(result.a_to_b, up.size());
    EXPECT_EQ(result.b_to_a, down.size());
    EXPECT_FALSE(result.error.has_value());
  });
}

}  // namespace
}  // namespace zolmer::net
