/*
 * Exercises the mailbox parser and the two formatters against a fixed table, a handful of hostile
 * names and thousands of generated strings. The table pins the parsed fields, the canonical header
 * form and the exact error texts. The other tests check properties instead: a formatted address
 * holds no CR, LF or NUL, and whatever parses must parse again after formatting with the same
 * address. The tests share no state and can run in any order.
 */
#include "platform/notifications/mail_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace zolmer::platform::notifications {
namespace {

// Names, addresses, canonical header forms and error texts of the mailbox reader.
TEST(MailAddressTest, ParseAndFormat) {
  // One row of the table. When ok is true, formatted_or_error is the expected FormatAddress
  // output; when it is false, it is the whole error message, and name and address are not looked
  // at.
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    const char* address;
    const char* formatted_or_error;
  };
  // Among the names that need encoding, rows with a comma, parentheses or a line break come out in
  // the b form and the others in the q form; a long name is split into two encoded words joined by
  // a blank. Some literals are cut after \x01 or \xff because a hex escape takes every hex digit
  // that follows, so the next letter, 'c' or 'b', would become part of it.
  const Case cases[] = {
      {"user@example.com", true, "", "user@example.com", "<user@example.com>"},
      {"Zolmer <no-reply@zolmer.test>", true, "Zolmer", "no-reply@zolmer.test",
       "\"Zolmer\" <no-reply@zolmer.test>"},
      {"\"Zolmer, Inc.\" <a@b.c>", true, "Zolmer, Inc.", "a@b.c", "\"Zolmer, Inc.\" <a@b.c>"},
      {"a@b.c (Comment  Name)", true, "Comment Name", "a@b.c", "\"Comment Name\" <a@b.c>"},
      {"=?utf-8?q?J=C3=B6rg?= <j@x.de>", true, "Jörg", "j@x.de", "=?utf-8?q?J=C3=B6rg?= <j@x.de>"},
      {"=?ISO-8859-1?Q?Andr=E9?= <a@b.c>", true, "André", "a@b.c",
       "=?utf-8?q?Andr=C3=A9?= <a@b.c>"},
      {"=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?= <j@x.de>", true, "Jörg", "j@x.de",
       "=?utf-8?q?J=C3=B6rg?= <j@x.de>"},
      {"=?utf-8?b?SsO2cmc=?= Smith <j@x.de>", true, "Jörg Smith", "j@x.de",
       "=?utf-8?q?J=C3=B6rg_Smith?= <j@x.de>"},
      {"Jörg <j@x.de>", true, "Jörg", "j@x.de", "=?utf-8?q?J=C3=B6rg?= <j@x.de>"},
      {"\"john doe\"@example.com", true, "", "john doe@example.com", "<\"john doe\"@example.com>"},
      {"\"a\\\"b\" <x@y.z>", true, "a\"b", "x@y.z", "\"a\\\"b\" <x@y.z>"},
      {"group: a@b.c;", true, "", "a@b.c", "<a@b.c>"},
      {"  user@example.com  ", true, "", "user@example.com", "<user@example.com>"},
      {"Zoë, Ltd. <z@x.y>", true, "Zoë, Ltd.", "z@x.y", "=?utf-8?b?Wm/DqywgTHRkLg==?= <z@x.y>"},
      {"\"Zoë, Ltd.\" <z@x.y>", true, "Zoë, Ltd.", "z@x.y", "=?utf-8?b?Wm/DqywgTHRkLg==?= <z@x.y>"},
      {"Élodie Émilie Éléonore Ève Ægir Øystein Åse Jürgen Müller Straße <long@x.y>", true,
       "Élodie Émilie Éléonore Ève Ægir Øystein Åse Jürgen Müller Straße", "long@x.y",
       "=?utf-8?q?=C3=89lodie_=C3=89milie_=C3=89l=C3=A9onore_=C3=88ve_=C3=86gir_?= "
       "=?utf-8?q?=C3=98ystein_=C3=85se_J=C3=BCrgen_M=C3=BCller_Stra=C3=9Fe?= <long@x.y>"},
      {"=?utf-8?q?=C3=89lodie_=C3=89milie_=C3=89l=C3=A9onore_=C3=88ve_(x)_=C3=86gir_=C3=98ystein_="
       "C3=85se_J=C3=BCrgen?= <long@x.y>",
       true, "Élodie Émilie Éléonore Ève (x) Ægir Øystein Åse Jürgen", "long@x.y",
       "=?utf-8?b?w4lsb2RpZSDDiW1pbGllIMOJbMOpb25vcmUgw4h2ZSAoeCkgw4ZnaXIgw5h5?= "
       "=?utf-8?b?c3RlaW4gw4VzZSBKw7xyZ2Vu?= <long@x.y>"},
      {"a@b.c (x\r\nBcc: evil@x)", true, "x\r\nBcc: evil@x", "a@b.c",
       "=?utf-8?b?eA0KQmNjOiBldmlsQHg=?= <a@b.c>"},
      {"\"tab\there\" <t@x.y>", true, "tab\there", "t@x.y", "\"tab\there\" <t@x.y>"},
      {"<bare@x.y>", true, "", "bare@x.y", "<bare@x.y>"},
      {"Name<n@x.y>", true, "Name", "n@x.y", "\"Name\" <n@x.y>"},
      {"a.b.c@d.e", true, "", "a.b.c@d.e", "<a.b.c@d.e>"},
      {"\".leading\"@x.y", true, "", ".leading@x.y", "<\".leading\"@x.y>"},
      {"\"a..b\"@x.y", true, "", "a..b@x.y", "<\"a..b\"@x.y>"},
      {"=?us-ascii?q?caf=E9?= <c@x.y>", true, "caf�", "c@x.y", "=?utf-8?q?caf=EF=BF=BD?= <c@x.y>"},
      {"x@[1.2.3.4]", false, "", "", "mail: no angle-addr"},
      {"", false, "", "", "mail: no address"},
      {"not an address", false, "", "", "mail: no angle-addr"},
      {"notanaddress", false, "", "", "mail: missing '@' or angle-addr"},
      {"a@b.c, d@e.f", false, "", "", "mail: expected single address, got \", d@e.f\""},
      {"<a@b.c", false, "", "", "mail: unclosed angle-addr"},
      {"Name <a@b.c> trailing", false, "", "", "mail: expected single address, got \"trailing\""},
      {"a@b..c", false, "", "", "mail: no angle-addr"},
      {"g: a@b.c, d@e.f;", false, "", "", "mail: group with multiple addresses"},
      {"g:;", false, "", "", "mail: empty group"},
      {"a@b.c (unclosed", false, "", "", "mail: misformatted parenthetical comment"},
      {"=?koi8-r?q?x?= <a@b.c>", false, "", "",
       "mail: missing word in phrase: charset not supported: \"koi8-r\""},
      {"Bad\r\nBcc: x <a@b.c>", false, "", "", "mail: missing '@' or angle-addr"},
      {"\"unclosed <a@b.c>", false, "", "",
       "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"\"\"@x.y", false, "", "", "mail: no angle-addr"},
      {"a@", false, "", "", "mail: no angle-addr"},
      {"@b.c", false, "", "", "mail: no angle-addr"},
      {"a@b.c.", false, "", "", "mail: no angle-addr"},
      {".a@b.c", false, "", "", "mail: no angle-addr"},
      {"Name <a@b.c>\r\nBcc: x@y.z", false, "", "",
       "mail: expected single address, got \"\\r\\nBcc: x@y.z\""},
      {"\"bad\x01"
       "char\" <a@b.c>",
       false, "", "",
       "mail: missing word in phrase: mail: bad character in quoted-string: '\\x01'"},
      {"a\xff"
       "b@c.d",
       false, "", "",
       "mail: missing word in phrase: mail: invalid utf-8 in address: \"a\\xffb@c.d\""},
  };
  // The input is streamed into each check so that a failure names its row. EXPECT lets the
  // remaining rows run, while a wrong ok ends the whole test.
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    if (!c.ok) {
      // The streamed got->address is evaluated only when the assertion fails, which is exactly
      // when got holds a value.
      ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << got->address;
      EXPECT_EQ(got.error().message(), c.formatted_or_error) << c.text;
      continue;
    }
    // This has to be an ASSERT: the checks below dereference got, which must hold a value by then.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(FormatAddress(*got), c.formatted_or_error) << c.text;
  }
}

