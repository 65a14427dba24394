/*
 * Tests the page functions both directly and through rendered templates, where argument checks,
 * piping and HTML escaping also take part. Time-based results are measured against one fixed
 * instant, so they don't depend on the real clock. Two fast paths, integer scaling of sizes and
 * reading the host of a plain address, are compared with the slower general way over many inputs,
 * since they must differ from it in speed only.
 */
#include "tmpl/funcs.h"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <vector>

#include "base/url.h"

namespace zolmer::tmpl {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The template clock returns this instant too, so offsets from it in the test data give exact
// texts.
const base::Time kNow = base::Time::Date(2026, 3, 7, 9, 5, 3);

// Failures come back as text, "PARSE: " from building the set and "ERROR: " from running it, so a
// table can compare them like output. A run that fails returns only the error, without what was
// rendered before it.
std::string Eval(std::string_view text, const Value& data = {}) {
  const Source src{"f", text};
  auto set = Set::Parse(Mode::kHTML, PageFuncs([] { return kNow; }), std::span(&src, 1));
  if (!set) return "PARSE: " + set.error().message();
  std::string out;
  if (auto e = (*set)->Execute("f", data, out); !e) return "ERROR: " + e.error().message();
  return out;
}

TEST(FuncsTest, HumanBytesAndCommas) {
  // The number of decimals is chosen before rounding: 10239 / 1024 is 9.999, still below ten, so
  // it prints as "10.0 KB", while 10240 prints as "10 KB". PB is the last unit, so 2^60 stays at
  // 1024 PB. Negative sizes take the plain byte form.
  const std::pair<std::int64_t, const char*> bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10239, "10.0 KB"},
      {10240, "10 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1LL << 50, "1.0 PB"},
      {1LL << 60, "1024 PB"},
      {-5, "-5 B"},
  };
  for (auto [n, want] : bytes) EXPECT_EQ(HumanBytes(n), want) << n;
  const std::pair<std::int64_t, const char*> nums[] = {
      {0, "0"},         {999, "999"},
      {1000, "1,000"},  {1234567, "1,234,567"},
      {-1234, "-1234"}, {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (auto [n, want] : nums) EXPECT_EQ(Commas(n), want) << n;
}

TEST(FuncsTest, RelativeTimesAndDurations) {
  // Counts are cut, not rounded: 90 minutes is "1h ago" and 47 hours is "1d ago". A negative
  // offset puts the time in the future, which reads as "now".
  const std::pair<base::Duration, const char*> ago[] = {
      {milliseconds(1500), "now"}, {seconds(-30), "now"},  {seconds(2), "2s ago"},
      {seconds(59), "59s ago"},    {minutes(1), "1m ago"}, {minutes(90), "1h ago"},
      {hours(23), "23h ago"},      {hours(47), "1d ago"},  {hours(24 * 400), "400d ago"},
  };
  for (auto [d, want] : ago) EXPECT_EQ(RelTime(kNow - d, kNow), want);
  EXPECT_EQ(RelTime(base::Time(), kNow), "—");

  const std::pair<base::Duration, const char*> dur[] = {
      {seconds(0), "0s"},   {seconds(59), "59s"},
      {minutes(59), "59m"}, {hours(3) + minutes(5), "3h 5m"},
      {hours(24), "1d 0h"}, {hours(52), "2d 4h"},
  };
  for (auto [d, want] : dur) EXPECT_EQ(ShortDur(d), want);
}

TEST(FuncsTest, PageFunctionsInTemplates) {
  // At carries half a second to show that date and rfc3339 drop the fraction. Bare has no scheme
  // and Broken has an unclosed bracket, so host finds no name in either.
  const Value v = Map{
      {"Big", std::int64_t{1536}},
      {"Seen", kNow - minutes(90)},
      {"Up", kNow - (hours(3) + minutes(5))},
      {"Long", kNow - (hours(52))},
      {"Exp", kNow + minutes(12)},
      {"Past", kNow - seconds(1)},
      {"Zero", base::Time()},
      {"At", base::Time::Unix(1741338303, 500000000)},
      {"URL", "https://web-acme.example.com:8443/x"},
      {"V6", "http://[::1]:80/"},
      {"Bare", "example.com"},
      {"Broken", "http://[::1"},
      {"Tag", "<a href='x'>\"&\""},
  };
  struct Case {
    const char* text;
    const char* want;
  };
  // Division cuts toward zero, so -7 / 2 is -3, and dividing by zero gives 0 so that a page still
  // renders. For pct, 5 of 3 is 500 / 3 = 166, capped at 100, and a total of zero or less gives 0.
  // In a pipe the left value becomes the last argument, so add's 1537 reaches num.
  const Case cases[] = {
      {"{{bytes .Big}} {{num 1234567}} {{ago .Seen}} {{ago .Zero}}", "1.5 KB 1,234,567 1h ago —"},
      {"{{add 2 3}} {{sub 2 3}} {{mul -4 5}} {{div 7 2}} {{div -7 2}} {{div 5 0}}",
       "5 -1 -20 3 -3 0"},
      {"{{pct 1 3}} {{pct 5 3}} {{pct 5 0}} {{pct 5 -1}}", "33 100 0 0"},
      {"{{date .At}}", "Mar 7, 09:05:03"},
      {"{{rfc3339 .At}} {{rfc3339 .Zero}}", "2025-03-07T09:05:03Z 0001-01-01T00:00:00Z"},
      {"{{uptime .Up}} {{uptime .Long}} {{uptime .Zero}}", "3h 5m 2d 4h —"},
      {"{{until .Exp}} {{until .Past}}", "12m expired"},
      {"{{host .URL}} {{host .V6}} {{host .Bare}} {{host .Broken}} {{host \"\"}}",
       "web-acme.example.com ::1 unknown unknown unknown"},
      // upper writes character references, which the page then escapes once more.
      {"{{upper .Tag}}", "&amp;lt;a href=&amp;#39;x&amp;#39;&amp;gt;&amp;#34;&amp;amp;&amp;#34;"},
      {"{{.Big | bytes}} {{add .Big 1 | num}}", "1.5 KB 1,537"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text, v), c.want) << c.text;
}

// Sizes exactly halfway between two printed values round to the even one.
TEST(FuncsTest, HumanBytesRoundsHalfwayToEven) {
  // 2304 is 2.25 KB and goes down to 2.2, while 2816 is 2.75 KB and goes up to 2.8; 10.5 and 11.5
  // KB become 10 and 12. 1048575 is one byte short of a MB, and since the unit is settled before
  // rounding, it prints as 1024 KB.
  const std::pair<std::int64_t, const char*> bytes[] = {
      {2304, "2.2 KB"},
      {2816, "2.8 KB"},
      {10752, "10 KB"},
      {11776, "12 KB"},
      {1048575, "1024 KB"},
      {std::numeric_limits<std::int64_t>::max(), "8192 PB"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
  };
  for (auto [n, want] : bytes) EXPECT_EQ(HumanBytes(n), want) << n;
}

// Sizes below 2^53 are scaled in integers, larger ones in floating point; both agree with the
// floating-point way everywhere, units and halfway cases included.
TEST(FuncsTest, HumanBytesAgreesWithFloatingPoint) {
  // Does the whole computation in doubles, whatever the size. It has no plain byte form, so it is
  // valid only from 1024 up.
  auto reference = [](std::int64_t n) {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double v = static_cast<double>(n) / 1024;
    int unit = 0;
    while (v >= 1024 && unit < 4) {
      v /= 1024;
      ++unit;
    }
    char buf[64];
    char* end =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, v < 10 ? 1 : 0).ptr;
    return std::string(buf, end) + " " + kUnits[unit];
  };
  std::vector<std::int64_t> sizes;
  // Every size in this range is tried, which covers the change from one decimal to none at 10240.
  for (std::int64_t n = 1024; n < 300000; ++n) sizes.push_back(n);
  for (int shift = 10; shift <= 62; ++shift) {
    const std::int64_t base = std::int64_t{1} << shift;
    // With k = 1 and shift 53 the offsets fall on both sides of 2^53, where HumanBytes changes
    // from integers to doubles.
    for (std::int64_t k : {1, 5, 9, 10, 11, 1023, 1024}) {
      for (std::int64_t d = -3; d <= 3; ++d) {
        // Around each power, each unit boundary and each halfway point of the last digit.
        if (k <= (std::numeric_limits<std::int64_t>::max() - 3) / base)
          sizes.push_back(k * base + d);
        // A twentieth of a unit is half of the last printed tenth, so odd multiples lie near
        // halfway points. The integer division loses a little, which is why offsets are added.
        // Comparing by division keeps the product itself from overflowing.
        if (base / 20 <= (std::numeric_limits<std::int64_t>::max() - 3) / (2 * k + 1)) {
          sizes.push_back(base / 20 * (2 * k + 1) + d);
        }
      }
    }
  }
  // Exact halfway points of the last digit: quarters below ten units, halves above.
  for (int shift = 10; shift <= 50; shift += 10) {
    for (std::int64_t j = 0; j < 2100; ++j) {
      // With shift 10 and j = 4 this is 9 << 8 = 2304, or 2.25 KB. The next line with j = 10 gives
      // 21 << 9 = 10752, or 10.5 KB.
      sizes.push_back((2 * j + 1) << (shift - 2));
      sizes.push_back((2 * j + 1) << (shift - 1));
    }
  }
  // The start must not be zero, because xorshift would then stay at zero.
  std::uint64_t x = 88172645463325252ULL;  // xorshift, for sizes of every magnitude
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Shifting by at least one clears the top bit, so the cast can't turn negative; shifts up to
    // 60 leave as few as four bits.
    sizes.push_back(static_cast<std::int64_t>(x >> (1 + i % 60)));
  }
  for (std::int64_t n : sizes) {
    if (n < 1024) continue;
    ASSERT_EQ(HumanBytes(n), reference(n)) << n;
  }
}

// host reads plain addresses without the URL parser; whatever the address, it says what the
// parser says.
TEST(FuncsTest, HostAgreesWithTheURLParser) {
  const std::string urls[] = {
      "https://svc0-acme.zolmer.example",
      "http://a.example/",
      "https://a.example/x/y-z_.~/",
      "https://A.example/",
      "HTTPS://a.example/",
      "https://a_b.example/",
      "https://a.example:8443/",
      "https://a.example?q=1",
      "https://a.example/#f",
      "https://user@a.example/",
      "https://",
      "http:///x",
      "https://a.example/%zz",
      "https://a.example/%41",
      "https://a.example/p q",
      std::string("https://a.example/\x01"),
      "https://a.example/\x7f",
      "https://-.example",
      "https://..",
      "https://[::1]/",
      "https://a%2eb/",
      "https://a.example\\b",
      "ftp://a.example/",
      "//a.example/",
      "a.example",
      "",
  };
  for (const std::string& u : urls) {
    auto parsed = base::ParseURL(u);
    const std::string want =
        parsed && !parsed->Hostname().empty() ? parsed->Hostname() : std::string("unknown");
    // Templates run in HTML mode, so the expected host is escaped before comparing.
    EXPECT_EQ(Eval("{{host .}}", Value(u)), EscapeHTML(want)) << u;
  }
  // Written-out answers, which still hold the function to account if the parser itself gave a
  // wrong host.
  EXPECT_EQ(Eval("{{host .}}", Value("https://svc0-acme.zolmer.example/x")),
            "svc0-acme.zolmer.example");
  EXPECT_EQ(Eval("{{host .}}", Value("https://a.example:8443/")), "a.example");
  EXPECT_EQ(Eval("{{host .}}", Value("not a url")), "unknown");
}

TEST(FuncsTest, OverflowAndBadArgumentsAreRenderErrors) {
  const Value v = Map{{"Max", std::numeric_limits<std::int64_t>::max()},
                      {"Min", std::numeric_limits<std::int64_t>::min()},
                      {"Name", "x"}};
  struct Case {
    const char* text;
    const char* want;
  };
  // The minimum divided by -1 would be 2^63, one more than the largest value. pct overflows on its
  // way, when it multiplies by 100, even though its result would be capped. The last four cases
  // are wrong counts or kinds of argument, caught before the function's own work starts.
  const Case cases[] = {
      {"{{div .Min -1}}",
       "error calling div: div: integer overflow of -9223372036854775808 and -1"},
      {"{{add .Max 1}}", "error calling add: add: integer overflow"},
      {"{{sub .Min 1}}", "error calling sub: sub: integer overflow"},
      {"{{mul .Max 2}}", "error calling mul: mul: integer overflow"},
      {"{{pct .Max 5}}", "error calling pct: pct: integer overflow"},
      {"{{add 1}}", "wrong number of args for add: want 2 got 1"},
      {"{{bytes .Name}}", "bytes: argument 1 is string, not an integer"},
      {"{{ago 5}}", "ago: argument is int, not a time"},
      {"{{host 5}}", "host: argument is int, not a text"},
  };
  for (const auto& c : cases) {
    const std::string got = Eval(c.text, v);
    // Whatever the cause, the error must name the template and its line; the cause itself is
    // looked for anywhere after that.
    EXPECT_TRUE(got.starts_with("ERROR: template: f:1: executing \"f\": ")) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
  // The edges that do fit are computed exactly.
  EXPECT_EQ(Eval("{{div .Min 1}} {{add .Max 0}} {{sub .Min 0}} {{div .Max -1}}", v),
            "-9223372036854775808 9223372036854775807 -9223372036854775808 "
            "-9223372036854775807");
}

}  // namespace
}  // namespace zolmer::tmpl
