/*
 * Exercises tracing from incoming headers to outgoing export: the trace context and baggage
 * parsers, the sampling decision, spans, the batch processor, and the OTLP encoding and
 * configuration. Parsed parents feed the sampler and tracer tests, while the processor tests hand
 * finished spans straight to a fake exporter, so no collector is contacted. Several tests change
 * environment variables, which belong to the whole process, and leave them empty at the end; they
 * would disturb each other if run in parallel in one process.
 */
#include "observability/trace.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "observability/otlp.h"

using namespace std::chrono_literals;

namespace zolmer::observability {
namespace {

// Version 00, trace id, parent span id, then flags 01, whose lowest bit means sampled. Later tests
// use it as a sampled remote parent.
const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceparentTest, Parse) {
  // Version 00 must end right after the flags, while a higher version may carry more if a dash
  // comes first: 01-...-01-later parses, 01-...-01x does not.
  const std::pair<std::string, bool> cases[] = {
      {kParent, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},    // upper-case hex
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},    // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},    // zero span id
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},    // forbidden version
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x", false},  // v0 has no tail
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto sc = ParseTraceparent(text);
    EXPECT_EQ(sc.has_value(), ok) << text;
  }
  auto sc = ParseTraceparent(kParent);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->sampled());
  EXPECT_TRUE(sc->remote);
  EXPECT_EQ(FormatTraceparent(*sc), kParent);
  // Only the lowest flag bit means sampled, so flags 02 parse but leave the context unsampled.
  EXPECT_FALSE(
      ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-02")->sampled());
}

TEST(TracestateTest, Limits) {
  // The space after the comma is dropped, so the stored state is a normalised list and not the
  // header's exact text.
  EXPECT_EQ(ParseTracestate("congo=t61rcWkgMzE, rojo=00f067aa0ba902b7"),
            "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  EXPECT_EQ(ParseTracestate("tenant@vendor=x"), "tenant@vendor=x");
  // An empty header is an empty list, not an error.
  EXPECT_EQ(ParseTracestate(""), "");
  EXPECT_FALSE(ParseTracestate("Upper=x"));
  EXPECT_FALSE(ParseTracestate("a=1,a=2"));  // duplicate key
  EXPECT_FALSE(ParseTracestate("novalue"));
  EXPECT_FALSE(ParseTracestate("a=x,y"));
  std::string members;
  // Builds k0=v to k31=v, exactly 32 members, which is still accepted. The separator is left out
  // before the first, since a leading comma would change what is tested.
  for (int i = 0; i < 32; ++i) members += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_TRUE(ParseTracestate(members));
  EXPECT_FALSE(ParseTracestate(members + ",k32=v"));            // 33 members
  EXPECT_FALSE(ParseTracestate("a=" + std::string(511, 'x')));  // 513 bytes
}

TEST(BaggageTest, Parse) {
  // The spaces around the equals sign and before the semicolon are trimmed, but the encoded one
  // survives: DF%2028 becomes DF 28.
  auto b = ParseBaggage("userId=alice, serverNode = DF%2028 ;p1;p2=x,isProd=false");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[1].key, "serverNode");
  EXPECT_EQ((*b)[1].value, "DF 28");
  // What follows the first semicolon of a member is kept as one string, not split into properties.
  EXPECT_EQ((*b)[1].properties, "p1;p2=x");
  EXPECT_FALSE(ParseBaggage("novalue"));
  // A raw space inside a value is refused; it has to arrive as %20.
  EXPECT_FALSE(ParseBaggage("k=a b"));
  EXPECT_FALSE(ParseBaggage("k=%zz"));
  // Two bytes of k= and 8190 of value make 8192, which still passes; one byte more does not.
  const std::string big = "k=" + std::string(8190, 'v');
  EXPECT_TRUE(ParseBaggage(big));
  EXPECT_FALSE(ParseBaggage(big + "v"));  // 8193 bytes
}

