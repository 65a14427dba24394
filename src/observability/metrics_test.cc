/*
 * Checks the metric families, the registry and both exposition writers from the outside, by
 * comparing exact text and figures. The two golden tests share one fixture, which fills a local
 * registry and returns its gathered snapshot, so the same data passes through each writer and
 * differences in the expected text come from the format. The remaining tests take one rule each:
 * UTF-8 repair, number formatting, Accept negotiation, duplicate names, bucket edges and process
 * figures. Registries and families are built inside the functions that use them, so counts do not
 * carry over from one test to another.
 */
#include "observability/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace zolmer::observability {
namespace {

// A registry with one family of each kind, fixed labels, and values that exercise the writers.
std::vector<FamilySnapshot> Fixture() {
  Registry r;
  // Given out of alphabetical order on purpose: the goldens expect component, then the variable
  // label, then region, so the writers must merge constant and variable labels by name.
  const Labels constant = {{"region", "local"}, {"component", "cloud"}};
  // The help text holds one real backslash and one real newline; both must be escaped, or the HELP
  // line would break in two.
  auto requests = std::make_shared<CounterFamily>("demo_requests_total", "Requests \\ seen.\nTwo.",
                                                  constant, std::vector<std::string>{"method"});
  // The quotes tell the formats apart: the text format leaves them bare in help, OpenMetrics
  // escapes them.
  auto temp = std::make_shared<GaugeFamily>("demo_temperature", "Temperature \"now\".", Labels{},
                                            std::vector<std::string>{});
  auto latency = std::make_shared<HistogramFamily>("demo_latency_seconds", "Latency.", constant,
                                                   std::vector<std::string>{"outcome"},
                                                   std::span<const double>(kLatencyBuckets));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(r.Register(requests));
  EXPECT_TRUE(r.Register(temp));
  EXPECT_TRUE(r.Register(latency));
  EXPECT_TRUE(
      r.Register(std::make_shared<GaugeFunc>("demo_info", "Info.", constant, [] { return 1.0; })));
  // POST is created before GET, yet the output lists GET, POST, then the value starting with a
  // lowercase "a", so series order comes from sorting by byte value and not from creation.
  requests->With({"POST"}).Add(2);
  requests->With({"GET"}).Add(1500000);
  requests->With({"a\"b\\c\nd"}).Inc();
  // With no variable label names the value list is empty, and with no constant labels either, the
  // sample is written without braces.
  temp->With({}).Set(-2.5);
  // 1.5 lies above bound 1 and below 2.5, so the cumulative buckets read 0 up to le="1" and 1 from
  // le="2.5" on.
  latency->With({"success"}).Observe(1.5);
  return r.Gather();
}

TEST(ExpositionTest, TextGolden) {
  EXPECT_EQ(WriteText(Fixture()),
            R"(# HELP demo_info Info.
# TYPE demo_info gauge
demo_info{component="cloud",region="local"} 1
# HELP demo_latency_seconds Latency.
# TYPE demo_latency_seconds histogram
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.005"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.01"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.025"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.05"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.1"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.25"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.5"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="1"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="2.5"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="5"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="10"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="+Inf"} 1
demo_latency_seconds_sum{component="cloud",outcome="success",region="local"} 1.5
demo_latency_seconds_count{component="cloud",outcome="success",region="local"} 1
# HELP demo_requests_total Requests \\ seen.\nTwo.
# TYPE demo_requests_total counter
demo_requests_total{component="cloud",method="GET",region="local"} 1.5e+06
demo_requests_total{component="cloud",method="POST",region="local"} 2
demo_requests_total{component="cloud",method="a\"b\\c\nd",region="local"} 1
# HELP demo_temperature Temperature "now".
# TYPE demo_temperature gauge
demo_temperature -2.5
)");
}

// Differs from the text golden in the counter's HELP and TYPE name, which drops _total while its
// samples keep it, in whole sample values and bounds written as 1.0, and in the closing EOF line.
// Bucket and count figures stay plain integers.
TEST(ExpositionTest, OpenMetricsGolden) {
  EXPECT_EQ(WriteOpenMetrics(Fixture()),
            R"(# HELP demo_info Info.
# TYPE demo_info gauge
demo_info{component="cloud",region="local"} 1.0
# HELP demo_latency_seconds Latency.
# TYPE demo_latency_seconds histogram
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.005"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.01"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.025"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.05"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.1"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.25"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="0.5"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="1.0"} 0
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="2.5"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="5.0"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="10.0"} 1
demo_latency_seconds_bucket{component="cloud",outcome="success",region="local",le="+Inf"} 1
demo_latency_seconds_sum{component="cloud",outcome="success",region="local"} 1.5
demo_latency_seconds_count{component="cloud",outcome="success",region="local"} 1
# HELP demo_requests Requests \\ seen.\nTwo.
# TYPE demo_requests counter
demo_requests_total{component="cloud",method="GET",region="local"} 1.5e+06
demo_requests_total{component="cloud",method="POST",region="local"} 2.0
demo_requests_total{component="cloud",method="a\"b\\c\nd",region="local"} 1.0
# HELP demo_temperature Temperature \"now\".
# TYPE demo_temperature gauge
demo_temperature -2.5
# EOF
)");
}