// Builds the address structs directly, so the names reach the formatter without the parser having
// a chance to refuse them.
TEST(MailAddressTest, FormattedAddressesNeverBreakTheHeaderLine) {
  // The name with a NUL passes its length, 3 + 1 + 4 = 8 bytes, because the constructor taking
  // only a pointer would stop at the NUL and leave "nul".
  const std::string names[] = {"x\r\nBcc: evil@example.com", "a\nb",           "\r", "tab\tand\x7f",
                               std::string("nul\0byte", 8),  "\xff\xfe broken"};
  for (const auto& name : names) {
    const std::string out = FormatAddress({name, "user@example.com"});
    // The explicit length of 3 puts the NUL into the searched set; without it the set would end
    // before the NUL and hold only CR and LF.
    EXPECT_EQ(out.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << out;
    // The leading blank shows that something was written for the name, even for one that is just a
    // CR.
    EXPECT_TRUE(out.ends_with(" <user@example.com>")) << out;
  }
  // A local part with odd characters is quoted, never passed raw.
  EXPECT_EQ(FormatBareAddress({"", "john doe@example.com"}), "\"john doe\"@example.com");
  // A dot-atom local part goes out bare, without quotes or angle brackets.
  EXPECT_EQ(FormatBareAddress({"", "plain.name@example.com"}), "plain.name@example.com");
  // A quote inside the local part forces quoting and is itself escaped with a backslash, so a"b
  // becomes "a\"b" before the @.
  EXPECT_EQ(FormatBareAddress({"", "a\"b@x.y"}), "\"a\\\"b\"@x.y");
}

// Random text made of the characters the grammar cares about: whatever parses formats to one
// header line that reads back as the same mailbox.
TEST(MailAddressTest, RandomInputRoundTrips) {
  // Single special characters and broken encoded-word fragments provoke parse errors, while the
  // complete mailbox and the complete encoded words make it likelier that some strings parse.
  // \xC3\xA9 and \xE2\x82\xAC are valid UTF-8 sequences of two and three bytes; \xFF can never
  // occur in UTF-8.
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           "Z",
                                           "0",
                                           ".",
                                           "@",
                                           "<",
                                           ">",
                                           "\"",
                                           "\\",
                                           "(",
                                           ")",
                                           ",",
                                           ";",
                                           ":",
                                           " ",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "=?",
                                           "?=",
                                           "?",
                                           "=",
                                           "_",
                                           "utf-8",
                                           "q",
                                           "b",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xFF",
                                           "\x01",
                                           "x@y.z",
                                           "=?utf-8?q?A=C3=A9?=",
                                           "=?utf-8?b?w6k=?=",
                                           "[",
                                           "]",
                                           "%",
                                           "'"};
  // The fixed start value makes every run test the same strings, so a failure can be repeated. It
  // must not be zero, because shifts and XORs of zero stay zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator: each call changes state and returns it. The order of the calls below
  // therefore decides which texts come out, and an added draw changes all later ones.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Between 0 and 15 pieces, so the random part may also be empty.
    const int n = static_cast<int>(next() % 16);
    for (int j = 0; j < n; ++j) text += pieces[next() % pieces.size()];
    // Often a well-formed mailbox with a random name in front.
    if (next() % 2 == 0) text += " <user" + std::to_string(i) + "@example.com>";
    auto got = ParseAddress(text);
    // A refusal is a fine outcome for random text; only accepted inputs have to meet the checks
    // below.
    if (!got) continue;
    ++parsed;
    const std::string out = FormatAddress(*got);
    ASSERT_EQ(out.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << text;
    // The formatter's own output must always be accepted again, otherwise a stored or sent header
    // could not be read back.
    auto back = ParseAddress(out);
    ASSERT_TRUE(back.has_value()) << text << " -> " << out << ": " << back.error().message();
    EXPECT_EQ(back->address, got->address) << text << " -> " << out;
    // Names that are not valid UTF-8 are left out of the name comparison; their address still had
    // to survive the round trip above.
    if (base::ValidUTF8(got->name)) {
      EXPECT_EQ(back->name, got->name) << text << " -> " << out;
    }
  }
  // Keeps the test from passing emptily: if the parser refused nearly everything, the loop would
  // skip its checks. More than 1000 of the 20000 strings, over 5 percent, must parse.
  EXPECT_GT(parsed, 1000);
}

// The local part is a plain run of letters, so the grammar has nothing against it and the length,
// 5000 + 12 = 5012 bytes, is what must cause the refusal. Just the failure is checked, not its
// text.
TEST(MailAddressTest, RefusesHugeInput) {
  const std::string huge = std::string(5000, 'a') + "@example.com";
  EXPECT_FALSE(ParseAddress(huge).has_value());
}

}  // namespace
}  // namespace zolmer::platform::notifications
