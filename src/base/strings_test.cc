/*
 * Checks trimming, ASCII case and splitting, with non-ASCII bytes among the inputs.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

TEST(StringsTest, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n api \r\n", "api"},
      {"\xc2\xa0web\xe3\x80\x80", "web"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"\xff ", "\xff"},  // an invalid byte is not space
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, LowerAndFold) {
  // C3 89 is the capital letter U+00C9, which stays as it is because only A to Z are lowered.
  EXPECT_EQ(ToLowerASCII("Web-API_\xc3\x89"), "web-api_\xc3\x89");
  EXPECT_TRUE(EqualFoldASCII("Token", "tOKEN"));
  EXPECT_FALSE(EqualFoldASCII("token", "tokens"));
}

TEST(StringsTest, Split) {
  // Adjacent separators give an empty piece, so later pieces keep their positions.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace zolmer::base
