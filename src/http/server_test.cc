#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "http/conn_reader.h"
#include "http/testing.h"
#include "net/io_pool.h"
#include "net/memory_pipe.h"
#include "net/placement.h"
#include "net/tcp.h"

using namespace std::chrono_literals;

namespace zolmer::http {
namespace {

namespace asio = boost::asio;

// Echoes the method, path, query and body, with a few switches in the query.
net::Task<void> Echo(Request& r, ResponseWriter& w) {
  auto body = co_await ReadAll(*r.body, 1 << 20);
  std::string out = r.method + " " + r.path + " q=" + r.raw_query + " host=" + r.host +
                    " body=" + (body ? *body : "error:" + body.error().message());
  w.header().Set("Content-Type", "text/plain");
  if (r.raw_query == "big") out.append(10000, 'x');
  co_await w.Write(out);
}

TEST(ServerTest, KeepAliveAndPipelining) {
  TestServer s(Echo);
  RawClient c(s.port());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r1 = c.ReadResponse();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_NE(r1.find("\r\nContent-Length: 27\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(BodyOf(r1), "GET /a b q=x=1 host=h body=");
  // Two requests in one write, the first with a body.
  c.Send(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /q HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /p q= host=h body=hello");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /q q= host=h body=");
  EXPECT_FALSE(c.closed());
}

// Describes all a handler sees of its request and response, then changes both, so that what one
// request of a connection leaves behind shows in the next one's description.
net::Task<void> DescribeAndScribble(Request& r, ResponseWriter& w) {
  static const char kKey = 0;
  auto body = co_await ReadAll(*r.body, 1 << 20);
  std::string out = r.method + " target=" + r.target + " path=" + r.path + " raw=" + r.raw_path +
                    " q=" + r.raw_query + " host=" + r.host +
                    " minor=" + std::to_string(r.proto_minor) +
                    " cl=" + std::to_string(r.content_length) + (r.chunked ? " chunked" : "") +
                    (r.tls ? " tls" : "") + " sni=" + r.tls_server_name +
                    (r.remote_addr.starts_with("127.0.0.1:") ? "" : " remote=" + r.remote_addr) +
                    (r.Value<int>(&kKey) != nullptr ? " value" : "") +
                    " body=" + (body ? *body : "error") + " fields=";
  for (const auto& f : r.header.fields()) out += f.name + ":" + f.value + ";";
  out += " response=" + std::to_string(w.header().fields().size());
  r.SetValue(&kKey, 1);
  r.header.Add("X-Left-Behind", "req");
  r.path = r.raw_path = r.raw_query = r.host = r.method = "scribbled";
  r.remote_addr = "scribbled";
  w.header().Set("X-Left-Behind", "resp");
  w.header().Set("Content-Type", "text/plain");
  co_await w.Write(out);
}

TEST(ServerTest, EachRequestOfAConnectionStartsAfresh) {
  TestServer s(DescribeAndScribble);
  RawClient c(s.port());
  c.Send(
      "POST http://abs.example:81/a%2Fb/c?x=1 HTTP/1.1\r\nHost: ignored\r\nX-One: 1\r\n"
      "Content-Length: 3\r\n\r\nabc"
      "PUT /z HTTP/1.1\r\nhost: h2\r\ntransfer-encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string r1 = c.ReadResponse();
  EXPECT_NE(r1.find("\r\nX-Left-Behind: resp\r\n"), std::string::npos) << r1;
  EXPECT_EQ(BodyOf(r1),
            "POST target=http://abs.example:81/a%2Fb/c?x=1 path=/a/b/c raw=/a%2Fb/c q=x=1 "
            "host=abs.example:81 minor=1 cl=3 sni= body=abc "
            "fields=Host:ignored;X-One:1;Content-Length:3; response=0");
  const std::string r2 = c.ReadResponse();
  EXPECT_EQ(BodyOf(r2),
            "PUT target=/z path=/z raw=/z q= host=h2 minor=1 cl=-1 chunked sni= body=de "
            "fields=Host:h2;Transfer-Encoding:chunked; response=0");
  const std::string r3 = c.ReadResponse();
  EXPECT_EQ(BodyOf(r3),
            "GET target=* path=* raw=* q= host= minor=0 cl=0 sni= body= "
            "fields=Connection:keep-alive; response=0");
  EXPECT_FALSE(c.closed());
}

TEST(ServerTest, ChunkedBodiesBothWays) {
  TestServer s(Echo);
  RawClient c(s.port());
  c.Send(
      "POST /up?big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.substr(0, 200);
  EXPECT_EQ(r.find("Content-Length"), std::string::npos);
  EXPECT_NE(r.find("body=abcdefgxxxx"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n0\r\n\r\n"));
  // An empty body whose last chunk arrives one byte at a time.
  c.Send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (char ch : std::string("0\r\n\r\n")) {
    std::this_thread::sleep_for(20ms);
    c.Send(std::string(1, ch));
  }
  EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /up q= host=h body=");
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  TestServer s(Echo);
  RawClient c(s.port());
  c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "PUT /x q= host=h body=abc");
}

TEST(ServerTest, HeadAndHttp10) {
  TestServer s(Echo);
  {
    RawClient c(s.port());
    c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string head = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /y q= host=h body=");  // no HEAD body in between
  }
  {
    RawClient c(s.port());
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    std::string r = c.ReadToClose();
    EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
}

// A length declared for a body that is never sent (an answer to HEAD, a 304) does not end the
// connection, even when the head went out before the handler returned, as a proxy's does.
TEST(ServerTest, ALengthWithoutBodyKeepsTheConnection) {
  TestServer s([](Request& r, ResponseWriter& w) -> net::Task<void> {
    w.header().Set("Content-Length", "5");
    if (r.path == "/304") w.WriteHeader(304);
    if (r.path == "/after") {
      co_await w.Write("after");
    } else {
      co_await w.Flush();
    }
  });
  for (const char* first : {"HEAD /head", "GET /304"}) {
    RawClient c(s.port());
    c.Send(std::string(first) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string head = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << first << ": " << head;
    c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << first << ": " << r;
    EXPECT_EQ(BodyOf(r), "after") << first;
  }
}

TEST(ServerTest, BadRequestsAreRefusedAndClosed) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  TestServer s(Echo, o);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Lengths past the largest signed 64-bit number, which would read as negative.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.Send(c.request);
    const std::string r = cl.ReadToClose();
    EXPECT_TRUE(r.starts_with(c.status_line + "\r\n")) << r.substr(0, 100);
    EXPECT_TRUE(cl.closed());
  }
}

// A head of exactly `size` bytes, padded in one header field.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(ServerTest, AHeadOverTheLimitIsAnswered431AtOnce) {
  // The default limit, with the read-header time far above the time the client waits.
  TestServer s(Echo);
  for (const std::size_t size : {65537ul, 66000ul, 67584ul, 69000ul, 69700ul, 80000ul}) {
    RawClient c(s.port());
    c.Send(HeadOfSize(size));
    const std::string r = c.ReadToClose(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << size << ": " << r.substr(0, 80);
    EXPECT_TRUE(c.closed()) << size;
  }
  // A head that keeps coming is refused once it passes the limit, before it ends.
  RawClient endless(s.port());
  endless.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(70000, 'p'));
  EXPECT_TRUE(endless.ReadToClose(5s).starts_with("HTTP/1.1 431 "));
  // A head of exactly the limit is served.
  RawClient fits(s.port());
  fits.Send(HeadOfSize(65536));
  EXPECT_TRUE(fits.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ServerTest, OnlyASingleChunkedCodingFramesABody) {
  TestServer s(Echo);
  // The bytes after the head would be a second request if the body were taken as empty.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const std::string te : {"chunked, identity", "xchunked", "identity", "gzip, chunked",
                               "chunked\r\nTransfer-Encoding: chunked", "", "chunked;q=1"}) {
    RawClient c(s.port());
    c.Send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + te + "\r\n\r\n" + smuggled);
    const std::string r = c.ReadToClose(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << te << ": " << r.substr(0, 80);
    EXPECT_EQ(r.find("smuggled"), std::string::npos) << te;
    EXPECT_TRUE(c.closed()) << te;
  }
  RawClient ok(s.port());
  ok.Send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  EXPECT_EQ(BodyOf(ok.ReadResponse()), "POST /p q= host=h body=ok");
}

TEST(ServerTest, ChunkSizeLinesAreBounded) {
  TestServer s(Echo);
  struct Case {
    std::string body;
    std::string status_line;
  };
  const std::string ext(3000, 'e');
  const Case cases[] = {
      // Extensions and trailers of a modest size are fine.
      {"3;" + ext + "\r\nabc\r\n0;" + ext + "\r\nX-T: " + ext + "\r\nX-U: " + ext + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      // A size line longer than a few KiB, whole or still arriving.
      {"3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"3\r\nabc\r\n4;x=" + std::string(1 << 20, 'e'), "HTTP/1.1 400 Bad Request"},
      {std::string(6000, '0'), "HTTP/1.1 400 Bad Request"},
      // Trailers that grow past the size of a request head.
      {"0\r\nX-T: " + std::string(70000, 't'), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.Send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    const std::string r = cl.ReadUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(r.starts_with(c.status_line + "\r\n")) << c.body.substr(0, 40) << ": " << r;
  }
}

TEST(ServerTest, ABodyThatStopsMovingEndsTheRequest) {
  ServerOptions o;
  o.body_read_timeout = 300ms;
  std::atomic<int> failures{0};
  TestServer s(
      [&](Request& r, ResponseWriter& w) -> net::Task<void> {
        if (r.path == "/early") {
          // The response is under way before the body is read.
          w.WriteHeader(200);
          (void)co_await w.Flush();
        }
        auto body = co_await ReadAll(*r.body, 1 << 20);
        if (!body) ++failures;
        co_await w.Write("body=" + (body ? *body : body.error().message()));
      },
      o);
  {
    RawClient c(s.port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n012");
    const std::string r = c.ReadToClose(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  {
    // Once the head is out, the connection just ends: the client sees a body without its end.
    RawClient c(s.port());
    c.Send("POST /early HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
    const std::string r = c.ReadToClose(5s);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_FALSE(r.ends_with("0\r\n\r\n")) << r;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(failures.load(), 2);
  // A body that keeps moving, however slowly, is read whole.
  RawClient slow(s.port());
  slow.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
  for (char ch : std::string("abcd")) {
    std::this_thread::sleep_for(100ms);
    slow.Send(std::string(1, ch));
  }
  EXPECT_EQ(BodyOf(slow.ReadResponse()), "body=abcd");
}

TEST(ServerTest, AClientThatGoesAwayCancelsItsHandler) {
  std::atomic<int> started{0}, cancelled{0};
  TestServer s([&](Request& r, ResponseWriter& w) -> net::Task<void> {
    auto body = co_await ReadAll(*r.body, 1 << 20);
    ++started;
    if (r.path == "/wait") {
      asio::steady_timer t(co_await asio::this_coro::executor, 20s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) ++cancelled;
    }
    co_await w.Write("done " + r.path);
  });
  auto wait_for = [](const std::atomic<int>& n, int want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (n.load() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return n.load() >= want;
  };
  for (const std::string request :
       {"GET /wait HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
        "POST /wait HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"}) {
    const int before = cancelled.load();
    {
      RawClient c(s.port());
      c.Send(request);
      ASSERT_TRUE(wait_for(started, before + 1));
    }
    EXPECT_TRUE(wait_for(cancelled, before + 1)) << request;
  }
  // A client that sends its next request early is still there: both are answered.
  RawClient c(s.port());
  c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "done /short");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "done /again");
  // The connection has served requests, one of them pipelined: the watch of the next still
  // sees the client go.
  {
    const int before = cancelled.load();
    {
      RawClient k(s.port());
      k.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /short HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(BodyOf(k.ReadResponse()), "done /short");
      EXPECT_EQ(BodyOf(k.ReadResponse()), "done /short");
      const int seen = started.load();
      k.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(wait_for(started, seen + 1));
    }
    EXPECT_TRUE(wait_for(cancelled, before + 1));
  }
  // One that only stops sending still gets its answer.
  RawClient half(s.port());
  half.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  half.CloseWrite();
  EXPECT_EQ(BodyOf(half.ReadResponse()), "done /short");
  EXPECT_EQ(cancelled.load(), 4);
}

TEST(ServerTest, SlowHeadersAreCutOff) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  TestServer s(Echo, o);
  RawClient c(s.port());
  c.Send("GET / HTTP/1.1\r\n");
  // One more byte now and then never completes the head: the server gives up.
  c.Send("H");
  EXPECT_EQ(c.ReadToClose(5s), "");
  EXPECT_TRUE(c.closed());
}

TEST(ServerTest, IdleConnectionsClose) {
  ServerOptions o;
  o.idle_timeout = 200ms;
  TestServer s(Echo, o);
  RawClient c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadResponse();
  EXPECT_EQ(c.ReadToClose(5s), "");
  EXPECT_TRUE(c.closed());
}

// A handler that waits has the server read on the connection meanwhile (to see a client that
// leaves); that read then waits for the next request, under the idle limit, not the head's.
TEST(ServerTest, TheReadThatWatchedTheClientWaitsForTheNextRequest) {
  ServerOptions o;
  o.read_header_timeout = 100ms;
  o.idle_timeout = 2s;
  TestServer s(
      [](Request& r, ResponseWriter& w) -> net::Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await w.Write(r.path);
      },
      o);
  RawClient c(s.port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "/one");
  std::this_thread::sleep_for(300ms);  // past the head's limit, within the idle one
  c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "/two");
  // Then the idle limit closes it.
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReadToClose(5s), "");
  EXPECT_TRUE(c.closed());
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 1500ms);
  // And shutdown closes one that waits so.
  RawClient d(s.port());
  d.Send("GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(d.ReadResponse()), "/three");
  s.Shutdown(5s);
  EXPECT_EQ(d.ReadToClose(1s), "");
  EXPECT_TRUE(d.closed());
  EXPECT_EQ(s.server().active_connections(), 0u);
}

// Waits until pred holds, at most 10 s.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(ServerTest, AWholeRequestMustArriveWithinTheReadTimeout) {
  ServerOptions o;
  o.read_timeout = 400ms;
  o.body_read_timeout = 20s;
  o.read_header_timeout = 20s;
  TestServer s(Echo, o);
  {
    // A body that never stalls long enough for the stall limit still runs out of time.
    RawClient c(s.port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
    std::string r;
    for (int i = 0; i < 40 && !c.closed(); ++i) {
      c.Send("x");
      r += c.ReadUntil("\r\n\r\n", 100ms);
      if (!r.empty()) break;
    }
    r += c.ReadToClose(5s);
    // Without the limit the body would move for 4 s, and the client gives up long before the
    // stall limit.
    EXPECT_TRUE(r.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << r;
  }
  {
    // So does a head sent a byte at a time: the connection closes.
    RawClient c(s.port());
    c.Send("GET / HTTP/1.1\r\n");
    std::string r;
    for (int i = 0; i < 40 && !c.closed(); ++i) {
      c.Send("X");
      r += c.ReadUntil("\n", 100ms);
    }
    EXPECT_EQ(r, "");
    EXPECT_TRUE(c.closed());
  }
  // The limit counts from each request's start: a kept-alive connection idle for longer than
  // the limit is still served.
  RawClient c(s.port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /one q= host=h body=");
  std::this_thread::sleep_for(700ms);
  c.Send("POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /two q= host=h body=abc");
}

TEST(ServerTest, AClientThatStopsReadingIsCutOffByTheWriteTimeout) {
  ServerOptions o;
  o.write_timeout = 300ms;
  std::atomic<int> failed_writes{0};
  std::atomic<int> echoed{0};
  TestServer s(
      [&](Request& r, ResponseWriter& w) -> net::Task<void> {
        if (r.path == "/upgrade") {
          auto conn = w.Hijack();
          if (!conn) co_return;
          char buf[64];
          while (true) {
            auto n = co_await (*conn)->ReadSome(buf);
            if (!n) break;
            if (!co_await (*conn)->Write(std::span<const char>(buf, *n))) break;
            ++echoed;
          }
          co_return;
        }
        if (r.path != "/flood") {
          (void)co_await w.Write("short " + r.path);
          co_return;
        }
        // Far more than the socket buffers hold, so the writes wait on the client.
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 256; ++i) {
          if (!co_await w.Write(chunk)) {
            ++failed_writes;
            co_return;
          }
        }
      },
      o);
  RawClient stuck(s.port());
  stuck.Send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return failed_writes.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return s.server().active_connections() == 0; }));

  // A response written in time leaves no limit behind for the idle connection.
  RawClient keep(s.port());
  keep.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(keep.ReadResponse()), "short /a");
  std::this_thread::sleep_for(500ms);
  keep.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(keep.ReadResponse()), "short /b");

  // Nor does a connection taken over keep the server's limits.
  RawClient up(s.port());
  up.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\n");
  up.Send("one");
  EXPECT_EQ(up.ReadUntil("one"), "one");
  std::this_thread::sleep_for(500ms);
  up.Send("two");
  EXPECT_EQ(up.ReadUntil("two"), "two");
  EXPECT_FALSE(up.closed());
}

TEST(ServerTest, UnreadBodies) {
  TestServer s([](Request&, ResponseWriter& w) -> net::Task<void> {
    co_await w.Write("ignored your body");
  });
  // A small unread body is read away and the connection goes on.
  RawClient c(s.port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "ignored your body");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "ignored your body");
  // A large one ends the connection after the answer.
  RawClient big(s.port());
  big.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\nabc");
  const std::string r = big.ReadToClose();
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(big.closed());
}

TEST(ServerTest, HijackHandsOverTheConnectionWithBufferedBytes) {
  TestServer s([](Request& r, ResponseWriter& w) -> net::Task<void> {
    if (r.path != "/upgrade") co_return co_await Error(w, "no", 400);
    auto conn = w.Hijack();
    if (!conn) co_return;
    (void)co_await (*conn)->Write(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    char buf[64];
    while (true) {
      auto n = co_await (*conn)->ReadSome(buf);
      if (!n) break;
      (void)co_await (*conn)->Write(std::span<const char>(buf, *n));
    }
  });
  RawClient c(s.port());
  c.Send("GET /upgrade HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nearly");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("early"), "early");
  c.Send("later");
  EXPECT_EQ(c.ReadUntil("later"), "later");
  // Shutdown does not wait for a connection that was taken over.
  EXPECT_EQ(s.server().active_connections(), 0u);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndFinishesBusyOnes) {
  std::atomic<bool> release{false};
  TestServer s([&](Request& r, ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!release) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_await w.Write("done");
  });
  RawClient idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadResponse();
  RawClient busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // let the slow request start
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release = true;
  });
  s.Shutdown(5s);
  releaser.join();
  EXPECT_EQ(idle.ReadToClose(1s), "");
  EXPECT_TRUE(idle.closed());
  const std::string r = busy.ReadToClose(1s);
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("done"));
}

