/*
 * Runs RouteNameProblem over a table of names and expects either no problem or the exact text of
 * it, with the length limits probed one byte to each side and a shorter limit for UDP names.
 */
#include "relay/session.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::relay {
namespace {

// A name of n bytes made of the longest labels a host name may have.
std::string NameOf(std::size_t n) {
  std::string out;
  // Each round adds a dot, except before the first label, and then up to 63 letters: 254 becomes
  // labels of 63, 63, 63 and 62 with three dots. A size such as 64 would end in a dot, so the
  // table asks for none of those.
  while (out.size() < n) {
    if (!out.empty()) out += '.';
    out += std::string(std::min<std::size_t>(63, n - out.size()), 'a');
  }
  return out;
}

TEST(RouteNameTest, OnlyHostNamesThatFitAStreamHeaderArePublished) {
  const struct {
    std::string name;
    bool udp;
    std::optional<std::string> problem;
  } cases[] = {
      {"app", false, std::nullopt},
      {"my-app_2", false, std::nullopt},
      {"a.b.c", false, std::nullopt},
      {std::string(63, 'x') + "." + std::string(63, 'y'), false, std::nullopt},
      {NameOf(254), false, std::nullopt},
      {NameOf(255), false, "longer than 254 bytes"},
      {NameOf(250), true, std::nullopt},  // "udp:" and the name fill the header line
      {NameOf(251), true, "longer than 250 bytes"},
      {std::string(64, 'x'), false, "label longer than 63 bytes"},
      {"a b", false, "\" \" cannot be part of a host name"},
      {"app\r\nrelay: forged", false, "\"\\r\" cannot be part of a host name"},
      {"../x", false, "empty label"},
      {"a/b", false, "\"/\" cannot be part of a host name"},
      {"a..b", false, "empty label"},
      {"a.", false, "empty label"},
      {"caf\xc3\xa9", false, "\"\\xc3\" cannot be part of a host name"},
      {"a:b", false, "\":\" cannot be part of a host name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteNameProblem(c.name, c.udp), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace zolmer::relay
