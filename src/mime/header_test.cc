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

TEST(ReadHeader, SectionThatRunsToTheEnd) {
  const std::string msg = "Subject: one\r\n two";
  auto h = ReadHeader(msg, 100, SectionEnd::kEmptyLineOrEnd);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->header.Get("Subject").value_or("?"), "one two");
  EXPECT_EQ(h->body_offset, msg.size());
  // Without a field, or past the size limit, the end of the text is no header section.
  EXPECT_EQ(ReadHeader("", 100, SectionEnd::kEmptyLineOrEnd).error().message(),
            "mime: header section ends without an empty line");
  EXPECT_EQ(ReadHeader("Subject: " + std::string(200, 'a'), 100, SectionEnd::kEmptyLineOrEnd)
                .error()
                .message(),
            "mime: header section too large");
}

// n one-letter fields, each on its own line.
std::string Fields(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "a:\r\n";
  return out;
}

TEST(ReadHeader, FieldCountLimit) {
  const std::string at_limit = Fields(kMaxHeaderFields) + "\r\nbody";
  auto h = ReadHeader(at_limit, 1 << 20);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->header.fields.size(), kMaxHeaderFields);
  EXPECT_EQ(at_limit.substr(h->body_offset), "body");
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
      {Fields(kMaxHeaderFields + 1) + "\r\n", 1 << 20, "mime: too many header fields"},
  };
  for (const auto& c : cases) {
    auto h = ReadHeader(c.in, c.max);
    ASSERT_FALSE(h.has_value()) << c.in;
    EXPECT_EQ(h.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zolmer::mime
