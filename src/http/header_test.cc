#include "http/header.h"

#include <gtest/gtest.h>

#include "http/wire.h"

namespace zolmer::http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"x-forwarded-for", "X-Forwarded-For"},
                        {"CONTENT-TYPE", "Content-Type"},
                        {"www-authenticate", "Www-Authenticate"},
                        {"etag", "Etag"},
                        {"bad key", "bad key"},
                        {"x--y", "X--Y"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
}

TEST(HeaderTest, SetAddDelAndTokens) {
  Header h;
  h.Add("accept", "text/html");
  h.Add("Accept", "*/*");
  h.Set("connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.Get("ACCEPT"), "text/html");
  EXPECT_EQ(h.Values("accept").size(), 2u);
  EXPECT_TRUE(h.HasToken("Connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("Connection", "close"));
  // Tokens are whole list items, trimmed, in any of the name's values.
  struct {
    std::vector<std::string> values;
    bool has_close;
  } cases[] = {
      {{"close"}, true},    {{" Close "}, true},
      {{"a,,close"}, true}, {{"keep-alive", "close"}, true},
      {{"closed"}, false},  {{"x close"}, false},
      {{""}, false},        {{","}, false},
  };
  for (const auto& c : cases) {
    Header t;
    for (const auto& v : c.values) t.Add("Connection", v);
    EXPECT_EQ(t.HasToken("connection", "close"), c.has_close) << c.values.back();
  }
  h.Set("Accept", "x");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string_view>{"x"});
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.fields().front().name, "Connection");
  h.Add("X-Forwarded-Host", "a");
  h.Add("x-forwarded-proto", "b");
  h.DelIf([](const std::string& n) { return n.starts_with("X-Forwarded-"); });
  EXPECT_EQ(h.fields().size(), 1u);
}

// The wire form of a header, as the server writes it.
std::string Wire(const Header& h) {
  std::string out;
  AppendHeader(out, h);
  return out;
}

TEST(HeaderBlockTest, WritesExactlyWhatTheFieldsWould) {
  const HeaderBlock block({{"x-frame-options", "DENY"},
                           {"Content-Security-Policy", "default-src 'self'"},
                           {"X-Bad", "a\r\nInjected: yes"},
                           {"bad name", "x"},
                           {"Cache-Control", "no-store"}});
  Header blocked;
  blocked.UseBlock(block);
  blocked.Add("content-type", "text/html");
  Header plain;
  plain.Set("X-Frame-Options", "DENY");
  plain.Set("Content-Security-Policy", "default-src 'self'");
  plain.Set("Cache-Control", "no-store");
  plain.Add("Content-Type", "text/html");
  EXPECT_EQ(Wire(blocked), Wire(plain));
  EXPECT_EQ(Wire(blocked),
            "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'self'\r\n"
            "Cache-Control: no-store\r\nContent-Type: text/html\r\n");
  EXPECT_EQ(block.fields().size(), 3u);

  // Lookups see the block's fields before the header's own.
  EXPECT_EQ(blocked.Get("x-frame-options"), "DENY");
  EXPECT_TRUE(blocked.Has("cache-control"));
  EXPECT_TRUE(blocked.HasToken("Cache-Control", "NO-STORE"));
  EXPECT_FALSE(blocked.Has("X-Bad"));
  blocked.Add("Cache-Control", "private");
  EXPECT_EQ(blocked.Values("cache-control"),
            (std::vector<std::string_view>{"no-store", "private"}));
  EXPECT_FALSE(blocked.empty());
  Header none;
  none.UseBlock(block);
  EXPECT_FALSE(none.empty());
}

TEST(HeaderBlockTest, ChangingABlockNameTurnsItIntoFields) {
  const HeaderBlock block({{"A-One", "1"}, {"B-Two", "2"}, {"C-Three", "3"}});
  Header h;
  h.UseBlock(block);
  h.Add("D-Four", "4");
  Header copy = h;  // copies share the block, never its changes

  h.Set("b-two", "two");
  EXPECT_EQ(h.block(), nullptr);
  EXPECT_EQ(Wire(h), "A-One: 1\r\nC-Three: 3\r\nD-Four: 4\r\nB-Two: two\r\n");
  h.Del("A-One");
  EXPECT_EQ(Wire(h), "C-Three: 3\r\nD-Four: 4\r\nB-Two: two\r\n");

  // A name the block lacks leaves it whole.
  copy.Set("D-Four", "four");
  copy.Del("E-Five");
  EXPECT_EQ(copy.block(), &block);
  EXPECT_EQ(Wire(copy), "A-One: 1\r\nB-Two: 2\r\nC-Three: 3\r\nD-Four: four\r\n");

  // Reading every field, or deleting by a predicate, sees the block's fields too.
  Header all = copy;
  ASSERT_EQ(all.fields().size(), 4u);
  EXPECT_EQ(all.fields().front().name, "A-One");
  EXPECT_EQ(Wire(all), Wire(copy));
  copy.DelIf([](const std::string& n) { return n.starts_with("C-") || n.starts_with("D-"); });
  EXPECT_EQ(Wire(copy), "A-One: 1\r\nB-Two: 2\r\n");
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(Wire(copy), "");
  // The block itself never changes.
  EXPECT_EQ(block.wire(), "A-One: 1\r\nB-Two: 2\r\nC-Three: 3\r\n");
}

}  // namespace
}  // namespace zolmer::http
