#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "http/testing.h"
#include "net/tcp.h"

using namespace std::chrono_literals;

namespace zolmer::http {
namespace {

namespace asio = boost::asio;

// A backend, a proxy in front of it, and what went between them.
struct Rig {
  std::atomic<int> dials{0};
  std::atomic<int> outcome{-1};
  // Whether the front sets a field of its own before proxying.
  std::atomic<bool> front_field{false};
  std::mutex mu;
  std::vector<Header> seen;  // request headers as the backend received them
  std::unique_ptr<TestServer> backend;
  std::unique_ptr<TestServer> front;
  // Its idle connections live on the front's io_context: it goes first.
  std::unique_ptr<ReverseProxy> proxy;

  explicit Rig(Handler backend_handler, ServerOptions backend_options = {}) {
    backend = std::make_unique<TestServer>(
        [this, h = std::move(backend_handler)](Request& r, ResponseWriter& w) -> net::Task<void> {
          {
            std::lock_guard lock(mu);
            seen.push_back(r.header);
          }
          co_await h(r, w);
        },
        backend_options);
    ReverseProxy::Options o;
    o.dial = [this](Request&) {
      ++dials;
      return net::DialTCP(backend->address());
    };
    o.pool_key = [](const Request&) { return std::string("backend"); };
    o.error_handler = [](ResponseWriter& w, Request&, const base::Error& e) -> net::Task<void> {
      co_await Error(w, "proxy: " + e.message(), 502);
    };
    proxy = std::make_unique<ReverseProxy>(std::move(o));
    front = std::make_unique<TestServer>([this](Request& r, ResponseWriter& w) -> net::Task<void> {
      if (front_field) w.header().Set("X-Front", "1");
      outcome = static_cast<int>(co_await proxy->Serve(r, w));
    });
  }
  ~Rig() {
    // Requests finish before the proxy goes, and the proxy's idle connections go before the
    // front's io_context.
    front->Shutdown(std::chrono::seconds(1));
    proxy.reset();
    front.reset();
  }
  Header LastSeen() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

net::Task<void> Echo(Request& r, ResponseWriter& w) {
  auto body = co_await ReadAll(*r.body, 8 << 20);
  w.header().Set("X-Method", r.method);
  w.header().Set("X-Target", r.target);
  w.header().Set("Connection", "X-Backend-Hop");
  w.header().Set("X-Backend-Hop", "secret");
  if (r.raw_query == "length" && body)
    w.header().Set("Content-Length", std::to_string(body->size()));
  const std::string out = body ? *body : std::string("error");
  co_await w.Write(out);
}

TEST(ReverseProxyTest, HopByHopHeadersAndThoseConnectionNamesGo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;  // "Name: value" in order
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"X-A", "1"}}, {"X-A: 1"}},
      // Names as long as hop-by-hop ones stay.
      {{{"Set-Cookie", "a=1"}, {"Referer", "r"}, {"Tk", "N"}, {"Upgrade", "h2c"}},
       {"Set-Cookie: a=1", "Referer: r", "Tk: N"}},
      {{{"X-A", "1"},
        {"Connection", "close, x-private"},
        {"X-Private", "p"},
        {"Te", "trailers"},
        {"X-B", "2"},
        {"x-private", "q"}},
       {"X-A: 1", "X-B: 2"}},
      {{{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Transfer-Encoding", "chunked"},
        {"Trailer", "X-T"},
        {"Proxy-Authorization", "s"},
        {"Proxy-Connection", "k"}},
       {}},
      // A listed name with no field, and a field nobody listed.
      {{{"Connection", "X-Absent"}, {"Proxy-Authenticate", "Basic"}, {"X-Absent-Not", "3"}},
       {"X-Absent-Not: 3"}},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [name, value] : c.in) h.Add(name, value);
    RemoveHopHeaders(h);
    std::vector<std::string> kept;
    for (const auto& f : h.fields()) kept.push_back(f.name + ": " + f.value);
    EXPECT_EQ(kept, c.kept) << (c.in.empty() ? "" : c.in.front().second);
  }
}