TEST(SamplerTest, Ratio) {
  // Empty, out-of-range and unparsable text falls back to 0.01, and so does a number with a tail
  // such as 0.5x. NaN has its own case because it compares false with both bounds, so a check for
  // "below 0 or above 1" would let it through.
  const std::pair<const char*, double> cases[] = {
      {"", 0.01},     {"0", 0},      {"1", 1},      {"0.25", 0.25}, {"1.5", 0.01},
      {"-0.1", 0.01}, {"abc", 0.01}, {"NaN", 0.01}, {"0.5x", 0.01}, {"1e-1", 0.1},
  };
  for (const auto& [text, want] : cases) {
    // The loop works only because TraceSampleRatio reads the variable on each call; a value cached
    // at first use would fail from the second case on.
    base::Setenv("ZOLMER_TRACE_SAMPLE_RATIO", text);
    EXPECT_DOUBLE_EQ(TraceSampleRatio(), want) << text;
  }
  base::Setenv("ZOLMER_TRACE_SAMPLE_RATIO", "");
}

TEST(SamplerTest, ParentBased) {
  auto never = std::make_shared<TracerProvider>(std::vector<Attribute>{}, 0.0, nullptr);
  auto always = std::make_shared<TracerProvider>(std::vector<Attribute>{}, 1.0, nullptr);
  auto sampled = ParseTraceparent(kParent);
  auto unsampled = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  TraceID id{};
  id[15] = 1;
  // A parent's sampled flag overrides the ratio in both directions: a sampled parent wins at ratio
  // 0 and an unsampled one at ratio 1. The ratio decides only when the parent is null.
  EXPECT_FALSE(never->ShouldSample(nullptr, id));
  EXPECT_TRUE(never->ShouldSample(&*sampled, id));
  EXPECT_TRUE(always->ShouldSample(nullptr, id));
  EXPECT_FALSE(always->ShouldSample(&*unsampled, id));

  // The ratio splits trace ids by their low 63 bits.
  auto half = std::make_shared<TracerProvider>(std::vector<Attribute>{}, 0.5, nullptr);
  // Byte 8 leads the lower half of the id. With 0x80 there and zeros after it, that half is
  // exactly the midpoint of its range and is refused, so the bound at ratio 0.5 is exclusive; 0x7f
  // lies just below and is taken.
  TraceID low{}, high{};
  low[8] = 0x7f;
  high[8] = 0x80;
  EXPECT_TRUE(half->ShouldSample(nullptr, low));
  EXPECT_FALSE(half->ShouldSample(nullptr, high));
  int hits = 0;
  auto tracer = half->GetTracer("t");
  // Without a parent each span gets a new trace id, so about 1000 of 2000 should be sampled. The
  // standard deviation is about 22, which puts the limits of 800 and 1200 some nine deviations
  // away, too far for chance to fail the test.
  for (int i = 0; i < 2000; ++i) hits += tracer->Start("s", nullptr, {})->context().sampled();
  EXPECT_GT(hits, 800);
  EXPECT_LT(hits, 1200);
}

TEST(TracerTest, ChildKeepsTraceAndState) {
  // At ratio 0 the span can record only because its parent is sampled.
  auto p = std::make_shared<TracerProvider>(std::vector<Attribute>{}, 0.0, nullptr);
  auto parent = ParseTraceparent(kParent);
  parent->trace_state = "rojo=1";
  auto span = p->GetTracer("t")->Start("child", &*parent, {{"a", std::string("b")}});
  EXPECT_EQ(span->context().trace_id, parent->trace_id);
  EXPECT_NE(span->context().span_id, parent->span_id);
  EXPECT_EQ(span->data().parent_span_id, parent->span_id);
  EXPECT_EQ(span->context().trace_state, "rojo=1");
  EXPECT_TRUE(span->recording());
  span->End();
  EXPECT_FALSE(span->recording());
}

// An exporter that keeps what it gets, optionally slowly.
class Keep : public SpanExporter {
 public:
  base::Result<void> Export(const std::vector<SpanData>& spans,
                            std::chrono::steady_clock::time_point) override {
    // Export runs on the processor's thread while the test reads the vectors, so both sides take
    // mu.
    std::lock_guard lock(mu);
    for (const auto& s : spans) names.push_back(s.name);
    batches.push_back(spans.size());
    return {};
  }
  // Atomic because the test reads it without holding mu.
  void Shutdown() override { shut = true; }
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::size_t> batches;
  std::atomic<bool> shut{false};
};

