/*
 * Checks the inspector's setting parsers, header redaction, body capture and upgrade test as plain
 * functions, and then the recorder as a whole. Most recorder tests go through a fixture that
 * supplies the clock and the settings, so they can age records or change limits between two
 * additions without sleeping or touching the environment. They add records, keep the returned ids,
 * and use Recent and ByID to see which records survived. The tests that set environment variables
 * clear them at the end, because those belong to the whole process.
 */
#include "relay/inspector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"

namespace zolmer::relay {
namespace {

using namespace std::chrono_literals;

TEST(InspectorTest, SettingsFromTheirTexts) {
  // Blanks around the value and its case are ignored. A value that names no mode, the empty one
  // included, gives the metadata mode just as an unset one does.
  EXPECT_EQ(ParseInspectorMode(std::nullopt), InspectorMode::kMetadata);
  EXPECT_EQ(ParseInspectorMode("  BODIES \n"), InspectorMode::kBodies);
  EXPECT_EQ(ParseInspectorMode("Off"), InspectorMode::kOff);
  EXPECT_EQ(ParseInspectorMode(""), InspectorMode::kMetadata);
  EXPECT_EQ(ParseInspectorMode("everything"), InspectorMode::kMetadata);

  struct IntCase {
    std::optional<std::string> v;
    int want;
  };
  // The accepted range is 10 to 1000, both ends included. A number outside it is not clamped but
  // replaced by the default: "1001" gives 100, not 1000.
  const IntCase per_route[] = {{std::nullopt, 100}, {"5", 100},   {"1001", 100}, {"10", 10},
                               {"1000", 1000},      {" 50 ", 50}, {"x", 100},    {"-20", 100}};
  for (const auto& c : per_route) {
    EXPECT_EQ(ParseInspectorPerRoute(c.v), c.want) << c.v.value_or("<unset>");
  }

  struct TTLCase {
    std::optional<std::string> v;
    base::Duration want;
  };
  // The same rule for the age: 1m and 720h are the ends of the range and are accepted, while 30s
  // and 721h fall back to 24h, as does text that is no duration.
  const TTLCase ttls[] = {{std::nullopt, 24h}, {"30s", 24h},  {"1m", 1min},   {"90m", 90min},
                          {"720h", 720h},      {"721h", 24h}, {"later", 24h}, {"-2h", 24h}};
  for (const auto& c : ttls) EXPECT_EQ(ParseInspectorTTL(c.v), c.want) << c.v.value_or("<unset>");

  // Names come back in canonical header case, and the two blanks before x-five yield no empty name
  // between them.
  EXPECT_EQ(ParseInspectorRedact("x-one, x-two;x-three\nx-four  x-five"),
            (std::vector<std::string>{"X-One", "X-Two", "X-Three", "X-Four", "X-Five"}));
  // A tab or a carriage return is no separator.
  EXPECT_EQ(ParseInspectorRedact("x-one\tx-two"), (std::vector<std::string>{"x-one\tx-two"}));
  EXPECT_EQ(ParseInspectorRedact("x-one\rx-two").size(), 1u);
  EXPECT_TRUE(ParseInspectorRedact(std::nullopt).empty());
}

TEST(InspectorTest, SettingsFromTheEnvironment) {
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_MODE", "bodies"));
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_PER_ROUTE", "25"));
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_TTL", "2h"));
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_REDACT_HEADERS", "x-a, x-b"));
  const InspectorSettings s = InspectorSettingsFromEnvironment();
  EXPECT_EQ(s.mode, InspectorMode::kBodies);
  EXPECT_EQ(s.per_route, 25);
  EXPECT_EQ(s.ttl, 2h);
  EXPECT_EQ(s.redact, (std::vector<std::string>{"X-A", "X-B"}));
  // Left set, these would reach any later test in this process that reads its settings from the
  // environment.
  for (const char* v : {"ZOLMER_INSPECTOR_MODE", "ZOLMER_INSPECTOR_PER_ROUTE",
                        "ZOLMER_INSPECTOR_TTL", "ZOLMER_INSPECTOR_REDACT_HEADERS"}) {
    ::unsetenv(v);
  }
}

// A recorder given no settings function reads the environment once, when it is made, and keeps
// those settings for every record after.
TEST(InspectorTest, ARecorderWithoutSettingsKeepsTheEnvironmentItStartedWith) {
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_PER_ROUTE", "10"));
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_REDACT_HEADERS", "x-secret"));
  // The fixed clock equals the time given to each record below, so none expires and only the
  // per-name limit can remove one.
  Recorder rec([] { return Clock::time_point{} + 1h; }, nullptr);
  // Both changes come after the recorder was made and must have no effect. Had "off" been picked
  // up, Add would return an empty id and the assertion in the loop would fail.
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_PER_ROUTE", "50"));
  ASSERT_TRUE(base::Setenv("ZOLMER_INSPECTOR_MODE", "off"));
  EXPECT_EQ(rec.settings()->per_route, 10);
  EXPECT_EQ(rec.settings()->redact, std::vector<std::string>{"X-Secret"});
  std::vector<std::string> ids;
  // Twelve records against a limit of 10 push out the two oldest, so ids[1] is the last one gone
  // and ids[2] the oldest one kept.
  for (int i = 0; i < 12; ++i) {
    RequestLog r;
    r.name = "a";
    r.at = Clock::time_point{} + 1h;
    ids.push_back(rec.Add(std::move(r)));
    ASSERT_FALSE(ids.back().empty());
  }
  EXPECT_EQ(rec.size(), 10u);
  EXPECT_FALSE(rec.ByID(ids[1], {"a"}));
  EXPECT_TRUE(rec.ByID(ids[2], {"a"}));
  for (const char* v :
       {"ZOLMER_INSPECTOR_MODE", "ZOLMER_INSPECTOR_PER_ROUTE", "ZOLMER_INSPECTOR_REDACT_HEADERS"}) {
    ::unsetenv(v);
  }
}

TEST(InspectorTest, RedactionCoversTheFixedListAndExtraNames) {
  http::Header h;
  for (const char* name :
       {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie", "X-Api-Key", "X-Auth-Token",
        "X-Zolmer-Cluster-Token", "X-Gitlab-Token", "X-Secret-One", "x-secret-two"}) {
    h.Add(name, "secret value");
  }
  h.Add("Set-Cookie", "second=secret");
  h.Add("X-Plain", "visible");
  h.Add("X-Secret-Three", "not listed");
  // The last two names of the loop are hidden only because they are passed as extra;
  // "x-secret-two" was added in lower case, so the match does not depend on the case used when
  // adding.
  const http::Header out = RedactInspectorHeaders(h, {"X-Secret-One", "X-Secret-Two"});
  for (const auto& f : out.fields()) {
    if (f.name == "X-Plain") {
      EXPECT_EQ(f.value, "visible");
    } else if (f.name == "X-Secret-Three") {
      EXPECT_EQ(f.value, "not listed");
    } else {
      EXPECT_EQ(f.value, "[redacted]") << f.name;
    }
  }
  // Two Set-Cookie values went in, but a redacted header comes out as a single field.
  EXPECT_EQ(out.Values("Set-Cookie").size(), 1u);
  // Redaction adds no field for a name that the input lacks.
  EXPECT_FALSE(out.Has("X-Api-Token"));
  // The input is untouched.
  EXPECT_EQ(h.Get("Authorization"), "secret value");
}

TEST(InspectorTest, CaptureKeepsTheFirst64KiB) {
  CapBuf b;
  b.Write(std::string(60000, 'a'));
  EXPECT_FALSE(b.trunc);
  // 60,000 + 10,000 bytes exceed the limit of 65,536, so this write is cut rather than refused:
  // its first 5,536 bytes are kept, which is why the last byte held is a 'b'.
  b.Write(std::string(10000, 'b'));
  EXPECT_TRUE(b.trunc);
  EXPECT_EQ(b.b.size(), kInspectorBodyLimit);
  EXPECT_EQ(b.b.back(), 'b');
  CapBuf exact;
  // Filling the buffer exactly is not truncation, nor is an empty write after that. The flag means
  // that at least one byte was left out, so the single "y" sets it while the size stays the same.
  exact.Write(std::string(kInspectorBodyLimit, 'x'));
  EXPECT_FALSE(exact.trunc);
  exact.Write("");
  EXPECT_FALSE(exact.trunc);
  exact.Write("y");
  EXPECT_TRUE(exact.trunc);
  EXPECT_EQ(exact.b.size(), kInspectorBodyLimit);
}

TEST(InspectorTest, WebSocketTest) {
  http::Request r;
  EXPECT_FALSE(IsWebSocket(r));
  // Either header is enough by itself: this request has no Connection header, and the next one has
  // no Upgrade header but lists the token in Connection after another one.
  r.header.Set("Upgrade", "WebSocket");
  EXPECT_TRUE(IsWebSocket(r));
  http::Request c;
  c.header.Set("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(IsWebSocket(c));
}

// A recorder whose clock and settings the test moves.
class RecorderFixture {
 public:
  // Both callbacks capture this, so the fixture must stay where it was made for as long as its
  // recorder is used.
  RecorderFixture()
      : now_(Clock::now()), recorder_([this] { return Now(); }, [this] { return Settings(); }) {}
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    // The cast is needed because a clock's duration may be coarser than base::Duration, and such a
    // conversion is not implicit.
    now_ += std::chrono::duration_cast<Clock::duration>(d);
  }
  InspectorSettings Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void Set(InspectorSettings s) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }
  // Takes the time through Now(), which releases mu_ before the recorder is called. The recorder
  // calls back into the fixture for its settings, so holding mu_ across recorder_.Add would
  // deadlock.
  std::string Add(std::string name, std::string path = "/") {
    RequestLog r;
    r.name = std::move(name);
    r.path = std::move(path);
    r.at = Now();
    r.req_headers.Set("X-H", "1");
    r.req_body = "request body";
    r.resp_body = "response body";
    return recorder_.Add(std::move(r));
  }
  Recorder& recorder() { return recorder_; }

