/*
 * Covers the two helpers of the dispatcher that can be called directly: the classification of a
 * first argument, through a table, and the adoption of legacy variables. The second test changes
 * the process environment and does not restore it, so it uses variable names of its own.
 */
#include "cmd/zolmer/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zolmer::cmd {
namespace {

TEST(DispatchTest, LooksLikeRoute) {
  struct Case {
    const char* arg;
    bool want;
  };
  const Case cases[] = {
      {"3000", true},     {"+3000", true},        {"api=8080", true}, {"localhost:5173", true},
      {"[::1]:80", true}, {"db:name", true},      {"", false},        {"-3000", false},
      {"--dev", false},   {"up", false},          {"Up", false},      {"3000x", false},
      {"::1", false},     {"relay-cloud", false}, {"=", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeRoute(c.arg), c.want) << c.arg;
}

TEST(DispatchTest, AdoptLegacyEnvKeepsPresentValuesEvenWhenEmpty) {
  ::setenv("WOBAL_ADOPT_TEST_A", "legacy-a", 1);
  ::unsetenv("ZOLMER_ADOPT_TEST_A");
  ::setenv("WOBAL_ADOPT_TEST_B", "legacy-b", 1);
  ::setenv("ZOLMER_ADOPT_TEST_B", "", 1);
  ::setenv("WOBAL_ADOPT_TEST_C", "x=y", 1);
  ::setenv("ZOLMER_ADOPT_TEST_C", "current", 1);
  ::setenv("wobal_ADOPT_TEST_D", "lower", 1);
  // A has no new-style entry and is copied; B is present but empty, C has a value, and D's prefix
  // is in lower case, so none of these is.
  AdoptLegacyEnv();
  EXPECT_STREQ(std::getenv("ZOLMER_ADOPT_TEST_A"), "legacy-a");
  EXPECT_STREQ(std::getenv("ZOLMER_ADOPT_TEST_B"), "");
  EXPECT_STREQ(std::getenv("ZOLMER_ADOPT_TEST_C"), "current");
  EXPECT_EQ(std::getenv("ZOLMER_ADOPT_TEST_D"), nullptr);
  EXPECT_STREQ(std::getenv("WOBAL_ADOPT_TEST_A"), "legacy-a");  // the legacy entry stays
}

}  // namespace
}  // namespace zolmer::cmd