TEST(ReverseProxyTest, ForwardsAndReusesBackendConnections) {
  Rig rig(Echo);
  RawClient c(rig.front->port());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /p?q=" + std::to_string(i) +
           " HTTP/1.1\r\nHost: app.example\r\nConnection: keep-alive, X-Drop\r\nX-Drop: 1\r\n"
           "Keep-Alive: timeout=5\r\nX-Forwarded-For: 203.0.113.9\r\nX-Keep: yes\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("X-Target: /p?q=" + std::to_string(i) + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("X-Backend-Hop"), std::string::npos) << r;
  }
  EXPECT_EQ(rig.dials.load(), 1);
  const Header h = rig.LastSeen();
  EXPECT_EQ(h.Get("X-Forwarded-For"), "203.0.113.9, 127.0.0.1");
  EXPECT_EQ(h.Get("X-Keep"), "yes");
  EXPECT_EQ(h.Get("Host"), "app.example");
  EXPECT_EQ(h.Values("Host").size(), 1u);
  EXPECT_FALSE(h.Has("X-Drop"));
  EXPECT_FALSE(h.Has("Keep-Alive"));
  EXPECT_FALSE(h.Has("Content-Length"));

  // A POST without a body says so; the client's fields keep their order.
  c.Send("POST /p HTTP/1.1\r\nHost: app.example\r\nX-A: 1\r\nContent-Length: 0\r\nX-B: 2\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  const Header post = rig.LastSeen();
  EXPECT_EQ(post.Values("Content-Length"), std::vector<std::string_view>{"0"});
  std::vector<std::string> names;
  for (const auto& f : post.fields()) {
    if (f.name.starts_with("X-A") || f.name.starts_with("X-B")) names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-A", "X-B"}));
}

TEST(ReverseProxyTest, BodiesOfEveryShape) {
  Rig rig(Echo);
  RawClient c(rig.front->port());
  // Bytes that never repeat in step with a buffer's size: a piece lost, repeated or out of
  // order shows.
  std::string big(1 << 20, 'b');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i + i / 251) % 26);
  c.Send("POST /cl?length HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
         "\r\n\r\n" + big);
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Content-Length: 1048576\r\n"), std::string::npos) << r.substr(0, 300);
  EXPECT_TRUE(BodyOf(r) == big) << "the declared body arrived changed";
  // The backend connection ends exactly at the body, and so is used again.
  c.Send("POST /again?length HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nnext");
  r = c.ReadResponse();
  EXPECT_EQ(BodyOf(r), "next");
  EXPECT_EQ(rig.dials.load(), 1);
  c.Send(
      "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  r = c.ReadResponse();
  EXPECT_EQ(BodyOf(r), "hello world");
  EXPECT_NE(r.find("X-Method: PUT\r\n"), std::string::npos);
}

TEST(ReverseProxyTest, StreamedResponsesPassThroughAsTheyCome) {
  std::atomic<bool> second{false};
  Rig rig([&](Request&, ResponseWriter& w) -> net::Task<void> {
    co_await w.Write("first ");
    co_await w.Flush();
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!second) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await w.Write("second");
  });
  RawClient c(rig.front->port());
  c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  // The first piece arrives while the backend is still working on the second.
  const std::string start = c.ReadUntil("first ");
  EXPECT_NE(start.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << start;
  EXPECT_TRUE(start.ends_with("first ")) << start;
  second = true;
  EXPECT_NE(c.ReadUntil("\r\n0\r\n\r\n").find("second"), std::string::npos);
}

