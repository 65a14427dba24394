#include "mime/multipart.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolmer::mime {
namespace {

struct Read {
  std::vector<std::string> contents;
  std::vector<bool> unterminated;
  std::string error;
};

Read ReadAll(std::string_view body, std::string_view boundary) {
  MultipartReader r(body, boundary, 1 << 20);
  Read out;
  while (true) {
    auto p = r.Next();
    if (!p) {
      out.error = p.error().message();
      return out;
    }
    if (!*p) return out;
    out.contents.emplace_back((*p)->content);
    out.unterminated.push_back((*p)->unterminated);
  }
}

TEST(Multipart, PartsPreambleEpilogueAndLineEnds) {
  auto crlf = ReadAll(
      "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--bX not a delimiter\r\n"
      "--b  \r\n\r\ntwo\r\n--b--\r\nepilogue",
      "b");
  EXPECT_EQ(crlf.error, "");
  EXPECT_EQ(crlf.contents, (std::vector<std::string>{"one\r\n--bX not a delimiter", "two"}));

  auto lf = ReadAll("--b\n\nalpha\n--b\n\n--b--", "b");
  EXPECT_EQ(lf.error, "");
  EXPECT_EQ(lf.contents, (std::vector<std::string>{"alpha", ""}));
}

// A line that goes on after the boundary with one "-" and more text is content, as any other
// continuation is: so a nested body whose boundary extends the outer one with "-" stays inside its
// part. Only "--" after the boundary closes the body.
TEST(Multipart, SingleDashAfterTheBoundaryIsContent) {
  struct {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"--b\r\n\r\n--b-alt\r\n\r\ninner\r\n--b-alt--\r\n--b--\r\n",
       {"--b-alt\r\n\r\ninner\r\n--b-alt--"}},
      {"--b\r\n\r\none\r\n--b-x\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--",
       {"one\r\n--b-x\r\ntwo", "three"}},
      {"--b\n\n--b-\n--b--\n", {"--b-"}},
      {"--b\r\n\r\n--b--\r\n", {""}},
  };
  for (const auto& c : cases) {
    auto r = ReadAll(c.body, "b");
    EXPECT_EQ(r.error, "") << c.body;
    EXPECT_EQ(r.contents, c.want) << c.body;
  }
}

TEST(Multipart, MissingClosingDelimiterIsAnError) {
  auto r = ReadAll("--b\r\n\r\nstarted but never closed", "b");
  ASSERT_EQ(r.contents.size(), 1u);
  EXPECT_TRUE(r.unterminated[0]);
  EXPECT_EQ(r.error, "multipart: NextPart: EOF");

  EXPECT_EQ(ReadAll("no delimiter at all\r\n", "b").error, "multipart: NextPart: EOF");
  EXPECT_NE(ReadAll("--b\r\n\r\none\r\nstray\r\n--b--", "b").contents.size(), 0u);
  EXPECT_NE(ReadAll("--b\r\nbad header line\r\n\r\nx\r\n--b--", "b").error, "");
}

}  // namespace
}  // namespace zolmer::mime