// A connection's time limit cancels its task, and the cancellation may come while the task is
// between two reads (a byte just arrived): the next read must not start, or a client that sends
// a byte now and then outlasts the limit.
TEST(ConnReaderTest, ATaskCancelledBetweenReadsStartsNoNewRead) {
  asio::io_context io;
  auto [ours, theirs] = net::MemoryPipe();
  ConnReader reader(*ours);
  asio::cancellation_signal cancel;
  std::optional<base::Result<std::size_t>> first, second;
  asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        (void)co_await theirs->Write(std::string("a"));
        first = co_await reader.Fill();
        // The next byte is waiting, and the task is cancelled while it waits on nothing.
        (void)co_await theirs->Write(std::string("b"));
        cancel.emit(asio::cancellation_type::terminal);
        second = co_await reader.Fill();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run();
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_TRUE(second->error().Is(net::kClosed)) << second->error().message();
}

// A connection placed on one of a pool's contexts holds its seat there until it ends, so the
// next connections go where the seats are free.
TEST(ServerTest, APlacedConnectionHoldsItsSeatUntilItEnds) {
  net::IoPool pool(2);
  std::thread run([&pool] { pool.Run(); });
  auto placement = std::make_shared<net::Placement>(pool.Executors(), 1);
  ServerOptions o;
  o.placement = placement;
  {
    TestServer s(Echo, o);
    {
      RawClient a(s.port());
      a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(a.ReadResponse().find("GET /a"), std::string::npos);
      RawClient b(s.port());
      b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(b.ReadResponse().find("GET /b"), std::string::npos);
      EXPECT_EQ(placement->seated(0), 1u);
      EXPECT_EQ(placement->seated(1), 1u);
    }
    EXPECT_TRUE(Eventually([&] { return placement->seated(0) + placement->seated(1) == 0; }));
    s.Shutdown(1s);
  }
  pool.Stop();
  run.join();
}

}  // namespace
}  // namespace zolmer::http