 private:
  // Guards now_ and settings_, which the recorder's callbacks may read from several threads at
  // once.
  std::mutex mu_;
  Clock::time_point now_;
  InspectorSettings settings_;
  // Declared last so that the mutex, clock and settings its callbacks use are built before it and
  // destroyed after it.
  Recorder recorder_;
};

TEST(InspectorTest, RecordsAreBoundedPerRouteAndInAll) {
  RecorderFixture f;
  const std::string first_a = f.Add("a", "/a0");
  const std::string first_b = f.Add("b", "/b0");
  // With /a0 this makes 101 records of a, one more than the default limit of 100 per name.
  for (int i = 1; i <= 100; ++i) f.Add("a", "/a" + std::to_string(i));
  Recorder& rec = f.recorder();
  // The 101st record of a removed its oldest, and none of b.
  EXPECT_FALSE(rec.ByID(first_a, {"a"}));
  EXPECT_TRUE(rec.ByID(first_b, {"b"}));
  auto recent = rec.Recent({"a"}, 1000);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().path, "/a100");
  EXPECT_EQ(recent.back().path, "/a1");

  // 1,000 records in all: the oldest goes first, whatever its route.
  for (int i = 0; i < 20; ++i) {
    // 20 names with 50 records each are 1,000 new records, none over its own limit. They fill the
    // total cap alone, so the 100 records of a and the one of b all have to go.
    for (int j = 0; j < 50; ++j) f.Add("r" + std::to_string(i));
  }
  EXPECT_EQ(rec.size(), kInspectorMaxRecords);
  EXPECT_FALSE(rec.ByID(first_b, {"b"}));
  EXPECT_TRUE(rec.Recent({"a"}, 10).empty());
  EXPECT_EQ(rec.Recent({"r19", "r18"}, 1000).size(), 100u);