TEST(BatchProcessorTest, BatchesQueueLimitAndShutdownFlush) {
  auto keep = std::make_unique<Keep>();
  // The processor takes ownership of the exporter, so this pointer is good only as long as p
  // lives.
  Keep* k = keep.get();
  BatchOptions opt;
  opt.max_queue = 10;
  opt.max_batch = 4;
  opt.delay = 1h;  // only full batches and the shutdown drain export
  BatchSpanProcessor p(std::move(keep), opt);
  for (int i = 0; i < 4; ++i) p.OnEnd(SpanData{.name = "a" + std::to_string(i)});
  // Polls for about a second at most. Waiting for the first batch also empties the queue before
  // the next spans arrive, which the counts below rely on.
  for (int i = 0; i < 100 &&
                  [&] {
                    std::lock_guard l(k->mu);
                    return k->batches.empty();
                  }();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(k->mu);
    ASSERT_EQ(k->batches, std::vector<std::size_t>{4});
  }
  for (int i = 0; i < 13; ++i) p.OnEnd(SpanData{.name = "b" + std::to_string(i)});
  auto ok = p.Shutdown(base::Context().WithTimeout(5s));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(k->shut);
  std::lock_guard l(k->mu);
  // Thirteen more than the queue holds (minus what the thread may have taken): at most ten kept,
  // the newest dropped.
  EXPECT_GE(k->names.size(), 4u + 10u);
  // Whatever the timing, a span is either exported or counted as dropped: 4 + 13 = 17.
  EXPECT_EQ(k->names.size() + p.dropped(), 17u);
  // b0 comes right after the four a spans, so export keeps the queue's order and an overflow does
  // not evict the oldest.
  EXPECT_EQ(k->names[4], "b0");
  // After Shutdown a span only raises the dropped count, from 17 to 18 in total. mu is still held
  // here, so an OnEnd that exported on the caller's thread would deadlock.
  p.OnEnd(SpanData{.name = "late"});
  EXPECT_EQ(k->names.size() + p.dropped(), 18u);
}

TEST(BatchProcessorTest, ShutdownKeepsItsDeadline) {
  class Stuck : public SpanExporter {
   public:
    base::Result<void> Export(const std::vector<SpanData>&,
                              std::chrono::steady_clock::time_point deadline) override {
      // Sleeps until exactly the deadline it is given, so the export ends early only if Shutdown's
      // own limit reaches it.
      std::this_thread::sleep_until(deadline);
      return base::Fail("timed out");
    }
  };
  BatchOptions opt;
  opt.delay = 1h;
  BatchSpanProcessor p(std::make_unique<Stuck>(), opt);
  p.OnEnd(SpanData{.name = "x"});
  const auto start = std::chrono::steady_clock::now();
  auto r = p.Shutdown(base::Context().WithTimeout(300ms));
  EXPECT_FALSE(r);
  // Ten times the 300 ms limit leaves room for a slow machine and is still far below the one-hour
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ResourceTest, OwnAttributesWin) {
  // service.name is set here and again through OTEL_SERVICE_NAME, and both must lose to the
  // process's own name. The entry without an equals sign is skipped without spoiling the others.
  base::Setenv("OTEL_RESOURCE_ATTRIBUTES", "team=edge,service.name=other,note=a%20b,bad");
  base::Setenv("OTEL_SERVICE_NAME", "also-other");
  // Empty counts as unset, which gives the development default expected below.
  base::Setenv("ZOLMER_ENVIRONMENT", "");
  base::Setenv("ZOLMER_REGION", "eu-2");
  auto attrs = ProcessResource("relay");
  std::map<std::string, std::string> m;
  // std::get throws if an attribute does not hold a string, so the loop also checks the types.
  for (const auto& a : attrs) m[a.key] = std::get<std::string>(a.value);
  EXPECT_EQ(m["service.name"], "zolmer-relay");
  EXPECT_EQ(m["deployment.environment"], "development");
  EXPECT_EQ(m["cloud.region"], "eu-2");
  EXPECT_EQ(m["team"], "edge");
  EXPECT_EQ(m["note"], "a b");
  EXPECT_EQ(m.count("bad"), 0u);
  EXPECT_EQ(m.count("service.version"), 1u);
  base::Setenv("OTEL_RESOURCE_ATTRIBUTES", "");
  base::Setenv("OTEL_SERVICE_NAME", "");
  base::Setenv("ZOLMER_REGION", "");
}

