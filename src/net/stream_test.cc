/*
 * Runs ReadFull over a table of inputs and checks either the bytes it delivered or the error it
 * ended with.
 */
#include "net/stream.h"

#include <gtest/gtest.h>

#include "net/buffer_stream.h"
#include "net/run.h"

namespace zolmer::net {
namespace {

TEST(ReadFullTest, FillsAcrossShortReadsAndReportsWhereTheStreamEnded) {
  struct Case {
    std::string input;
    std::size_t want;
    const base::Error* error;  // nullptr: success
  };
  // Each case wants four bytes: six or four available succeed, none gives kEOF, and two give
  // kUnexpectedEOF because got is already 2 when the stream ends.
  const Case cases[] = {
      {"abcdef", 4, nullptr},
      {"abcd", 4, nullptr},
      {"", 4, &base::kEOF},
      {"ab", 4, &base::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    BufferStream s(c.input, 1);
    std::string buf(c.want, '\0');
    auto r = RunSync(ReadFull(s, buf));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(buf, c.input.substr(0, c.want));
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_TRUE(r.error().Is(*c.error)) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace zolmer::net
