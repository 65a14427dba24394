/*
 * Checks the mail text at its three stages: rendering a template, building the headers and body,
 * and preparing the result for DATA. Expected texts are compared byte for byte, since line ends
 * and dots are what matter here.
 */
#include "platform/notifications/message.h"

#include <gtest/gtest.h>

namespace zolmer::platform::notifications {
namespace {

TEST(MessageTest, Templates) {
  const std::map<std::string, std::string> data = {{"url", "https://x.test/a?token=t"}};
  auto verify = RenderMessage("identity.verify_email", data);
  EXPECT_EQ(verify.subject, "Verify your Zolmer email");
  EXPECT_EQ(verify.body,
            "Verify your email by opening this one-time link:\n\nhttps://x.test/a?token=t\n\n"
            "The link expires in 24 hours.");
  auto reset = RenderMessage("identity.reset_password", data);
  EXPECT_EQ(reset.subject, "Reset your Zolmer password");
  EXPECT_EQ(reset.body,
            "Reset your password by opening this one-time link:\n\nhttps://x.test/a?token=t\n\n"
            "The link expires in one hour. If you did not request this, ignore this message.");
  // An id that matches no template gets the generic subject and the bare url.
  auto other = RenderMessage("billing.receipt", data);
  EXPECT_EQ(other.subject, "Zolmer notification");
  EXPECT_EQ(other.body, "https://x.test/a?token=t");
  // Ids match exactly; without a url the link is empty.
  EXPECT_EQ(RenderMessage("Identity.verify_email", data).subject, "Zolmer notification");
  // The four line breaks in a row are the two before and the two after the missing url.
  EXPECT_EQ(
      RenderMessage("identity.verify_email", {}).body,
      "Verify your email by opening this one-time link:\n\n\n\nThe link expires in 24 hours.");
  EXPECT_EQ(RenderMessage("other", {}).body, "");
}

TEST(MessageTest, BuildMessageHeaderLines) {
  // The recipient has no display name, so its To line holds just the angle address. The LF inside
  // the body must come through unchanged.
  const std::string text = BuildMessage({"Zolmer", "no-reply@zolmer.test"}, {"", "u@example.com"},
                                        "Hello", "line one\nline two");
  EXPECT_EQ(text,
            "From: \"Zolmer\" <no-reply@zolmer.test>\r\n"
            "To: <u@example.com>\r\n"
            "Subject: Hello\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "line one\nline two\r\n");
  // CR and LF each turn into one blank, hence the two blanks after "Hi", and the Bcc text stays
  // inside the subject.
  const std::string injected =
      BuildMessage({"", "a@b.c"}, {"", "d@e.f"}, "Hi\r\nBcc: evil@x.y", "body");
  EXPECT_NE(injected.find("Subject: Hi  Bcc: evil@x.y\r\n"), std::string::npos);
}

TEST(MessageTest, DotStuff) {
  struct Case {
    std::string in, out;
  };
  // In the last row ".." gains one dot at the line start, then the missing CR LF, then the
  // terminator.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".hidden\r\n", "..hidden\r\n.\r\n"},
      {"x\n.\ny\r\n", "x\r\n..\r\ny\r\n.\r\n"},
      {"x\r\n.\r\n", "x\r\n..\r\n.\r\n"},
      {"a.b\r\n", "a.b\r\n.\r\n"},
      // A lone CR ends a line too, so a dot after it is stuffed.
      {"x\r.\ry\r\n", "x\r\n..\r\ny\r\n.\r\n"},
      {"\r\n\r\n", "\r\n\r\n.\r\n"},
      {"..", "...\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zolmer::platform::notifications