// Strings from outside, such as a request's decoded path, reach the collector as valid UTF-8:
// it refuses the whole batch for one string field that is not.
TEST(OtlpEncodingTest, StringsAreValidUTF8) {
  SpanData span;
  span.name = "cloud GET \xc3";
  span.context.trace_id[0] = 1;
  span.context.span_id[0] = 1;
  // \xff never occurs in UTF-8, and \xe2\x82 is a three-byte character cut short, here in a key.
  // \xc3\xa9 is a complete character and must pass unchanged.
  span.attributes = {{"url.path", std::string("/a\xff/caf\xc3\xa9")}, {"k\xe2\x82", true}};
  const std::string body =
      EncodeTraceRequest({{"service.name", std::string("svc\x80")}}, "zolmer/cloud", {span});
  for (std::string_view bad : {"cloud GET \xc3", "/a\xff", "k\xe2\x82", "svc\x80"}) {
    EXPECT_EQ(body.find(bad), std::string::npos) << bad;
  }
  // \xef\xbf\xbd is U+FFFD, the replacement character; the valid text around the damage stays.
  for (std::string_view want : {"cloud GET \xef\xbf\xbd", "/a\xef\xbf\xbd/caf\xc3\xa9",
                                "k\xef\xbf\xbd", "svc\xef\xbf\xbd"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
}

TEST(OtlpConfigTest, Environment) {
  const char* vars[] = {"OTEL_EXPORTER_OTLP_ENDPOINT",       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                        "OTEL_EXPORTER_OTLP_HEADERS",        "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                        "OTEL_EXPORTER_OTLP_COMPRESSION",    "OTEL_EXPORTER_OTLP_TIMEOUT",
                        "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_CERTIFICATE"};
  // Empty counts as unset, so this hides whatever the surrounding environment had configured.
  auto reset = [&] {
    for (const char* v : vars) base::Setenv(v, "");
  };
  reset();
  base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318");
  auto c = OtlpConfigFromEnv();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->url, "http://127.0.0.1:4318/v1/traces");
  EXPECT_EQ(c->timeout, 10s);
  EXPECT_FALSE(c->gzip);

  base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example/base/");
  base::Setenv("OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%3Db,x-team = edge ");
  base::Setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  base::Setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
  // Both timeouts are in milliseconds, and the one for traces wins: 700, not 2500.
  base::Setenv("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700");
  c = OtlpConfigFromEnv();
  ASSERT_TRUE(c) << c.error().message();
  // The general endpoint is a base to which v1/traces is added, and its trailing slash is not
  // doubled.
  EXPECT_EQ(c->url, "https://collector.example/base/v1/traces");
  ASSERT_EQ(c->headers.size(), 2u);
  EXPECT_EQ(c->headers[0], (std::pair<std::string, std::string>("api-key", "a=b")));
  EXPECT_EQ(c->headers[1], (std::pair<std::string, std::string>("x-team", "edge")));
  EXPECT_TRUE(c->gzip);
  EXPECT_EQ(c->timeout, 700ms);

  base::Setenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:9/custom");
  base::Setenv("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "only=this");
  c = OtlpConfigFromEnv();
  ASSERT_TRUE(c);
  // An endpoint meant for traces is used as it stands, with no path added. Its headers replace the
  // general ones instead of joining them, hence a single header below.
  EXPECT_EQ(c->url, "http://127.0.0.1:9/custom");
  ASSERT_EQ(c->headers.size(), 1u);
  EXPECT_EQ(c->headers[0].first, "only");

  // %0D%0A decodes to a line break, which would end the header early, so values have to be checked
  // after decoding. 5s fails because a timeout is a bare number, and an unreadable certificate
  // file fails here, not at the first export.
  const std::pair<const char*, const char*> bad[] = {
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://x/"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "novalue"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "k=a%0D%0Ainjected: 1"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "5s"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"},
  };
  for (const auto& [var, value] : bad) {
    // Starting over with a valid endpoint leaves the variable under test as the only possible
    // cause of failure.
    reset();
    base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318");
    base::Setenv(var, value);
    EXPECT_FALSE(OtlpConfigFromEnv()) << var << "=" << value;
  }
  reset();
}

}  // namespace
}  // namespace zolmer::observability
