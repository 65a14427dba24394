/*
 * Checks the message parser and its text helpers. A table of .eml fixtures covers the structural
 * bounds, transfer encodings, attachments, HTML and subjects, and further tests build small
 * messages inline for missing bodies, invalid bytes and NULs. SafeHeader, TruncateUTF8 and
 * HtmlToText are also called directly with short inputs. The build must define
 * ZOLMER_TEMPMAIL_TESTDATA as the fixture directory.
 */
#include "product/tempmail/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {
namespace {

// Binary mode keeps line ends and non-text bytes as they are in the file. An unreadable file marks
// the test as failed but lets it go on with an empty string.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ZOLMER_TEMPMAIL_TESTDATA) + "/" + name + ".eml", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::int64_t kMiB = 1 << 20;

// Fields left out of an initializer keep their defaults, so a failure case needs only the fixture
// and its error text.
struct Case {
  std::string fixture;
  std::string error;  // the whole error text, empty for success
  std::string subject;
  std::string body;
  bool has_html = false;
  std::int64_t attachments = 0;
  std::int64_t limit = kMiB;
};

// Also used below to tell which of the two error values a case expects.
const std::string kMalformed = "temporary mail: malformed message: ";

// Bounds come in pairs, the last accepted value and the first refused one, such as nesting 6 and
// 7, parts 64 and 65, or boundaries of 200 and 201 characters.
TEST(ParseMessage, Fixtures) {
  const Case cases[] = {
      {"plain_no_content_type", "", "Hello", "Your sign-in code is 482913."},
      {"nesting_6", "", "nested", "deep text"},
      {"nesting_7", kMalformed + "MIME nesting exceeds 6"},
      {"parts_64", "", "parts", ""},  // body checked below
      {"parts_65", kMalformed + "MIME part count exceeds 64"},
      {"boundary_200", "", "", "inside"},
      {"boundary_201", kMalformed + "invalid multipart boundary"},
      {"boundary_missing", kMalformed + "invalid multipart boundary"},
      {"encoding_unknown", kMalformed + "unsupported transfer encoding"},
      {"encoding_base64_upper", "", "", "decoded from base64"},
      {"encoding_quoted_printable", "", "", "caf\xC3\xA9 cr\xC3\xA8me", true},
      {"alternative", "", "", "From the plain part", true},
      {"alternative_blank_plain", "", "", "From the HTML part", true},
      {"two_plain", "", "", "first\n\nsecond"},
      {"two_plain_blank_second", "", "", "first"},
      {"plain_over_budget", "temporary mail: message is too large", "", "", false, 0, 300000},
      {"attachments", "", "", "visible body", false, 3},
      {"html_spacing", "", "", "one\ntwo\npara one\npara two\nfo ob ar, end. (x) a/b", true},
      {"html_links", "", "",
       "Verify <https://example.com/verify?t=1&u=2>\nhttps://example.com/a\nupper js\n"
       "mail us <mailto:help@example.com>\ndangling",
       true},
      {"html_skipped", "", "", "shown\nstill shown", true},
      {"subject_utf8", "", "Code \xE2\x9C\x93 f\xC3\xBCr Sie", "body"},
      {"subject_latin1", "",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus Wien",
       "body"},
      {"subject_ascii", "", "plain ascii\ttail", "body"},
      {"subject_unknown_charset", "", "=?koi8-r?B?8NLJ18XU?=", "body"},
      {"closing_boundary_missing", kMalformed + "read text body"},
      {"header_malformed",
       kMalformed + "mime: malformed header line: missing colon: \"From sender@example.com\""},
      {"content_type_invalid", kMalformed + "invalid content type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto got = ParseMessage(Fixture(c.fixture), c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // The exact text alone would not show that callers can still recognise the error, so its
      // identity is checked as well.
      EXPECT_TRUE(
          got.error().Is(c.error.starts_with(kMalformed) ? kMalformedMessage : kMessageTooLarge));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->subject, c.subject);
    // The joined text of that fixture is too long for the table; PartsAreJoinedInOrder checks its
    // start and end.
    if (c.fixture != "parts_64") {
      EXPECT_EQ(got->text_body, c.body);
    }
    EXPECT_EQ(got->has_html, c.has_html);
    EXPECT_EQ(got->attachment_count, c.attachments);
  }
}

// A message may end after its header fields, without the empty line that would start a body.
TEST(ParseMessage, HeaderWithoutBody) {
  // Covers CRLF, bare LF, no line end at all, and a folded field, whose line break goes while one
  // space stays.
  struct {
    std::string raw;
    std::string subject;
  } cases[] = {
      {"Subject: Your code is 482913\r\n", "Your code is 482913"},
      {"From: a@example.com\nSubject: lf only\n", "lf only"},
      {"Subject: no line end", "no line end"},
      {"Subject: folded\r\n to the end\r\n", "folded to the end"},
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.raw, kMiB);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->text_body, "");
  }
  // Nothing at all is no message.
  auto empty = ParseMessage("", kMiB);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kMalformedMessage)) << empty.error().message();
}

// The container uses up one of the 64 parts, so the leaves run from 0 to 62.
TEST(ParseMessage, PartsAreJoinedInOrder) {
  auto got = ParseMessage(Fixture("parts_64"), kMiB);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->text_body.starts_with("part 0\n\npart 1\n\n"));
  EXPECT_TRUE(got->text_body.ends_with("\n\npart 62"));
}

