#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::http {
namespace {

const char kA = 0;
const char kB = 0;

// A copy of a request (the console hands one to its worker pool) shares the values set before
// the copy; a change either side makes afterwards, in place or by replacing, stays its own.
TEST(RequestValuesTest, CopiesShareWhatWasSetAndKeepTheirOwnChanges) {
  Request r;
  EXPECT_EQ(r.Value<std::string>(&kA), nullptr);
  r.MutableValue<std::string>(&kA) += "made";
  r.SetValue(&kB, 7);
  Request copy = r;
  ASSERT_NE(copy.Value<std::string>(&kA), nullptr);
  EXPECT_EQ(*copy.Value<std::string>(&kA), "made");

  copy.MutableValue<std::string>(&kA) += " by the copy";
  r.MutableValue<std::string>(&kA) += " by the original";
  r.SetValue(&kB, 8);
  EXPECT_EQ(*copy.Value<std::string>(&kA), "made by the copy");
  EXPECT_EQ(*r.Value<std::string>(&kA), "made by the original");
  EXPECT_EQ(*copy.Value<int>(&kB), 7);
  EXPECT_EQ(*r.Value<int>(&kB), 8);

  // A value no copy shares is changed where it is.
  const std::string* before = r.Value<std::string>(&kA);
  r.MutableValue<std::string>(&kA) += "!";
  EXPECT_EQ(r.Value<std::string>(&kA), before);
}

}  // namespace
}  // namespace zolmer::http
