/*
 * Runs real Beast HTTP reads and writes through BeastStream over memory pipes. The first test
 * sends a large request and its response between two threads, with one adapter owning its end and
 * the other borrowing. The second checks how a time-out and an early close travel through the
 * adapter.
 */
#include "net/beast_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "net/memory_pipe.h"
#include "net/testing.h"
#include "net/timeout.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Makes an awaited operation return its error code in a tuple instead of throwing, so the tests
// can check it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A Beast HTTP client and server talking over a memory pipe whose two ends live on different
// threads: requests and responses with bodies cross intact, in both directions.
TEST(BeastStreamTest, HttpExchangeAcrossThreads) {
  auto [client_end, server_end] = MemoryPipe(1024);
  const std::string body = Pattern(300000, 7);
  asio::io_context server_io;
  // Errors come back as text in the future, so a failed read or write on the server thread shows
  // up in the final comparison.
  auto served = asio::co_spawn(
      server_io,
      [&, s = std::move(server_end)]() mutable -> Task<std::string> {
        BeastStream stream(co_await asio::this_coro::executor, std::move(s));
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
        if (ec) co_return "read: " + ec.message();
        http::response<http::string_body> res(http::status::ok, 11);
        res.set(http::field::content_type, "application/octet-stream");
        // The added byte makes the response 300001 bytes long, so the client can tell it from its
        // own request body.
        res.body() = req.body() + "!";
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
        if (wec) co_return "write: " + wec.message();
        co_return std::string(req.target()) + " " + std::to_string(req.body().size());
      },
      asio::use_future);
  std::thread server([&] { server_io.run(); });

  RunTest([&](asio::any_io_executor ex) -> Task<void> {
    BeastStream stream(ex, *client_end);
    http::request<http::string_body> req(http::verb::post, "/upload?x=1", 11);
    req.set(http::field::host, "example.test");
    req.body() = body;
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
    EXPECT_FALSE(wec) << wec.message();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [ec, n] = co_await http::async_read(stream, buffer, res, kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200);
    // Compared as a bool so that a mismatch does not print both large bodies.
    EXPECT_TRUE(res.body() == body + "!");
  });
  // server_io runs out of work once the server coroutine returns, which ends the thread; the
  // future is ready by then.
  server.join();
  EXPECT_EQ(served.get(), "/upload?x=1 300000");
}

// Cancellation of a Beast operation reaches the net::Stream underneath, and the end of the
// stream reaches Beast as the error it knows.
TEST(BeastStreamTest, CancellationAndEndOfStream) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = MemoryPipe();
    BeastStream stream(ex, *a);
    // Nothing has been written to b yet, so the read can only wait until the 20 ms pass.
    auto timed = co_await WithTimeout(20ms, [&]() -> Task<base::Result<void>> {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
      if (ec) co_return base::Fail(ec.message());
      co_return base::Result<void>{};
    }());
    CO_ASSERT_FALSE(timed.has_value());
    EXPECT_TRUE(timed.error().Is(kTimeout));

    // The same stream is used again after the cancelled read. The request breaks off inside a
    // field name, after some bytes have arrived, so Beast reports a partial message; an end before
    // the first byte would give end_of_stream instead.
    EXPECT_TRUE((co_await b->Write(std::string("GET / HTTP/1.1\r\nHo"))).has_value());
    b->Close();
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
    EXPECT_EQ(ec, http::error::partial_message) << ec.message();
  });
}

}  // namespace
}  // namespace zolmer::net
