/*
 * Walks the process-wide version through blank and real values in one test, since the default can
 * only be seen before the first successful set.
 */
#include "observability/build_version.h"

#include <gtest/gtest.h>

namespace zolmer::observability {
namespace {

TEST(BuildVersionTest, BlankValuesKeepTheCurrentVersion) {
  EXPECT_EQ(BuildVersion(), "dev");
  SetBuildVersion(" \t\n");
  EXPECT_EQ(BuildVersion(), "dev");
  SetBuildVersion("0.1.0");
  EXPECT_EQ(BuildVersion(), "0.1.0");
  SetBuildVersion("");
  EXPECT_EQ(BuildVersion(), "0.1.0");
}

}  // namespace
}  // namespace zolmer::observability
