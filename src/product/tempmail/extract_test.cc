/*
 * Checks what a message derives from its own fields: the verification code, the links and the JSON
 * form. The messages are filled in by hand, so neither the parser nor a repository takes part. The
 * extraction cases pin edge behaviour, such as where the search window ends and what is trimmed
 * from a link, and the JSON case compares exact text, so key order and escaping count too.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {
namespace {

TEST(VerificationCode, Table) {
  // In the dotted rows the window of 48 characters starts right after the word "code". A space, 38
  // dots and a space use 40, so eight digits end exactly at 48 and are found; with 42 dots they
  // would end at 52 and are refused whole.
  struct Case {
    std::string subject, body, want;
  } cases[] = {
      {"Your verification code is 482913", "", "482913"},
      {"Login code", "Use 123456 to sign in", ""},  // no anchor before it, and not alone
      {"Your login code 2024", "Hello\n  654321  \nThanks", "654321"},
      {"", "Your verification code is 582031.", "582031"},
      {"", "Your security code: ABCDEF", ""},
      {"", "Your sign-in code: AB12CD34", "AB12CD34"},
      {"", "Your passcode is abc123", ""},
      {"", "Your PIN is 12345678901", ""},
      {"", "one-time code " + std::string(40, '.') + " 9876", "9876"},
      {"", "one-time code " + std::string(48, '.') + " 9876", ""},
      // A code that the window's end cuts through is not taken for its first digits.
      {"", "one-time code " + std::string(42, '.') + " 98765432", ""},
      {"", "one-time code " + std::string(40, '.') + " AB12CD34EF", ""},
      {"", "one-time code " + std::string(38, '.') + " 98765432", "98765432"},
      {"", "token\n" + std::string(60, '-') + "\n9876\nend", "9876"},
      {"", "OTP 1999 then 2101", "2101"},
      {"", "Code 2019 only", ""},
      {"Welcome", "Nothing to see 12 here", ""},
      {"", "A line\nX1Y2Z3\n", "X1Y2Z3"},
      {"", "A line\nABCDEFGHIJ\n", ""},
  };
  for (const auto& c : cases) {
    Message m;
    m.subject = c.subject;
    m.text_body = c.body;
    EXPECT_EQ(m.VerificationCode(), c.want) << c.subject << " | " << c.body;
  }
}

TEST(Links, TrimmedDeduplicatedAndCut) {
  Message m;
  m.text_body =
      "Go to https://a.example/x, or (https://a.example/x) and https://a.example/x.\n"
      "<https://b.example/p?q=1&r=2>\" 'https://c.example/'] http://d.example/!?";
  EXPECT_EQ(m.Links(),
            (std::vector<std::string>{"https://a.example/x", "https://b.example/p?q=1&r=2",
                                      "https://c.example/", "http://d.example/"}));
  // Ten different links are offered and the first eight are kept, so the last one ends in 7.
  m.text_body.clear();
  for (int i = 0; i < 10; ++i) m.text_body += "https://e.example/" + std::to_string(i) + " ";
  auto links = m.Links();
  ASSERT_EQ(links.size(), 8u);
  EXPECT_EQ(links.back(), "https://e.example/7");
  // The first link has 18 + 2040 = 2058 characters, over the limit of 2048. It is skipped rather
  // than shortened, and the search goes on to the next one.
  m.text_body = "https://f.example/" + std::string(2040, 'x') + " https://g.example/";
  EXPECT_EQ(m.Links(), (std::vector<std::string>{"https://g.example/"}));
  m.text_body = "ftp://x.example HTTPS://y.example mailto:a@b.example";
  EXPECT_TRUE(m.Links().empty());
}

TEST(MessageJson, KeysInOrderWithAndWithoutExtraction) {
  Message m;
  m.id = "msg_a";
  m.mailbox_id = "mbx_b";
  m.account_id = "acct";
  m.envelope_sender = "bad\xFF";  // invalid UTF-8 from outside reaches JSON replaced
  m.envelope_recipient = "box@mail.example.com";
  m.subject = "Hi <there>";
  m.text_body = "plain";
  m.size_bytes = 123;
  // The fraction is given in nanoseconds and printed without trailing zeros, hence .12 below.
  m.received_at = base::Time::Date(2026, 1, 2, 3, 4, 5, 120000000);
  m.expires_at = base::Time::Date(2026, 1, 3);
  EXPECT_EQ(base::JsonEncode(m.ToJson()),
            "{\"id\":\"msg_a\",\"mailboxId\":\"mbx_b\",\"accountId\":\"acct\","
            "\"envelopeSender\":\"bad\xEF\xBF\xBD\",\"envelopeRecipient\":\"box@mail.example.com\","
            "\"subject\":\"Hi \\u003cthere\\u003e\",\"textBody\":\"plain\",\"hasHtml\":false,"
            "\"attachmentCount\":0,\"sizeBytes\":123,\"receivedAt\":\"2026-01-02T03:04:05.12Z\","
            "\"expiresAt\":\"2026-01-03T00:00:00Z\"}");
  // Only now do the code and links keys appear, after all the others; the text "plain" above left
  // them out.
  m.text_body = "Your code is 123456: https://a.example/v and https://b.example/w";
  const std::string j = base::JsonEncode(m.ToJson());
  EXPECT_TRUE(
      j.ends_with("\"expiresAt\":\"2026-01-03T00:00:00Z\",\"code\":\"123456\","
                  "\"links\":[\"https://a.example/v\",\"https://b.example/w\"]}"))
      << j;
}

}  // namespace
}  // namespace zolmer::product::tempmail
