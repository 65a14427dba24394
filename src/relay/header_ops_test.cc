#include "relay/header_ops.h"

#include <gtest/gtest.h>

namespace zolmer::relay {
namespace {

TEST(HeaderOpsTest, ParseKeepsSettingsAndRemovalsInOrder) {
  struct Case {
    std::string text;
    std::vector<HeaderOp> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t\n", {}},
      // A setting, a removal, a comment, a line without a colon and an empty line: two rules.
      {"X-One: 1\n-X-Two\n# X-Three: 3\nno colon here\n\n", {{"X-One", "1"}, {"X-Two", "", true}}},
      {"  x-padded  :   spaced value  \r\n", {{"x-padded", "spaced value"}}},
      // An empty value sets the header to empty; the value keeps later colons.
      {"X-Empty:\nX-Url: http://a:1/b", {{"X-Empty", ""}, {"X-Url", "http://a:1/b"}}},
      // Empty names are skipped, for settings and removals alike.
      {": value\n-\n-   \n", {}},
      {"#only a comment", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHeaderOps(c.text), c.want) << c.text;
  }
}

TEST(HeaderOpsTest, ApplyLetsLaterRulesWin) {
  http::Header h;
  h.Add("X-Keep", "k");
  h.Add("X-Multi", "a");
  h.Add("X-Multi", "b");
  h.Add("X-Gone", "g");
  ApplyHeaderOps(h, ParseHeaderOps("x-multi: one\n"
                                   "X-MULTI: two\n"
                                   "x-set-then-removed: v\n"
                                   "-X-Set-Then-Removed\n"
                                   "-x-gone\n"
                                   "X-Empty:\n"));
  EXPECT_EQ(h.Get("X-Keep"), "k");
  ASSERT_EQ(h.Values("X-Multi").size(), 1u);
  EXPECT_EQ(h.Get("X-Multi"), "two");
  EXPECT_FALSE(h.Has("X-Set-Then-Removed"));
  EXPECT_FALSE(h.Has("X-Gone"));
  EXPECT_TRUE(h.Has("X-Empty"));
  EXPECT_EQ(h.Get("X-Empty"), "");
  // Names are stored in canonical form.
  bool canonical = false;
  for (const auto& f : h.fields()) canonical |= f.name == "X-Multi";
  EXPECT_TRUE(canonical);
}

TEST(HeaderOpsTest, RulesThatWouldBreakTheFramingAreSkipped) {
  http::Header h;
  h.Add("Content-Length", "10");
  ApplyHeaderOps(h, {{"Content-Length", "99"},
                     {"transfer-encoding", "chunked"},
                     {"Bad Name", "v"},
                     {"X-Split", "a\rb"},
                     {"X-Nul", std::string("a\0b", 3)},
                     {"X-Fine", "ok"}});
  EXPECT_EQ(h.Get("Content-Length"), "10");
  EXPECT_FALSE(h.Has("Transfer-Encoding"));
  EXPECT_FALSE(h.Has("Bad Name"));
  EXPECT_FALSE(h.Has("X-Split"));
  EXPECT_FALSE(h.Has("X-Nul"));
  EXPECT_EQ(h.Get("X-Fine"), "ok");
  ApplyHeaderOps(h, {{"Content-Length", "", true}});
  EXPECT_EQ(h.Get("Content-Length"), "10");
}

}  // namespace
}  // namespace zolmer::relay
