/*
 * Checks the target parser, the header writer and the content sniffer against tables of inputs
 * with the exact text expected back. Targets are tried both through the form that returns a fresh
 * Target and through the one that refills the caller's, since the second must also clear what the
 * last request left. For headers, a field with a line break has to disappear whole, while other
 * odd bytes have to pass unchanged.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "http/sniff.h"

namespace zolmer::http {
namespace {

TEST(WireTest, ParseTarget) {
  struct Case {
    const char* in;
    const char* path;
    const char* raw_query;
    const char* host;
  };
  // The cut at "?" comes before decoding, so "/a%20b/c?x=1&y=%20" gives the path "/a b/c" while
  // its query keeps "%20" as sent.
  const Case cases[] = {
      {"/", "/", "", ""},
      {"/a%20b/c?x=1&y=%20", "/a b/c", "x=1&y=%20", ""},
      {"/q?", "/q", "", ""},
      {"http://example.com:8080/p?z", "/p", "z", "example.com:8080"},
      {"http://example.com", "/", "", "example.com"},
      {"*", "*", "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->path, c.path) << c.in;
    EXPECT_EQ(t->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(t->host, c.host) << c.in;
  }
  // These fail for different reasons: no text at all, digits that are not hex, an escape cut after
  // one digit, and a target with neither a leading "/" nor a "://".
  for (const char* bad : {"", "/%zz", "/a%2", "relative"}) {
    EXPECT_FALSE(ParseTarget(bad).has_value()) << bad;
  }
  EXPECT_EQ(PathUnescape("/%zz").error().message(), "invalid URL escape \"%zz\"");
}

TEST(WireTest, HeaderLinesNeverCarryLineBreaks) {
  Header h;
  h.Add("X-Good", "1");
  h.Add("X-Evil", "a\r\nSet-Cookie: x=1");
  std::string out;
  AppendHeader(out, h);
  EXPECT_EQ(out, "X-Good: 1\r\n");
}

TEST(WireTest, FieldsWithCrOrLfAreLeftOutAndOtherBytesWrittenAsTheyAre) {
  struct Case {
    std::string name;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"X-A", "plain", true},
      {"X-A", "", true},
      {"X-A", "a\rb", false},
      {"X-A", "a\nb", false},
      {"X-A", "\r\n", false},
      {"X-A", "ends\n", false},
      {"X-A", "\rstarts", false},
      {"X-A", std::string(300, 'v') + "\n", false},
      {"X-\nA", "v", false},
      {"X-A\r", "v", false},
      // Only line breaks are refused: NUL, other control bytes and bytes past ASCII go out as
      // they are.
      {"X-A", std::string("a\0b", 3), true},
      {"X-A", "tab\there", true},
      {"X-A", "\x01\x1f\x7f", true},
      {"X-A", "caf\xc3\xa9 \x85\x8d", true},
      {std::string("X-\0", 3), "v", true},
      {"X-A", std::string(300, 'v'), true},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, whether the field is written after it or refused.
    std::string out = "before\r\n";
    AppendField(out, c.name, c.value);
    const std::string want = c.written ? c.name + ": " + c.value + "\r\n" : "";
    EXPECT_EQ(out, "before\r\n" + want) << base::Quote(c.name) << " " << base::Quote(c.value);
  }
}

TEST(WireTest, ParseTargetReusesNothingOfTheLastTarget) {
  Target t;
  // This target fills all four strings, so anything left uncleared would show after the short one.
  ASSERT_TRUE(ParseTarget("http://example.com/long/path%20here?with=query", t).has_value());
  ASSERT_TRUE(ParseTarget("/s", t).has_value());
  EXPECT_EQ(t.path, "/s");
  EXPECT_EQ(t.raw_path, "/s");
  EXPECT_EQ(t.raw_query, "");
  EXPECT_EQ(t.host, "");
  ASSERT_TRUE(ParseTarget("*", t).has_value());
  EXPECT_EQ(t.path, "*");
  EXPECT_EQ(t.raw_query, "");
}

TEST(WireTest, DetectContentType) {
  EXPECT_EQ(DetectContentType("  <!doctype html><p>x"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("hello\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\nxxxx", 12)), "image/png");
  // The length is passed because the literal starts with a NUL and would otherwise be read as
  // empty.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace zolmer::http
