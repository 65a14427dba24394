// The request inspector and replay over real HTTP: the relay in this process, a real agent and a
// real local service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "edge_support.h"
#include "net/tcp.h"
#include "net/timeout.h"
#include "net/websocket.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

namespace asio = boost::asio;

// Changes only the mode, so every other setting keeps its default; a test that needs more, such as
// extra names to redact, sets them on the returned value.
relay::InspectorSettings Mode(relay::InspectorMode m) {
  relay::InspectorSettings s;
  s.mode = m;
  return s;
}

// Waits for the record, then asks for a list of one, newest first, and fetches the full record by
// its id. The count is the total recorded for "app" so far, not the number of new ones: a test's
// second request passes 2. A value-returning function cannot use ASSERT, so an empty list yields a
// default record and the caller's checks fail on that.
relay::RequestLog Newest(EdgeRelay& edge, std::size_t count) {
  EXPECT_TRUE(edge.WaitRecords("app", count));
  auto list = edge.relay().inspector().Recent({"app"}, 1);
  if (list.empty()) return {};
  return *edge.relay().inspector().ByID(list[0].id, {"app"});
}

TEST(EdgeInspectorTest, BodiesAreCapturedAndSecretsRedacted) {
  EdgeService service;
  EdgeRelay edge;
  relay::InspectorSettings s = Mode(relay::InspectorMode::kBodies);
  s.redact = {"X-Secret-One", "X-Secret-Two"};
  edge.SetInspector(s);
  auto agent = edge.StartAgent({"app=" + service.target()});

  // 70000 bytes is 4464 more than the 65536 the inspector keeps, so the record must be cut while
  // the service still sees everything. The repeating alphabet makes a lost or shifted chunk show
  // up in the comparison, which a run of one letter would hide.
  std::string body(70000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // Taken from the relay's own clock, so that it can be compared with the time in the record.
  const auto before = edge.relay().Now();
  // The last secret header is sent in lower case although the setting spells it X-Secret-Two, so
  // redaction has to ignore case. X-Plain is the control that must stay readable.
  std::string r = edge.Request("POST", "/up?q=1",
                               "X-Forwarded-For: 203.0.113.9\r\n"
                               "Authorization: Bearer top-secret\r\n"
                               "Cookie: session=top-secret\r\n"
                               "X-Gitlab-Token: top-secret\r\n"
                               "X-Api-Key: top-secret\r\n"
                               "X-Secret-One: top-secret\r\n"
                               "x-secret-two: top-secret\r\n"
                               "X-Plain: visible\r\n",
                               body);
  ASSERT_EQ(StatusOf(r), 200) << r;
  // The service got every byte although the inspector keeps 64 KiB.
  EXPECT_EQ(service.Last().body, body);
  // Redaction touches the record only; the service needs the real credentials.
  EXPECT_EQ(service.Last().header.Get("Authorization"), "Bearer top-secret");

  relay::RequestLog rec = Newest(edge, 1);
  EXPECT_EQ(rec.name, "app");
  EXPECT_EQ(rec.route, "app");
  EXPECT_EQ(rec.host, "app.localhost");
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/up?q=1");
  EXPECT_EQ(rec.status, 200);
  // The recorded address is the one given in X-Forwarded-For.
  EXPECT_EQ(rec.remote_ip, "203.0.113.9");
  EXPECT_FALSE(rec.ws);
  EXPECT_FALSE(rec.replayed);
  EXPECT_GE(rec.at, before);
  EXPECT_GT(rec.dur.count(), 0);
  EXPECT_EQ(rec.req_body, body.substr(0, relay::kInspectorBodyLimit));
  EXPECT_TRUE(rec.req_trunc);
  // The service's reply names the size it received, 70000, and is short enough to be recorded
  // whole.
  EXPECT_EQ(rec.resp_body, "seen POST /up?q=1 70000");
  EXPECT_FALSE(rec.resp_trunc);
  for (const char* name :
       {"Authorization", "Cookie", "X-Gitlab-Token", "X-Api-Key", "X-Secret-One", "X-Secret-Two"}) {
    EXPECT_EQ(rec.req_headers.Get(name), "[redacted]") << name;
  }
  EXPECT_EQ(rec.req_headers.Get("X-Plain"), "visible");
  EXPECT_EQ(rec.resp_headers.Get("X-Origin"), "yes");
  EXPECT_EQ(r.find("top-secret"), std::string::npos);

  // A long response: the client gets it whole, the record the first 64 KiB.
  r = edge.Request("GET", "/big");
  // 100000 bytes is again over the limit, this time on the response side.
  EXPECT_EQ(BodyOfResponse(r).size(), 100000u);
  rec = Newest(edge, 2);
  EXPECT_EQ(rec.resp_body, std::string(relay::kInspectorBodyLimit, 'r'));
  EXPECT_TRUE(rec.resp_trunc);
  EXPECT_TRUE(rec.req_body.empty());
  EXPECT_FALSE(rec.req_trunc);
}

TEST(EdgeInspectorTest, MetadataOnlyOffAndTheSink) {
  EdgeService service;
  // The sink captures the mutex and the vector by reference, so both are declared before the
  // relay: locals are destroyed in reverse order, and the relay goes first. The lock is there
  // because the sink may run on another thread than the test.
  std::mutex mu;
  std::vector<relay::RequestLog> sunk;
  EdgeRelay::Options o;
  o.inspector_sink = [&](relay::RequestLog r) {
    std::lock_guard lock(mu);
    sunk.push_back(std::move(r));
    return true;
  };
  EdgeRelay edge(o);
  auto agent = edge.StartAgent({"app=" + service.target()});

  // The default records metadata without bodies.
  ASSERT_EQ(StatusOf(edge.Request("POST", "/meta", "Authorization: x\r\n", "some body")), 200);
  relay::RequestLog rec = Newest(edge, 1);
  EXPECT_EQ(rec.path, "/meta");
  EXPECT_TRUE(rec.req_body.empty());
  EXPECT_TRUE(rec.resp_body.empty());
  EXPECT_FALSE(rec.req_trunc);
  EXPECT_EQ(rec.req_headers.Get("Authorization"), "[redacted]");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].id, rec.id);
    EXPECT_EQ(sunk[0].status, 200);
    // The inspector's own record of this request has headers, as checked above, but the copy
    // handed to the sink has none.
    EXPECT_TRUE(sunk[0].req_headers.empty());
    EXPECT_TRUE(sunk[0].resp_headers.empty());
  }

  // Off: nothing is recorded and the sink is not called; the request is served as ever.
  edge.SetInspector(Mode(relay::InspectorMode::kOff));
  ASSERT_EQ(StatusOf(edge.Request("GET", "/off")), 200);
  // Recording is switched on again to get something to wait for. Once /on arrives as the second
  // record, a record of the earlier /off would have shown up in the list too.
  edge.SetInspector(Mode(relay::InspectorMode::kMetadata));
  ASSERT_EQ(StatusOf(edge.Request("GET", "/on")), 200);
  ASSERT_TRUE(edge.WaitRecords("app", 2));
  auto list = edge.relay().inspector().Recent({"app"}, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/on");
  EXPECT_EQ(list[1].path, "/meta");
  std::lock_guard lock(mu);
  EXPECT_EQ(sunk.size(), 2u);
}

