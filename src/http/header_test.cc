#include "http/header.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zolmer::http