  // A smaller per-route limit applies from the next record of that route.
  InspectorSettings s;
  s.per_route = 10;
  f.Set(s);
  // One addition trims the ring all the way down: r19 goes from 50 records to 10, not to 50 again.
  // r18 gets no record and keeps its 50, although it is over the new limit too.
  f.Add("r19");
  EXPECT_EQ(rec.Recent({"r19"}, 1000).size(), 10u);
  EXPECT_EQ(rec.Recent({"r18"}, 1000).size(), 50u);
}

// A name that keeps trimming its own ring leaves the global order intact: the cap in all still
// removes the oldest records first.
TEST(InspectorTest, ANameThatTrimsItselfKeepsTheOrderOfAll) {
  RecorderFixture f;
  // 4,900 of these are trimmed from the ring of a, and their entries in the global order must not
  // be counted or dropped as if they were live records.
  for (int i = 0; i < 5000; ++i) f.Add("a", "/a" + std::to_string(i));
  Recorder& rec = f.recorder();
  EXPECT_EQ(rec.size(), 100u);
  EXPECT_EQ(rec.Recent({"a"}, 1).front().path, "/a4999");
  // 950 more records on top of the 100 of a. The first 900 reach the cap of 1,000, and each of the
  // last 50 removes one record of a, /a4900 to /a4949.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 95; ++j) f.Add("b" + std::to_string(i), "/b" + std::to_string(j));
  }
  // 1,050 records were kept: the 50 oldest, all of a, went.
  EXPECT_EQ(rec.size(), kInspectorMaxRecords);
  auto a = rec.Recent({"a"}, 1000);
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a.front().path, "/a4999");
  EXPECT_EQ(a.back().path, "/a4950");
  EXPECT_EQ(rec.Recent({"b0", "b9"}, 1000).size(), 190u);
  // Newest first across names.
  auto mixed = rec.Recent({"a", "b9"}, 3);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].path, "/b94");
  EXPECT_EQ(mixed[2].path, "/b92");
}

