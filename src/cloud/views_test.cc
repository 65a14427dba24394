/*
 * Checks the conversions between relay records and control-plane views on records built by hand,
 * so no relay, store or network takes part. Most cases sit on an edge of a rule: the end of the
 * live window, header lines that must be dropped, bodies that are not text. The last test also
 * covers the inspector that cannot replay.
 */
#include "cloud/views.h"

#include <gtest/gtest.h>

namespace zolmer::cloud {
namespace {

using namespace std::chrono_literals;

TEST(CloudViews, TunnelStatusAndRecord) {
  // Both clocks derive from this one reading, so the 45 s case lies exactly on the edge of the
  // window and does not drift with the test's speed.
  const auto now_tp = relay::Clock::now();
  const base::Time now = base::Time::FromSystem(now_tp);
  struct {
    std::optional<bool> healthy;
    std::optional<relay::Clock::time_point> last;
    std::string want;
  } cases[] = {
      {std::nullopt, now_tp - 10s, "live"}, {false, now_tp - 1s, "down"},
      {true, now_tp - 45s, "ready"},        {true, now_tp - 44s, "live"},
      {std::nullopt, std::nullopt, "idle"}, {std::nullopt, now_tp - 46s, "idle"},
  };
  for (const auto& c : cases) {
    relay::TunnelStat s;
    s.healthy = c.healthy;
    s.last_activity = c.last;
    EXPECT_EQ(TunnelStatus(s, now), c.want);
  }

  relay::TunnelStat http;
  http.name = "web-acme";
  http.route = "web";
  http.bytes_to_svc = 10;
  http.bytes_from_svc = 32;
  auto t = TunnelFromStat(http, "Example.COM", now);
  EXPECT_EQ(t.URL, "https://web-acme.Example.COM");
  EXPECT_EQ(t.Traffic, 42);
  EXPECT_TRUE(t.LastActive.IsZero());
  relay::TunnelStat tcp;
  tcp.name = "db-acme";
  tcp.tcp = true;
  tcp.pub_port = 20001;
  EXPECT_EQ(TunnelFromStat(tcp, "example.com", now).URL, "tcp://example.com:20001");
}

TEST(CloudViews, ParseHeaderLines) {
  EXPECT_EQ(ParseHeaderLines(" \r\n\t"), std::nullopt);

  auto h = ParseHeaderLines("x-trace: a\r\nX-TRACE: b\n: orphan\nno colon here\n");
  ASSERT_TRUE(h.has_value());
  // Two of the four lines survive: one has no name before its colon, and one has no colon.
  ASSERT_EQ(h->fields().size(), 2u);
  EXPECT_EQ(h->Values("X-Trace"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(h->fields()[0].name, "X-Trace");

  // No valid line: an empty set, which replaces the recorded headers with none.
  auto none = ParseHeaderLines("garbage\n:x");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Control bytes inside a value never reach the replayed request; tabs are kept.
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; as a plain C string it would end at the NUL in
  // line B. A falls to its inner CR, B to the NUL and C to the DEL.
  auto cleaned = ParseHeaderLines("A: one\rtwo\nB: x\0y\nC: del\x7f\nD: tab\there\n X-Ok : fine "s);
  ASSERT_TRUE(cleaned.has_value());
  ASSERT_EQ(cleaned->fields().size(), 2u);
  EXPECT_EQ(cleaned->Get("D"), "tab\there");
  EXPECT_EQ(cleaned->Get("X-Ok"), "fine");

  // Nor inside a name, where blanks and separators are not allowed either.
  auto names = ParseHeaderLines(
      "X\0Y: nul\nX\x01Y: ctl\nX Y: blank\nX\"Y: quote\nX\x7fY: del\n"
      "X\xc3\xa9: utf8\nX-Good!#$: ok\n"s);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->fields().size(), 1u);
  EXPECT_EQ(names->Get("X-Good!#$"), "ok");
}

TEST(CloudViews, FlattenHeadersAndBodies) {
  http::Header h;
  // X-B is added on both sides of Accept, to show that names are sorted while the values 2 and 1
  // are not.
  h.Add("X-B", "2");
  h.Add("Accept", "text/html");
  h.Add("X-B", "1");
  auto rows = FlattenHeaders(h);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Name, "Accept");
  EXPECT_EQ((*rows)[1].Value, "2");
  EXPECT_EQ((*rows)[2].Value, "1");
  EXPECT_EQ(FlattenHeaders(http::Header{}), std::nullopt);

  EXPECT_EQ(BodyString(""), "");
  EXPECT_EQ(BodyString("héllo"), "héllo");
  // The explicit length is needed because the third of the five bytes is a NUL.
  EXPECT_EQ(BodyString(std::string("\xff\xfe\x00\x81z", 5)), "(binary, 5 bytes)");
}

TEST(CloudViews, InspectorRecords) {
  relay::RequestLog rec;
  rec.id = "r1";
  rec.name = "web-acme";
  rec.dur = 1900us;
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one, so the body is not UTF-8.
  rec.resp_body = std::string("\xc3\x28", 2);
  rec.req_trunc = true;
  auto d = ToReqDetail(rec);
  EXPECT_EQ(d.Route, "web-acme");  // no route: the public name
  EXPECT_EQ(d.DurationMs, 1);
  EXPECT_EQ(d.RespBody, "(binary, 2 bytes)");
  EXPECT_TRUE(d.ReqTrunc);
  EXPECT_EQ(d.ReqHeaders, std::nullopt);

  platform::inspection::Event ev;
  ev.id = "e1";
  ev.name = "web-acme";
  ev.duration = 2999us;
  ev.websocket = true;
  auto l = InspectionReqLog(ev);
  // The event does have a name, yet the route stays empty.
  EXPECT_EQ(l.Route, "");
  EXPECT_EQ(l.DurationMs, 2);
  EXPECT_TRUE(l.WS);

  // A null repository will do, since Replay never reads it.
  DurableInspector durable(nullptr);
  auto replay = durable.Replay("ws", "e1", {"web-acme"}, control::ReplaySpec{});
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), kDurableReplay);
}

}  // namespace
}  // namespace zolmer::cloud
