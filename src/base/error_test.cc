/*
 * Checks that wrapping keeps both the identity and the code of the inner error reachable, and that
 * equal text alone does not make two errors the same.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

const Error kNotFound = Error::New("account: not found");

TEST(ErrorTest, WrappedErrorsKeepTheirIdentity) {
  const Error once = Error::Prefix("load workspace", kNotFound);
  // Wrap takes the message as it stands, so the inner text is joined by hand here; Prefix does
  // that itself.
  const Error twice = Error::Wrap("request failed: " + once.message(), once);
  EXPECT_EQ(once.message(), "load workspace: account: not found");
  EXPECT_EQ(twice.message(), "request failed: load workspace: account: not found");
  EXPECT_TRUE(twice.Is(kNotFound));
  EXPECT_TRUE(twice.Is(once));
  // The chain leads from wrapper to cause only, never back.
  EXPECT_FALSE(once.Is(twice));
}

TEST(ErrorTest, EqualTextIsNotTheSameError) {
  const Error copy = Error::New("account: not found");
  EXPECT_FALSE(copy.Is(kNotFound));
  EXPECT_FALSE(copy == kNotFound);
  // Copying shares the underlying node, so this one is the same error.
  const Error same = kNotFound;
  EXPECT_TRUE(same == kNotFound);
}

TEST(ErrorTest, CodeIsFoundThroughWraps) {
  const Error io = Error::FromCode(std::make_error_code(std::errc::connection_refused));
  const Error wrapped = Error::Prefix("dial", io);
  EXPECT_EQ(wrapped.code(), std::errc::connection_refused);
  EXPECT_FALSE(kNotFound.code());
}

}  // namespace
}  // namespace zolmer::base