TEST(InspectorTest, ListsAreScopedNewestFirstWithoutBodies) {
  RecorderFixture f;
  const std::string a1 = f.Add("a", "/1");
  f.Add("b", "/2");
  const std::string a3 = f.Add("a", "/3");
  EXPECT_EQ(a1.size(), 16u);
  EXPECT_NE(a1, a3);
  Recorder& rec = f.recorder();
  // A name without records contributes nothing and is no error.
  auto list = rec.Recent({"a", "zz"}, 5);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/3");
  EXPECT_EQ(list[1].path, "/1");
  EXPECT_TRUE(list[0].req_body.empty());
  EXPECT_TRUE(list[0].resp_body.empty());
  EXPECT_EQ(list[0].req_headers.Get("X-H"), "1");
  EXPECT_EQ(rec.Recent({"a"}, 1).size(), 1u);
  EXPECT_TRUE(rec.Recent({"a"}, 0).empty());
  // An empty list of names means no records, not those of every name.
  EXPECT_TRUE(rec.Recent({}, 5).empty());

  auto full = rec.ByID(a1, {"a"});
  ASSERT_TRUE(full);
  // The fixture still has its default settings, and the bodies given to Add are there in the whole
  // record.
  EXPECT_EQ(full->req_body, "request body");
  EXPECT_EQ(full->resp_body, "response body");
  // A caller sees only the records of the names it passes.
  EXPECT_FALSE(rec.ByID(a1, {"b"}));
  EXPECT_FALSE(rec.ByID("nope", {"a"}));
}

TEST(InspectorTest, RecordsExpireAndTheOffModeRecordsNothing) {
  RecorderFixture f;
  InspectorSettings s;
  s.ttl = 1h;
  f.Set(s);
  const std::string old_id = f.Add("a");
  f.Advance(59min);
  const std::string mid = f.Add("a");
  f.Advance(2min);
  Recorder& rec = f.recorder();
  // Expired records stay until the next record is added...
  EXPECT_TRUE(rec.ByID(old_id, {"a"}));
  // Expiry goes across names: this record of b removes the one of a, by now 61 minutes old against
  // a limit of 60. The second record of a is 2 minutes old and stays.
  f.Add("b");
  // ...which drops them.
  EXPECT_FALSE(rec.ByID(old_id, {"a"}));
  EXPECT_TRUE(rec.ByID(mid, {"a"}));

  std::vector<RequestLog> sunk;
  // The checks below read sunk straight after Add, without waiting, so they rely on the sink
  // having run before Add returns.
  rec.SetSink([&](RequestLog r) {
    sunk.push_back(std::move(r));
    return true;
  });
  s.mode = InspectorMode::kOff;
  f.Set(s);
  EXPECT_EQ(f.Add("a"), "");
  // The record of a from minute 59 and the one of b. Turning the inspector off stores nothing new
  // but does not clear what is there.
  EXPECT_EQ(rec.size(), 2u);
  EXPECT_TRUE(sunk.empty());

  s.mode = InspectorMode::kMetadata;
  f.Set(s);
  const std::string id = f.Add("a", "/sunk");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].id, id);
  EXPECT_EQ(sunk[0].path, "/sunk");
  EXPECT_TRUE(sunk[0].req_headers.empty());
  EXPECT_TRUE(sunk[0].req_body.empty());
  EXPECT_TRUE(sunk[0].resp_body.empty());
  // The stored record keeps everything.
  EXPECT_EQ(rec.ByID(id, {"a"})->req_body, "request body");
  rec.SetSink(nullptr);
  f.Add("a");
  EXPECT_EQ(sunk.size(), 1u);
}

