#include "mime/header.h"

#include <gtest/gtest.h>

namespace zolmer::mime {
namespace {

TEST(ReadHeader, FoldingCaseAndBody) {
  const std::string msg =
      "Subject: one\r\n two\r\n\tthree  \r\nX-Empty:\r\nsubject: second\n\r\nbody\r\n";
  auto h = ReadHeader(msg, 1 << 20);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->header.Get("SUBJECT").value_or("?"), "one two three");
  EXPECT_EQ(h->header.Get("x-empty").value_or("?"), "");
  EXPECT_FALSE(h->header.Get("Missing").has_value());
  EXPECT_EQ(msg.substr(h->body_offset), "body\r\n");
}

TEST(ReadHeader, Refusals) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {" folded first\r\n\r\n", 100, "mime: malformed header initial line: \" folded first\""},
      {"Subject x\r\n\r\n", 100, "mime: malformed header line: missing colon: \"Subject x\""},
      {"Subject: x\r\n", 100, "mime: header section ends without an empty line"},
      {"Subject: " + std::string(200, 'a') + "\r\n\r\n", 100, "mime: header section too large"},
  };
  for (const auto& c : cases) {
    auto h = ReadHeader(c.in, c.max);
    ASSERT_FALSE(h.has_value()) << c.in;
    EXPECT_EQ(h.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zolmer::mime