TEST(EdgeInspectorTest, AStalledUploadEndsUnrecordedAndFreesItsSlot) {
  EdgeService service;
  EdgeRelay::Options o;
  // The short body timeout ends the stalled upload quickly, and with max_inflight at 1 a slot it
  // failed to give back would leave none for /next.
  o.server.body_read_timeout = 300ms;
  o.admission = {.max_inflight = 1};
  EdgeRelay edge(o);
  auto agent = edge.StartAgent({"app=" + service.target()});
  // Half the body, then nothing: the request ends with 408 while the client still holds its
  // connection open.
  http::RawClient stalled(edge.port());
  // Announces 10 bytes but sends 5, so the relay is left waiting for the rest.
  stalled.Send("POST /upload HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 10\r\n\r\n01234");
  const std::string r = stalled.ReadToClose(10s);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << r;
  EXPECT_TRUE(stalled.closed());
  // The one slot serves the next request, and only that one is recorded.
  EXPECT_EQ(StatusOf(edge.Request("GET", "/next")), 200);
  EXPECT_EQ(Newest(edge, 1).path, "/next");
  EXPECT_EQ(edge.relay().inspector().Recent({"app"}, 10).size(), 1u);
}

TEST(EdgeInspectorTest, WebSocketsAreRecordedWithoutBodies) {
  EdgeService service;
  EdgeRelay edge;
  edge.SetInspector(Mode(relay::InspectorMode::kBodies));
  auto agent = edge.StartAgent({"app=" + service.target()});
  asio::io_context io;
  const int port = edge.port();
  auto done = asio::co_spawn(
      io,
      [port]() -> net::Task<std::string> {
        net::WebSocketDialConfig cfg;
        // The dialer ignores the address it is given and connects to the relay's port; the host in
        // the URL serves only to choose the route.
        cfg.dial = [port](std::string) {
          return net::DialTCP("127.0.0.1:" + std::to_string(port));
        };
        auto ws = co_await net::DialWebSocket("ws://app.localhost/ws", cfg);
        // Each failure is returned as text, so the comparison with "echo:hello" below also shows
        // which step went wrong.
        if (!ws) co_return "dial: " + ws.error().message();
        if (!co_await (*ws)->Write(std::string_view("hello"))) co_return "write failed";
        char buf[64];
        auto n = co_await (*ws)->ReadSome(buf);
        if (!n) co_return "read: " + n.error().message();
        (*ws)->Close();
        co_return std::string(buf, *n);
      },
      asio::use_future);
  // Returns once the coroutine has finished, so the future is ready when it is read.
  io.run();
  EXPECT_EQ(done.get(), "echo:hello");
  // The record is written when the connection ends.
  relay::RequestLog rec = Newest(edge, 1);
  EXPECT_TRUE(rec.ws);
  EXPECT_EQ(rec.status, 101);
  EXPECT_EQ(rec.path, "/ws");
  // Bodies are switched on in this test, so these are empty because the connection is a WebSocket,
  // not because of the mode.
  EXPECT_TRUE(rec.req_body.empty());
  EXPECT_TRUE(rec.resp_body.empty());
}

