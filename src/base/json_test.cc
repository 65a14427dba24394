/*
 * Checks the JSON encoders, the value scanner, the parser and the lenient field reader, mostly
 * against exact texts and offsets. Two tests compare one path with another instead: the compact
 * encoder with the indenting one on random values, and the resumable scanner with a single scan of
 * the whole buffer. The random values come from a fixed seed, so a failing index can be
 * reproduced.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zolmer::base {
namespace {

// Key "b" is set before "a" and must come out first, since OrderedJson keeps the order written.
// Backspace and form feed take the four-digit hex form, while the newline keeps its short escape.
TEST(JsonTest, EncodeEscapesLikeTheWireFormat) {
  OrderedJson v;
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = "line\u2028sep\u2029\b\f\n\x01";
  v["bad"] = "ok\xff";
  EXPECT_EQ(JsonEncode(v), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",)"
                           R"("a":"line\u2028sep\u2029\u0008\u000c\n\u0001","bad":"ok)"
                           "\xef\xbf\xbd\"}");
}

// The compact encoder writes in one pass what the serialiser, rewritten into this system's
// escaping, writes (JsonEncodeIndent with a negative indent): every byte a text can hold, valid
// and invalid UTF-8, keys, numbers at their limits, floats and nesting, over random values.
TEST(JsonTest, CompactEncodingIsTheSerialisersRewritten) {
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xef\xbf\xbd", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x82\xac",
      // invalid: surrogate, overlong, truncated, past U+10FFFF, lone continuation, 0xFF
      "\xed\xa0\x80", "\xc0\xaf", "\xe2\x80", "\xf4\x90\x80\x80", "\x80", "\xff"};
  std::mt19937 rng(7);
  const auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 == 0) {
        s.push_back(static_cast<char>(rng() % 0x80));  // any ASCII byte, controls included
      } else {
        // Neighbouring pieces can join into a new sequence: the truncated e2 80 followed by the
        // lone 80 makes a valid three-byte character.
        s += pieces[rng() % pieces.size()];
      }
    }
    return s;
  };
  std::function<OrderedJson(int)> value = [&](int depth) -> OrderedJson {
    // From depth 3 on only the scalar cases 0 to 6 can be drawn, which bounds the recursion: lists
    // and objects sit at depths 0 to 2.
    switch (rng() % (depth > 2 ? 7 : 9)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(rng()) - (std::int64_t{1} << 31);
      case 3:
        return rng() % 2 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
      case 4:
        // These three values lie above the signed 64-bit maximum, so an encoder that went through
        // a signed type would print them as negative.
        return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
      case 5:
        return static_cast<double>(rng()) / 7.0 * (rng() % 2 ? 1e-9 : 1e12);
      case 6:
        return text();
      case 7: {
        OrderedJson a = OrderedJson::array();
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        OrderedJson o = OrderedJson::object();
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const OrderedJson v = value(0);
    ASSERT_EQ(JsonEncode(v), JsonEncodeIndent(v, -1)) << i;
  }
}

TEST(JsonTest, EncodeIndent) {
  OrderedJson v;
  v["relay"] = "wss://r";
  v["routes"] = OrderedJson::object({{"api", "127.0.0.1:8080"}});
  v["empty"] = OrderedJson::object();
  EXPECT_EQ(JsonEncodeIndent(v),
            "{\n  \"relay\": \"wss://r\",\n  \"routes\": {\n    \"api\": \"127.0.0.1:8080\"\n"
            "  },\n  \"empty\": {}\n}");
}

TEST(JsonTest, ScanFindsTheEndOfTheFirstValue) {
  struct Case {
    std::string buf;
    bool eof;
    JsonScan::State state;
    std::size_t end;
  };
  // Ends count from the start of buf: in the first case the object opens at 1 and closes at 12, so
  // its end is 13, and the braces inside its string must not count. The number 123 may still grow,
  // so it completes only at the end of input, whereas the newline after true already ends that
  // literal.
  const Case cases[] = {
      {R"( {"a":"}\"{"} {"b":1})", false, JsonScan::kComplete, 13},
      {R"([1,[2,{"x":[]}]]x)", false, JsonScan::kComplete, 16},
      {R"({"a":)", false, JsonScan::kIncomplete, 0},
      {R"({"a":)", true, JsonScan::kInvalid, 0},
      {"123", false, JsonScan::kIncomplete, 0},
      {"123", true, JsonScan::kComplete, 3},
      {"true\n", false, JsonScan::kComplete, 4},
      {"  ", false, JsonScan::kIncomplete, 0},
      {"  ", true, JsonScan::kInvalid, 0},
      {"}", false, JsonScan::kInvalid, 0},
      {"x{}", false, JsonScan::kInvalid, 0},
  };
  for (const auto& c : cases) {
    const JsonScan got = ScanJsonValue(c.buf, c.eof);
    EXPECT_EQ(got.state, c.state) << c.buf;
    if (c.state == JsonScan::kComplete) {
      EXPECT_EQ(got.end, c.end) << c.buf;
    }
  }
}

// Fed a byte at a time, the resumable scanner ends where one scan of the whole buffer does, also
// after white space before the value was dropped.
TEST(JsonTest, TheScannerResumesWhereItStopped) {
  // In the third input the escape state must survive from one call to the next; otherwise the
  // second backslash would seem to escape the closing quote.
  const std::string inputs[] = {
      R"( {"a":"}\"{"} {"b":1})",
      R"([1,[2,{"x":[]}]]x)",
      R"("a\\" )",
      R"(  -12.5e3 )",
      R"({"a":)",
      "}",
      "x{}",
      R"(["\)",
  };
  for (const std::string& in : inputs) {
    for (bool eof : {false, true}) {
      const JsonScan want = ScanJsonValue(in, eof);
      JsonValueScanner scanner;
      std::string buf;
      std::size_t dropped = 0;
      JsonScan got{JsonScan::kIncomplete};
      for (std::size_t i = 0; i < in.size(); ++i) {
        buf.push_back(in[i]);
        got = scanner.Scan(buf, eof && i + 1 == in.size());
        if (got.state != JsonScan::kIncomplete) break;
        // Once white space is dropped, offsets in got refer to the shorter buffer, so the dropped
        // count is added back before the comparison with the full scan.
        if (got.begin > 0) {
          buf.erase(0, got.begin);
          scanner.Discard(got.begin);
          dropped += got.begin;
        }
      }
      ASSERT_EQ(got.state, want.state) << in;
      if (want.state == JsonScan::kComplete) {
        EXPECT_EQ(got.end + dropped, want.end) << in;
      }
    }
  }
}

TEST(JsonTest, FieldsReadLenientlyAndReportTheFirstTypeError) {
  auto parsed = JsonParse(R"({"Name":"web","port":"80","tags":["a",null],
                              "ok":true,"extra":{"x":1},"m":{"a":"1","b":2}})");
  ASSERT_TRUE(parsed.has_value());
  JsonFields f(*parsed, "Route");
  std::string name;
  std::int64_t port = 7;
  std::vector<std::string> tags;
  bool ok = false;
  std::map<std::string, std::string> m;
  f.String("name", name);  // matched ignoring case
  f.Int("port", port);     // wrong type: left alone
  f.StringList("tags", tags);
  f.Bool("ok", ok);
  f.StringMap("m", m);
  EXPECT_EQ(name, "web");
  EXPECT_EQ(port, 7);
  // The null element keeps its place as an empty string, while the number under "b" is left out of
  // the map. That later type error does not replace the one for port.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}}));
  ASSERT_TRUE(f.error().has_value());
  EXPECT_EQ(f.error()->message(),
            "json: cannot unmarshal string into field Route.port of type int");
}

TEST(JsonTest, ParseErrorsAreReadable) {
  auto bad = JsonParse("{oops");
  ASSERT_FALSE(bad.has_value());
  // With position 0, rfind can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(bad.error().message().rfind("json: parse error", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace zolmer::base