TEST(ParseMessage, SizeLimitAndTextBudget) {
  const std::string raw = Fixture("plain_no_content_type");
  const auto n = static_cast<std::int64_t>(raw.size());
  // A message of exactly limit bytes is accepted; one byte less, zero and negative limits are
  // refused.
  EXPECT_TRUE(ParseMessage(raw, n).has_value());
  for (std::int64_t limit : {n - 1, std::int64_t{0}, std::int64_t{-1}}) {
    auto r = ParseMessage(raw, limit);
    ASSERT_FALSE(r.has_value()) << limit;
    // Equality is stricter than Is: this error is returned bare, whereas the malformed ones are
    // wrapped with a detail.
    EXPECT_TRUE(r.error() == kMessageTooLarge) << "the value itself, not a wrapping";
  }
  // HTML beyond the budget is cut, not refused.
  auto html = ParseMessage(Fixture("html_over_budget"), 300000);
  ASSERT_TRUE(html.has_value()) << html.error().message();
  // The limit of 300000 lies above the text budget, so the result stops at the budget of 262144
  // bytes.
  EXPECT_EQ(html->text_body, std::string(262144, 'b'));
}

TEST(ParseMessage, InvalidUTF8RunsBecomeOneReplacement) {
  // Three invalid bytes in a row become one U+FFFD, and so does the lone lead byte at the end. The
  // literal is split because a "b" right after \xFD would be read as another hex digit.
  auto plain = ParseMessage(
      "Subject: s\r\n\r\na\xFF\xFE\xFD"
      "b\xC3",
      kMiB);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text_body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  auto html = ParseMessage("Content-Type: text/html\r\n\r\n<p>x\x80\x81y</p>", kMiB);
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->text_body, "x\xEF\xBF\xBDy");
}

// A stored text is handed to the database as a C string, which would end at a NUL and lose the
// rest of the message: each NUL of a text body becomes U+FFFD, as the HTML tokenizer does.
TEST(ParseMessage, NulBytesInTheTextBecomeReplacements) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal; built from a plain character pointer, the
  // string would stop at its first NUL. The two encoded cases show that replacement happens after
  // decoding.
  struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"Subject: s\r\n\r\nyour code\0 is 482913"s, "your code\xEF\xBF\xBD is 482913"},
      {"Subject: s\r\n\r\n\0\0a\0\xFF"s,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Content-Transfer-Encoding: base64\r\n\r\nYQBi"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"Content-Transfer-Encoding: quoted-printable\r\n\r\na=00b"s,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.raw, kMiB);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->text_body, c.want);
    EXPECT_EQ(got->text_body.find('\0'), std::string::npos);
  }
}

TEST(SafeHeader, LongSubjectIsCutBetweenCharacters) {
  auto got = ParseMessage(Fixture("subject_long"), kMiB);
  ASSERT_TRUE(got.has_value());
  // The limit of 512 bytes holds exactly 256 two-byte characters.
  EXPECT_EQ(got->subject.size(), 512u);
  EXPECT_EQ(got->subject, [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
    return s;
  }());
  // 511 bytes leave no room for another two-byte character.
  EXPECT_EQ(SafeHeader(got->subject, 511).size(), 510u);
  // Outer blanks are trimmed and the control characters 01, 7F and U+0085 vanish, while the inner
  // space stays and the invalid byte is replaced.
  EXPECT_EQ(SafeHeader("  a\x01\x7f\xC2\x85 b\xFF  ", 100), "a b\xEF\xBF\xBD");
}

TEST(TruncateUTF8, NeverSplitsACharacter) {
  const std::string s = "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, euro sign, emoji
  // Indexed by n. The euro sign fills bytes 1 to 3 and the emoji bytes 4 to 7, so n = 2 and 3 fall
  // back to 1, n = 5 to 7 fall back to 4, and n = 9 returns all 8 bytes.
  const std::size_t want[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 8};
  for (std::size_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(TruncateUTF8(s, n).size(), want[n]) << n;
  }
}

// Covers merged breaks, spacing around inline tags, links with and without a target, leading
// blanks, stray closing tags and an unclosed link.
TEST(HtmlToText, Table) {
  struct {
    std::string html;
    std::string want;
  } cases[] = {
      {"<p>a</p>   <div> </div>\n<p>b</p>", "a\nb"},
      {"x<br><br><br>y", "x\ny"},
      {"<b>bold</b>word (<i>it</i>) $<b>5</b> #<b>tag</b> <b>x</b>%", "bold word (it) $5 #tag x%"},
      {"<a href=https://a.example>https://a.example/long</a>", "https://a.example/long"},
      {"<a href=https://a.example/x>go</a><a>plain</a>", "go <https://a.example/x> plain"},
      {"&nbsp;&#8203;lead\xC2\xA0\xC2\xA0trail", "lead trail"},
      {"<title>t</title><p>body</p></title></title><p>after</p>", "body\nafter"},
      {"<a href='https://x.example'><a href='https://y.example'>y</a>", "y <https://y.example>"},
  };
  // A budget of 1000 is far above these texts, so nothing here is cut; the calls below test the
  // cut.
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html, 1000), c.want) << c.html;
  EXPECT_EQ(HtmlToText("<p>abcdef</p>", 3), "abc");
  EXPECT_EQ(HtmlToText("<p>abc</p>", 0), "");
  // Four bytes have room for one three-byte euro sign and not for part of a second.
  EXPECT_EQ(HtmlToText("<p>\xE2\x82\xAC\xE2\x82\xAC</p>", 4), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace zolmer::product::tempmail
