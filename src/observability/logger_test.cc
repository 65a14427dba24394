/*
 * Checks credential redaction, JSON string escaping and the lines the log writer builds. Two tests
 * hold the fast paths against a slower reference: AppendJsonString against base::JsonEncode, and
 * the message member against Redact alone. Several writer tests go through Line, which encodes
 * with a fixed timestamp and parses the result, so they need no output; the Write test passes in
 * outputs of its own.
 */
#include "observability/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"

namespace zolmer::observability {
namespace {

// The pattern needs at least eight credential characters and stops at the first one outside its
// set, so "abcDEF1" stays and "!rest" survives. What is kept before the mark depends on a blank,
// then "=", then ":" being found in the match; a tab is none of these, so "Bearer" goes too when a
// tab follows it.
TEST(RedactTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"auth Bearer abcDEF123456 ok", "auth Bearer [redacted] ok"},
      {"auth Bearer abcDEF1 ok", "auth Bearer abcDEF1 ok"},  // seven characters: kept
      {"url token=abcDEF1234567 account_id=a1", "url token=[redacted] account_id=a1"},
      {"token: abcdefgh", "token: [redacted]"},
      {"key zolmer_0123abcd.x done", "key [redacted] done"},
      {"Bearer\tabcdefghij", "[redacted]"},
      {"TOKEN:=abcdefghij", "TOKEN:=[redacted]"},  // "=" before ":" in the match wins
      {"bearer x token y", "bearer x token y"},
      {"zolmer_abcdefgh zolmer_ijklmnop", "[redacted] [redacted]"},
      {"x token=abcdefgh!rest", "x token=[redacted]!rest"},
      {"set ZOLMER_ALLOW_EPHEMERAL=true to allow it",
       "set ZOLMER_ALLOW_EPHEMERAL=true to allow it"},
      {"ZOLMER_CLUSTER_TOKEN=0123456789abcdef", "ZOLMER_CLUSTER_TOKEN=[redacted]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
}

// The writer's own string encoding agrees with the system's JSON encoder.
TEST(JsonLogWriterTest, StringsEncodeAsTheJsonEncoderDoes) {
  // The string with a zero byte is built with its length, 31, since it would otherwise end at that
  // byte. The invalid sequences aim at the bounds in InvalidPrefix: "\xe2\x82" cut short gives one
  // replacement, while "\xe0\x80\x80" gives three, because 0xE0 must be followed by 0xA0 or more.
  const std::string cases[] = {
      "plain",
      "quote \" backslash \\ slash /",
      "<script>&amp;</script>",
      "tab\tnewline\ncr\r",
      std::string("nul\0bell\x07 bs\b ff\f esc\x1b us\x1f del\x7f", 31),
      "line\u2028para\u2029",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
      "lone \xff byte",
      "cut \xe2\x82 sequence",
      "cut at the end \xf0\x9f\x98",
      "bad second \xe0\x80\x80 and \xf4\x90\x80\x80",
      "stray \x80\xbf continuation",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "",
  };
  for (const std::string& c : cases) {
    std::string mine;
    AppendJsonString(mine, c);
    EXPECT_EQ(mine, base::JsonEncode(base::OrderedJson(c))) << c;
  }
}

// Encodes one message with a fixed timestamp and returns it parsed, or an empty value if it does
// not parse. The only newline must be the last byte, as a raw one inside the message would split
// the log line in two.
base::Json Line(std::string_view message) {
  JsonLogWriter w("cloud", "1.2.3");
  const std::string line = w.Encode(message, "2026-01-02T03:04:05.5Z");
  EXPECT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto j = base::JsonParse(line);
  EXPECT_TRUE(j) << line;
  return j ? *j : base::Json();
}

TEST(JsonLogWriterTest, FixedMembersInKeyOrder) {
  // The constructor reads the variable, so it is set before the writer is made; an empty value
  // counts as unset and gives the region "local".
  base::Setenv("ZOLMER_REGION", "");
  JsonLogWriter w("cloud", "1.2.3");
  // Blanks and the newline around the message are trimmed before encoding, and fields the message
  // does not carry are left out instead of being written empty.
  EXPECT_EQ(w.Encode("  started <a&b>\n", "2026-01-02T03:04:05Z"),
            "{\"component\":\"cloud\",\"level\":\"info\",\"message\":\"started "
            "\\u003ca\\u0026b\\u003e\",\"region\":\"local\",\"timestamp\":\"2026-01-02T03:04:05Z\","
            "\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(Line(" \t\n")["message"], "");
  // Invalid UTF-8 is written as the replacement character.
  EXPECT_EQ(Line("bad \xff byte")["message"], "bad \xEF\xBF\xBD byte");
}

// The writer skips the redaction pattern for lines that cannot match it; what it writes is the
// same as what the pattern gives, lines of every kind alike.
TEST(JsonLogWriterTest, EveryMessageIsRedactedAsThePatternSays) {
  const char* lines[] = {
      "http request_id=0123456789abcdef method=GET path=/ status=200 duration_ms=0",
      "auth Bearer abcDEF123456 ok",
      "auth BEARER   abcDEF123456 ok",
      "url token=abcDEF1234567 account_id=a1",
      "tOkEn: abcdefghij",
      "key zolmer_0123abcd.x done",
      "ZOLMER_CLUSTER_TOKEN=0123456789abcdef",
      "to\xE2\x84\xAA"
      "en=abcdefghij (a Kelvin sign folds to k)",
      "caf\xC3\xA9 token=abcdefghij",
      "nothing secret here, just words",
  };
  for (const char* line : lines) {
    // The writer trims before it redacts, so the reference gets the trimmed text as well.
    EXPECT_EQ(Line(line)["message"].get<std::string>(), Redact(base::TrimSpace(line))) << line;
  }
}

// Each case looks at one member of the parsed line. A word is lifted only if something follows its
// first "=", quotes at both ends are dropped however many there are, and the last usable word for
// a key wins. Lifting reads the redacted message, so a path holding a token shows the mark there
// too.
TEST(JsonLogWriterTest, Lifting) {
  struct Case {
    const char* message;
    const char* key;
    base::Json want;  // null: absent
  };
  const Case cases[] = {
      {"http request_id=abc method=GET path=/x status=200 duration_ms=12", "request_id", "abc"},
      {"http request_id=abc method=GET path=/x status=200 duration_ms=12", "status", 200},
      {"http request_id=abc method=GET path=/x status=200 duration_ms=12", "duration_ms", 12},
      {"relay_id=\"r1\" account_id=a2 connection_id=\"\"c3\"", "relay_id", "r1"},
      {"relay_id=\"r1\" account_id=a2 connection_id=\"\"c3\"", "account_id", "a2"},
      {"relay_id=\"r1\" account_id=a2 connection_id=\"\"c3\"", "connection_id", "c3"},
      {"status=abc", "status", nullptr},
      {"status=\"404\"", "status", 404},
      {"status=-7", "status", -7},
      {"status=99999999999999999999", "status", nullptr},
      {"status=200 status=x", "status", 200},  // a failed later word keeps the earlier value
      {"duration_ms=1.5", "duration_ms", nullptr},
      {"path= method=GET", "path", nullptr},
      {"path=/a path=/b", "path", "/b"},
      {"path=/a=b", "path", "/a=b"},
      {"user=bob region=evil", "user", nullptr},
      {"x\u00a0path=/nbsp", "path", "/nbsp"},  // a no-break space separates words too
      {"path=/p token=abcdefghijk", "message", "path=/p token=[redacted]"},
      {"http path=/download/token=abcdefghij status=200", "path", "/download/token=[redacted]"},
      {"http region=evil component=x", "region", "local"},  // fixed members cannot be forged
  };
  for (const Case& c : cases) {
    const base::Json j = Line(c.message);
    if (c.want.is_null()) {
      EXPECT_FALSE(j.contains(c.key)) << c.message << " -> " << j.dump();
    } else {
      // The null default turns a missing member into a failed comparison that prints the whole
      // line.
      EXPECT_EQ(j.value(c.key, base::Json()), c.want) << c.message << " -> " << j.dump();
    }
  }
}

TEST(JsonLogWriterTest, WriteReturnsLengthOrError) {
  std::string got;
  JsonLogWriter ok("relay", "v", [&](std::string_view s) -> base::Result<void> {
    got.append(s);
    return {};
  });
  auto n = ok.Write("hello status=201\n");
  ASSERT_TRUE(n);
  // The length is that of the line passed in, newline included, not of the JSON written: 5 + 1 +
  // 10 + 1 = 17.
  EXPECT_EQ(*n, 17u);
  auto j = base::JsonParse(got);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["status"], 201);
  EXPECT_TRUE((*j)["timestamp"].get<std::string>().ends_with("Z"));
  // The time comes from the clock, so only its form can be checked.
  auto t = base::ParseRFC3339((*j)["timestamp"].get<std::string>());
  EXPECT_TRUE(t);

  JsonLogWriter bad("relay", "v",
                    [](std::string_view) -> base::Result<void> { return base::Fail("disk full"); });
  auto e = bad.Write("x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "disk full");
}

}  // namespace
}  // namespace zolmer::observability