// Every replay here starts from the same recorded request. The order matters at the end: the agent
// is dropped last, since the earlier replays need a live tunnel.
TEST(EdgeInspectorTest, ReplaySendsTheRecordAgain) {
  EdgeService service;
  EdgeRelay edge;
  edge.SetInspector(Mode(relay::InspectorMode::kBodies));
  auto agent = edge.StartAgent({"app=" + service.target()});
  ASSERT_EQ(StatusOf(edge.Request("POST", "/replay-me?a=1",
                                  "X-Test: 1\r\nAuthorization: Bearer top-secret\r\n", "original")),
            200);
  const relay::RequestLog orig = Newest(edge, 1);

  // Unchanged: the recorded request, redacted values as recorded.
  auto id = edge.Replay(orig.id, {"app"}, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  auto seen = service.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/replay-me?a=1");
  EXPECT_EQ(seen.host, "app.localhost");
  EXPECT_EQ(seen.body, "original");
  EXPECT_EQ(seen.header.Get("X-Test"), "1");
  // The secret was replaced when the request was recorded, so a replay can only send the
  // placeholder.
  EXPECT_EQ(seen.header.Get("Authorization"), "[redacted]");
  // A replay makes a record of its own, and Replay returns that record's id, not the original's.
  auto rec = edge.relay().inspector().ByID(*id, {"app"});
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->replayed);
  EXPECT_EQ(rec->remote_ip, "replay");
  EXPECT_EQ(rec->status, 200);
  EXPECT_EQ(rec->route, "app");
  EXPECT_EQ(rec->req_body, "original");
  // The 8 is the length of "original".
  EXPECT_EQ(rec->resp_body, "seen POST /replay-me?a=1 8");
  EXPECT_EQ(rec->resp_headers.Get("X-Origin"), "yes");

  // With edits: framing headers from the caller are dropped and recomputed; an empty body is
  // sent as Content-Length 0; secrets the caller supplied are redacted in the record.
  relay::ReplayOverride o;
  o.method = "PUT";
  o.path = "/other?z=2";
  // Once set, these headers replace the recorded ones as a whole, which is why X-Test is gone
  // below. No body is set either, and the recorded one is not used in its place, so the length
  // sent is 0 and not 999.
  o.header.emplace();
  o.header->Set("X-Override", "yes");
  o.header->Set("Content-Length", "999");
  o.header->Set("Transfer-Encoding", "chunked");
  o.header->Set("Host", "evil.example");
  o.header->Set("Connection", "keep-alive");
  o.header->Set("Trailer", "X-After");
  o.header->Set("Authorization", "Bearer new-secret");
  id = edge.Replay(orig.id, {"app"}, o);
  ASSERT_TRUE(id) << id.error().message();
  seen = service.Last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/other?z=2");
  // The Host override has no effect: the replay keeps the host of the recorded request.
  EXPECT_EQ(seen.host, "app.localhost");
  EXPECT_EQ(seen.header.Get("Content-Length"), "0");
  EXPECT_FALSE(seen.header.Has("Transfer-Encoding"));
  EXPECT_FALSE(seen.header.Has("Trailer"));
  EXPECT_FALSE(seen.header.Has("X-Test"));
  EXPECT_EQ(seen.header.Get("X-Override"), "yes");
  EXPECT_EQ(seen.body, "");
  rec = edge.relay().inspector().ByID(*id, {"app"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->req_headers.Get("Authorization"), "[redacted]");
  EXPECT_EQ(rec->method, "PUT");
  EXPECT_EQ(rec->path, "/other?z=2");

  // Requests that cannot be framed are refused before anything is sent.
  const int before = service.count();
  struct Bad {
    std::string label;
    relay::ReplayOverride o;
  };
  std::vector<Bad> bad(4);
  bad[0].label = "CR LF in a value";
  bad[0].o.header.emplace();
  // Written out as it is, this value would end its line and add a second header, X-Injected.
  bad[0].o.header->Add("X-Evil", "a\r\nX-Injected: 1");
  bad[1].label = "bad header name";
  bad[1].o.header.emplace();
  bad[1].o.header->Add("X Evil", "a");
  bad[2].label = "method with a blank";
  // The blank and the line break would complete the request line early, leaving the real path
  // behind as stray text.
  bad[2].o.method = "GET /x HTTP/1.1\r\n";
  bad[3].label = "path with a line break";
  bad[3].o.path = "/a\r\nX-Injected: 1";
  for (const auto& b : bad) {
    EXPECT_FALSE(edge.Replay(orig.id, {"app"}, b.o)) << b.label;
  }
  EXPECT_EQ(service.count(), before);

  // Only the caller's names are visible.
  auto missing = edge.Replay(orig.id, {"other"}, std::nullopt);
  ASSERT_FALSE(missing);
  // The message is the same as for an id that does not exist, so a caller cannot learn that
  // another name's record is there.
  EXPECT_EQ(missing.error().message(), "request not found");
  EXPECT_EQ(edge.Replay("no-such-id", {"app"}, std::nullopt).error().message(),
            "request not found");

  // A stuck agent does not hold the caller past the time limit.
  relay::ReplayOverride hang;
  // The service gives no answer on this path within the 300 ms allowed, so the replay has to end
  // with a timeout.
  hang.path = "/hang";
  auto stuck = edge.Replay(orig.id, {"app"}, hang, 300ms);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Is(net::kTimeout)) << stuck.error().message();
  service.Release();

  // Without the agent the route is offline.
  agent.reset();
  // The relay may notice the lost agent a little later, and a replay sent before that could still
  // find the tunnel.
  ASSERT_TRUE(edge.WaitTunnel("app", false));
  auto offline = edge.Replay(orig.id, {"app"}, std::nullopt);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "route is offline");
}

}  // namespace
}  // namespace zolmer::testing