TEST(ReverseProxyTest, UpgradesAreSplicedBothWays) {
  Rig rig([](Request& r, ResponseWriter& w) -> net::Task<void> {
    if (r.header.Get("Upgrade") != "echo") co_return co_await Error(w, "no upgrade", 400);
    auto conn = w.Hijack();
    if (!conn) co_return;
    (void)co_await (*conn)->Write(std::string_view(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    char buf[256];
    while (true) {
      auto n = co_await (*conn)->ReadSome(buf);
      if (!n) break;
      (void)co_await (*conn)->Write(std::span<const char>(buf, *n));
    }
  });
  RawClient c(rig.front->port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello");
  const std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Upgrade: echo\r\n"), std::string::npos);
  EXPECT_EQ(c.ReadUntil("hello"), "hello");
  c.Send("again");
  EXPECT_EQ(c.ReadUntil("again"), "again");
}

TEST(ReverseProxyTest, FailuresBeforeAndAfterTheHead) {
  Rig rig([](Request& r, ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/silent") {
      // The backend hangs up without answering.
      auto conn = w.Hijack();
      if (conn) (*conn)->Close();
      co_return;
    }
    // Promise a body and break off in the middle of it.
    w.header().Set("Content-Length", "1000");
    co_await w.Write(std::string(10, 'x'));
    co_await w.Flush();
    auto conn = w.Hijack();
    if (!conn) w.Abort();
  });
  {
    RawClient c(rig.front->port());
    c.Send("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r;
    EXPECT_TRUE(BodyOf(r).starts_with("proxy: ")) << r;
    EXPECT_EQ(rig.outcome.load(), static_cast<int>(ReverseProxy::Outcome::kFailed));
  }
  {
    RawClient c(rig.front->port());
    c.Send("GET /broken HTTP/1.1\r\nHost: h\r\n\r\n");
    // What was buffered is dropped with the connection: the client never takes a broken answer
    // for a whole one.
    const std::string r = c.ReadToClose();
    EXPECT_TRUE(c.closed());
    EXPECT_LT(BodyOf(r).size(), 1000u) << r;
    EXPECT_EQ(rig.outcome.load(), static_cast<int>(ReverseProxy::Outcome::kAborted));
  }
}

// Every informational answer before the final one is passed over, whatever its code: taken for
// the final answer, it would leave the real one on the backend connection, to be read as the
// answer to the next request sent there.
TEST(ReverseProxyTest, InterimAnswersOfAnyCodeArePassedOver) {
  Rig rig([](Request& r, ResponseWriter& w) -> net::Task<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    const std::string code = r.path.substr(1);
    (void)co_await (*conn)->Write("HTTP/1.1 " + code + " Interim\r\nX-Interim: 1\r\n\r\n" +
                                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    (*conn)->Close();
  });
  for (const char* code : {"100", "103", "104", "150", "199"}) {
    RawClient c(rig.front->port());
    c.Send("GET /" + std::string(code) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << code << ": " << r;
    EXPECT_EQ(BodyOf(r), "final") << code;
    EXPECT_EQ(r.find("X-Interim"), std::string::npos) << code;
  }
}

// A status line whose code is below 100 is no answer: the client gets a 502, not a 200 with the
// backend's body.
TEST(ReverseProxyTest, AStatusBelow100IsAMalformedAnswer) {
  Rig rig([](Request& r, ResponseWriter& w) -> net::Task<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    const std::string code = r.path.substr(1);
    (void)co_await (*conn)->Write("HTTP/1.1 " + code + " Odd\r\nContent-Length: 5\r\n\r\nfinal");
    (*conn)->Close();
  });
  for (const char* code : {"000", "001", "099"}) {
    RawClient c(rig.front->port());
    c.Send("GET /" + std::string(code) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << code << ": " << r;
    EXPECT_EQ(BodyOf(r), "proxy: http: malformed response from backend\n") << code;
    EXPECT_EQ(rig.outcome.load(), static_cast<int>(ReverseProxy::Outcome::kFailed)) << code;
  }
}

// The backend's fields are read into the client's response header as they arrive. An answer that
// fails after some of them leaves none behind in the proxy's own refusal; fields the handler set
// before proxying stay, with the backend's after them.
TEST(ReverseProxyTest, TheClientsHeaderHoldsOnlyWhatIsAnswered) {
  Rig rig([](Request& r, ResponseWriter& w) -> net::Task<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    std::string answer;
    if (r.path == "/odd-status") {
      answer = "HTTP/1.1 099 Odd\r\nX-Backend: 1\r\nContent-Length: 5\r\n\r\nfinal";
    } else if (r.path == "/cut-head") {
      answer = "HTTP/1.1 200 OK\r\nX-Backend: 1\r\nContent-Length: 5\r\nX-Unfini";
    } else if (r.path == "/wrong-upgrade") {
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nX-Backend: 1\r\nConnection: Upgrade\r\n"
          "Upgrade: other\r\n\r\n";
    } else {
      answer = "HTTP/1.1 200 OK\r\nX-Backend: 1\r\nContent-Length: 2\r\n\r\nok";
    }
    (void)co_await (*conn)->Write(answer);
    (*conn)->Close();
  });
  struct Case {
    const char* path;
    const char* extra;  // request header lines
    const char* status_line;
  };
  const Case cases[] = {
      {"/odd-status", "", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"/cut-head", "", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"/wrong-upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"/ok", "", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh connection and a kept-alive one that answered before: the fields of the answer
    // before are gone too.
    RawClient client(rig.front->port());
    for (const char* first : {"/ok", c.path}) {
      const bool last = std::string_view(first) == c.path;
      client.Send("GET " + std::string(first) + " HTTP/1.1\r\nHost: h\r\n" + (last ? c.extra : "") +
                  "\r\n");
      const std::string r = client.ReadResponse();
      if (!last) {
        ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
        continue;
      }
      EXPECT_TRUE(r.starts_with(c.status_line)) << c.path << ": " << r;
      const bool answered = std::string_view(c.status_line).find("200") != std::string::npos;
      EXPECT_EQ(r.find("X-Backend: 1\r\n") != std::string::npos, answered) << c.path << ": " << r;
      EXPECT_EQ(r.find("X-Unfini"), std::string::npos) << r;
      EXPECT_EQ(r.find("Content-Length: 5"), std::string::npos) << r;
    }
  }

  // A handler that set a field before proxying keeps it.
  rig.front_field = true;
  for (const char* path : {"/ok", "/odd-status"}) {
    RawClient client(rig.front->port());
    client.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = client.ReadResponse();
    const std::size_t front = r.find("X-Front: 1\r\n");
    const std::size_t backend = r.find("X-Backend: 1\r\n");
    EXPECT_NE(front, std::string::npos) << r;
    if (std::string_view(path) == "/ok") {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
      EXPECT_NE(backend, std::string::npos) << r;
      EXPECT_LT(front, backend) << r;
    } else {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r;
      EXPECT_EQ(backend, std::string::npos) << r;
    }
  }
}

TEST(ReverseProxyTest, ABackendsEndlessChunkFramingIsGivenUp) {
  Rig rig([](Request&, ResponseWriter& w) -> net::Task<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    // A chunk-size line that never ends, on a connection the backend keeps open.
    (void)co_await (*conn)->Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                  std::string(200000, 'e'));
    char buf[64];
    while (co_await (*conn)->ReadSome(buf)) {
    }
  });
  RawClient c(rig.front->port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadToClose(5s)), "");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(rig.outcome.load(), static_cast<int>(ReverseProxy::Outcome::kAborted));
}

TEST(ReverseProxyTest, AStaleIdleConnectionIsReplacedForARequestWithoutBody) {
  ServerOptions quick;
  quick.idle_timeout = 50ms;
  Rig rig(Echo, quick);
  RawClient c(rig.front->port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "");
  std::this_thread::sleep_for(300ms);  // the backend has closed the idle connection by now
  c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string r = c.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("X-Target: /two\r\n"), std::string::npos);
  EXPECT_EQ(rig.dials.load(), 2);
}

}  // namespace
}  // namespace zolmer::http