// A busy relay's new records are made from those the store let go: each reads as what its maker
// set, with nothing of the record it was made from.
TEST(InspectorTest, ARecordMadeFromOneLetGoHoldsNothingOfIt) {
  RecorderFixture f;
  InspectorSettings s;
  s.mode = InspectorMode::kBodies;
  s.per_route = 10;
  f.Set(s);
  Recorder& rec = f.recorder();
  // With full unset only the name, path and time are filled, so any other value found later must
  // be a leftover. The long strings in the full case are meant to need heap room, which a reused
  // record keeps.
  const auto add = [&](bool full, int i) {
    auto r = Recorder::NewRecord();
    RequestLog& l = r->log;
    l.name = "a";
    l.path = "/" + std::to_string(i);
    l.at = f.Now();
    if (full) {
      l.route = "route-with-a-long-name";
      l.host = "a-host-name-long-enough-for-the-heap.example";
      l.method = "PROPFIND";
      l.status = 418;
      l.dur = std::chrono::seconds(3);
      l.remote_ip = "2001:db8::1234:5678:9abc";
      l.ws = true;
      l.replayed = true;
      l.req_headers.Set("X-Request-Field", std::string(100, 'q'));
      l.resp_headers.Set("X-Response-Field", std::string(100, 'r'));
      l.req_body = std::string(1000, 'b');
      l.resp_body = std::string(1000, 'c');
      l.req_trunc = l.resp_trunc = true;
      l.account_id = "account-with-a-long-id";
    }
    rec.Add(std::move(r));
  };
  // From the 11th record on, each addition lets one go for reuse. The second loop never sets the
  // other fields, so a leftover of the first would still show in the ten records that remain, 50
  // to 59.
  for (int i = 0; i < 30; ++i) add(true, i);
  for (int i = 30; i < 60; ++i) add(false, i);
  const auto recent = rec.Recent({"a"}, 100);
  ASSERT_EQ(recent.size(), 10u);
  for (const auto& listed : recent) {
    // Recent leaves the bodies out, so the whole record is fetched to check them as well.
    const auto r = rec.ByID(listed.id, {"a"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id.size(), 16u);
    EXPECT_EQ(r->name, "a");
    EXPECT_GE(std::stoi(r->path.substr(1)), 50) << r->path;
    EXPECT_EQ(r->route, "");
    EXPECT_EQ(r->host, "");
    EXPECT_EQ(r->method, "");
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->dur, base::Duration{});
    EXPECT_EQ(r->remote_ip, "");
    EXPECT_FALSE(r->ws);
    EXPECT_FALSE(r->replayed);
    EXPECT_TRUE(r->req_headers.empty());
    EXPECT_TRUE(r->resp_headers.empty());
    EXPECT_EQ(r->req_body, "");
    EXPECT_EQ(r->resp_body, "");
    EXPECT_FALSE(r->req_trunc);
    EXPECT_FALSE(r->resp_trunc);
    EXPECT_EQ(r->account_id, "");
  }
  // The header sets are copied over the room of those before, whatever their size.
  for (int fields : {12, 1, 0, 40}) {
    http::Header h;
    // Value lengths run from 0 bytes at i = 0 to 390 at i = 39, covering empty, short and long
    // strings. No name here is a redacted one, so the values must come through unchanged.
    for (int i = 0; i < fields; ++i) h.Add("X-F" + std::to_string(i), std::string(i * 10, 'v'));
    auto r = Recorder::NewRecord();
    r->log.name = "h";
    RedactInspectorHeaders(h, {}, r->log.req_headers);
    rec.Add(std::move(r));
    // This form of Add returns no id and takes the record away, so the id is read from the newest
    // entry of the name.
    const auto kept = rec.ByID(rec.Recent({"h"}, 1).front().id, {"h"});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->req_headers.fields().size(), static_cast<std::size_t>(fields));
    for (int i = 0; i < fields; ++i) {
      EXPECT_EQ(kept->req_headers.fields()[i].name, "X-F" + std::to_string(i));
      EXPECT_EQ(kept->req_headers.fields()[i].value, std::string(i * 10, 'v'));
    }
  }
}

// Record ids come from the secure random source in batches per thread: across batches and threads
// every id is new, and each is 12 random bytes in URL-safe base64.
TEST(InspectorTest, RecordIdsStayUniqueAcrossBatchesAndThreads) {
  RecorderFixture f;
  constexpr int kPerThread = 400;  // a few batches each
  std::vector<std::string> ids[3];
  std::vector<std::thread> threads;
  for (auto& out : ids) {
    // Each thread appends to a vector of its own, so the ids need no lock; they are read only
    // after the joins.
    threads.emplace_back([&f, &out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(f.Add("r"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : ids) {
    for (const auto& id : out) {
      EXPECT_EQ(id.size(), 16u) << id;
      EXPECT_EQ(
          id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos)
          << id;
      // Twelve bytes encode to exactly 16 characters, so there is no padding to expect. Encoding
      // them again must give the same id.
      const auto bytes = base::Base64Decode(id, base::Base64Alphabet::kURL, false);
      ASSERT_TRUE(bytes) << id;
      EXPECT_EQ(base::Base64URLRaw(*bytes), id);
      EXPECT_EQ(bytes->size(), 12u) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so its size is 1,200 only if no id occurred twice. Most of the
  // records themselves are gone by then, which does not matter to the ids.
  EXPECT_EQ(all.size(), 3u * kPerThread);
}

}  // namespace
}  // namespace zolmer::relay
