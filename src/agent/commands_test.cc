/*
 * Pins the exact text of the client's formatting helpers: the masked token and the quoted words of
 * a systemd ExecStart line.
 */
#include "agent/commands.h"

#include <gtest/gtest.h>

namespace zolmer::agent {
namespace {

TEST(CommandsTest, MaskToken) {
  EXPECT_EQ(MaskToken(""), "(none)");
  EXPECT_EQ(MaskToken("abc"), "\u2022\u2022\u2022\u2022");
  // Twelve bytes is the longest token hidden completely; with 13, the first 8 and last 4 are shown
  // and one byte is left out.
  EXPECT_EQ(MaskToken("123456789012"), "\u2022\u2022\u2022\u2022");
  EXPECT_EQ(MaskToken("1234567890123"), "12345678\u20260123");
}

TEST(CommandsTest, SystemdQuoteLeavesOrdinaryPathsAlone) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "%" is doubled because systemd expands specifiers, while "$" stays single in the executable
  // path. A newline becomes \x0a, which keeps the setting on one line.
  const Case cases[] = {
      {"/usr/local/bin/zolmer", "/usr/local/bin/zolmer"},
      {"/home/a.b/bin/zolmer-0.1_x", "/home/a.b/bin/zolmer-0.1_x"},
      {"/opt/my tools/zolmer", "\"/opt/my tools/zolmer\""},
      {"/opt/100%/$HOME/z", "\"/opt/100%%/$HOME/z\""},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
      {"/opt/line\nbreak", "\"/opt/line\\x0abreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.in), c.want) << c.in;
}

TEST(CommandsTest, SystemdArgumentKeepsDollarSignsLiteral) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A "$" is enough to bring on the quotes, even without a blank in the path.
  const Case cases[] = {
      {"/home/a/.config/zolmer/work.json", "/home/a/.config/zolmer/work.json"},
      {"/srv/$HOME/c.json", "\"/srv/$$HOME/c.json\""},
      {"/srv/${X} 100%.json", "\"/srv/$${X} 100%%.json\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdArgument(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zolmer::agent
