#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::base {
namespace {

TEST(CutUTF8Test, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"", 0, ""},
      {"a" + e_acute, 2, "a"},
      {"a" + e_acute, 3, "a" + e_acute},
      {euro + euro, 5, euro},
      {euro + euro, 4, euro},
      {euro + euro, 3, euro},
      {euro + euro, 2, ""},
      {smile + "x", 3, ""},
      {smile + "x", 4, smile},
      {"ab" + smile, 5, "ab"},
      // Invalid bytes are one-byte characters and may be cut anywhere.
      {"a\x80\x80\x80\x80z", 3, "a\x80\x80"},
      {"a\xE2\x82z", 2, "a\xE2"},
      {"ab\xE2\x82", 3, "ab\xE2"},
      // A truncated sequence before the limit does not hide the character after it.
      {"\xE2\x82" + e_acute, 3, "\xE2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(CutUTF8(c.text, c.max)), c.want) << c.text << " " << c.max;
  }
}

TEST(CutUTF8Test, ResultIsValidWhenTheInputIs) {
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += i % 3 == 0 ? "\xE2\x82\xAC" : i % 3 == 1 ? "a" : "\xF0\x9F\x98\x80";
  for (std::size_t max = 0; max <= text.size(); ++max) {
    const auto cut = CutUTF8(text, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_GT(cut.size() + 4, max);
    EXPECT_TRUE(ValidUTF8(cut)) << max;
  }
}

}  // namespace
}  // namespace zolmer::base