// Label values from outside (an environment variable, a peer's word) go out as valid UTF-8 in
// both formats, so that one bad byte does not make the scraper refuse the whole exposition.
TEST(ExpositionTest, LabelValuesAreValidUTF8) {
  Registry r;
  auto f = std::make_shared<CounterFamily>("demo_total", "Demo.", Labels{{"region", "eu\xff"}},
                                           std::vector<std::string>{"outcome"});
  ASSERT_TRUE(r.Register(f));
  // 0xC3 opens a two-byte sequence, but a quote follows instead of a continuation byte. Only the
  // bad byte may be replaced, by U+FFFD (EF BF BD); the quote must survive and still be escaped.
  f->With({"a\xc3\"\n"}).Inc();
  f->With({"caf\xc3\xa9"}).Inc();
  // Ends in " 1" without a newline, so the search matches both "1" from the text writer and "1.0"
  // from the OpenMetrics one.
  const std::string want_bad =
      "demo_total{outcome=\"a\xef\xbf\xbd\\\"\\n\",region=\"eu\xef\xbf\xbd\"} 1";
  const std::string want_good = "demo_total{outcome=\"caf\xc3\xa9\",region=\"eu\xef\xbf\xbd\"} 1";
  for (const std::string& text : {WriteText(r.Gather()), WriteOpenMetrics(r.Gather())}) {
    EXPECT_NE(text.find(want_bad), std::string::npos) << text;
    EXPECT_NE(text.find(want_good), std::string::npos) << text;
  }
}

TEST(ExpositionTest, FormatValue) {
  // Pairs sit on both sides of the exponent limits: 123456 stays plain and 1e6 switches, 0.0001
  // stays plain and 0.00001 switches. Comparing strings also lets NaN be checked, which would not
  // equal itself as a number.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
      {1e21, "1e+21"},
      {4.2e-300, "4.2e-300"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want) << v;
}

TEST(ExpositionTest, NegotiateFormat) {
  // A missing q counts as 1, so bare OpenMetrics beats the q=0.5 text entry. The later rows cover
  // a version that is not accepted, q=0 as a refusal, and matching that ignores case and spaces
  // around the semicolon.
  const std::pair<const char*, Format> cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/openmetrics-text", Format::kOpenMetrics},
      // What a Prometheus server sends: OpenMetrics first.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9,application/openmetrics-text;q=0.5", Format::kText},
      {"application/openmetrics-text; version=2.0.0", Format::kText},
      {"application/openmetrics-text;q=0", Format::kText},
      {"text/plain;q=0.2, Application/OpenMetrics-Text ; q=0.3", Format::kOpenMetrics},
  };
  for (const auto& [accept, want] : cases) EXPECT_EQ(NegotiateFormat(accept), want) << accept;
}

TEST(MetricsRegistryTest, DuplicateNameRefused) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<GaugeFunc>("x", "h", Labels{}, [] { return 1.0; })));
  // A different collector type under the same name, so the clash is decided by name alone.
  auto again = r.Register(
      std::make_shared<CounterFamily>("x", "h", Labels{}, std::vector<std::string>{"a"}));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("x"), std::string::npos);
  // The refused collector must leave nothing behind: only the first family is gathered.
  EXPECT_EQ(r.Gather().size(), 1u);
}

TEST(MetricsRegistryTest, HistogramBucketEdges) {
  HistogramFamily f("h", "h", {}, {}, std::span<const double>(kLatencyBuckets));
  // The reference stays valid because the series lives as long as the family, which is used here
  // without a registry.
  Histogram& h = f.With({});
  h.Observe(1);     // on a bound: counted in that bound's bucket
  h.Observe(10.5);  // above every bound: only +Inf
  h.Observe(0);
  std::vector<std::uint64_t> c;
  double sum = 0;
  h.Read(c, sum);
  // Eleven finite bounds plus +Inf.
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0], 1u);   // 0.005
  EXPECT_EQ(c[6], 1u);   // 0.5
  // Counts are cumulative: the 0 was already counted from the first bucket on, and the 1 joins it
  // here, giving 2. The 10.5 appears only in the last entry, making 3.
  EXPECT_EQ(c[7], 2u);   // 1
  EXPECT_EQ(c[10], 2u);  // 10
  EXPECT_EQ(c[11], 3u);  // +Inf
  EXPECT_DOUBLE_EQ(sum, 11.5);
}

TEST(CollectorTest, ProcessAndRuntimeFigures) {
  std::vector<FamilySnapshot> out;
  // Both collectors append to the same vector, so the second call must keep what the first one
  // added.
  NewProcessCollector()->Collect(out);
  NewRuntimeCollector()->Collect(out);
  std::map<std::string, double> v;
  for (const auto& f : out) {
    // Fatal, since samples[0] is read just below.
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    EXPECT_TRUE(f.samples[0].labels.empty()) << f.name;
    // Looking up a name that was not collected yields 0, which fails the checks below that need a
    // positive figure.
    v[f.name] = f.samples[0].value;
  }
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  // Standard input, output and error account for three descriptors.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_max_fds"], v["process_open_fds"]);
  const double now = double(std::time(nullptr));
  // The start time is in Unix seconds, expected within the past hour; the upper limit allows one
  // second for rounding.
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GE(v["zolmer_runtime_threads"], 1);
}

}  // namespace
}  // namespace zolmer::observability
