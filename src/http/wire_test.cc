#include "http/wire.h"

#include <gtest/gtest.h>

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

TEST(WireTest, DetectContentType) {
  EXPECT_EQ(DetectContentType("  <!doctype html><p>x"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("hello\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\nxxxx", 12)), "image/png");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace zolmer::http
