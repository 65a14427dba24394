/*
 * Compares the quoting, terminal and UTF-8 replacement functions with literal byte strings. Inputs
 * spell non-ASCII characters as \x bytes, so the results do not depend on the encoding of the
 * source. In the table of escapes, a raw string holds the backslashes that the output must
 * contain, while an ordinary literal holds bytes that must pass through unchanged.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace zolmer::base {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Up", R"("Up")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\x83", "\"caf\xc3\xa9 \xe2\x98\x83\""},  // printable stays
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                         // invalid bytes
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},  // C1 control, no-break space
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character outside the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, TerminalSafeReplacesWhatATerminalWouldInterpret) {
  EXPECT_EQ(TerminalSafe("relay says: no"), "relay says: no");
  EXPECT_EQ(TerminalSafe("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
  // ESC, CR and LF each become EF BF BD, the UTF-8 form of U+FFFD; the printable "[2J" stays.
  EXPECT_EQ(TerminalSafe("\x1b[2Jgone\r\n"), "\xef\xbf\xbd[2Jgone\xef\xbf\xbd\xef\xbf\xbd");
  // C2 9B is one code point, U+009B, so its two bytes give a single replacement. The literal is
  // split because the digits 31 would otherwise extend the hex escape.
  EXPECT_EQ(TerminalSafe("\xc2\x9b"
                         "31m\xff"),
            "\xef\xbf\xbd"
            "31m\xef\xbf\xbd");
}

TEST(Utf8Test, ToValidReplacesEachBadByte) {
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));  // overlong
}

}  // namespace
}  // namespace zolmer::base
