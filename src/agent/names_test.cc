/*
 * Checks the length and alphabet of generated names and tokens, and that they do not repeat.
 */
#include "agent/names.h"

#include <gtest/gtest.h>

#include <set>

namespace zolmer::agent {
namespace {

TEST(NamesTest, RandomNamesAreHostLabelsWithoutConfusableCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string name = RandomName().value();
    ASSERT_EQ(name.size(), 9u);
    EXPECT_NE(std::string("abcdefghijkmnpqrstuvwxyz").find(name[0]), std::string::npos) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789"), std::string::npos)
        << name;
    seen.insert(name);
  }
  // There are 24 * 32^8 possible names, about 26 million million, so a repeat among 500 draws
  // would point to a broken generator rather than bad luck.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(NamesTest, TokensAreUrlSafe43Characters) {
  const std::string a = NewToken().value();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, NewToken().value());
}

}  // namespace
}  // namespace zolmer::agent
