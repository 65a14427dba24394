#include "control/mail_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"

namespace zolmer::control {
namespace {

http::Request WithHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  for (const auto& [name, value] : headers) r.header.Add(name, value);
  return r;
}

TEST(MailBridgeTest, BearerTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"}, {"Bearer    abc  ", "abc"},
      {"bearer abc", ""},    {"BEARER abc", ""},
      {"Bearer", ""},        {"Bearer ", ""},
      {"Basic abc", ""},     {"Bearerabc", ""},
  };
  for (const auto& [value, token] : cases) {
    EXPECT_EQ(BearerToken(WithHeaders({{"Authorization", value}})), token) << value;
  }
  EXPECT_EQ(BearerToken(WithHeaders({})), "");
}

TEST(MailBridgeTest, HeaderPrefixes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"X-Zolmer-Envelope-To", " a@m.test "}}, "a@m.test"},
      {{{"X-Wobal-Envelope-To", "old@m.test"}}, "old@m.test"},
      {{{"X-Zolmer-Envelope-To", "new@m.test"}, {"X-Wobal-Envelope-To", "old@m.test"}},
       "new@m.test"},
      {{{"X-Zolmer-Envelope-To", "  "}, {"X-Wobal-Envelope-To", "old@m.test"}}, "old@m.test"},
      {{}, ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(MailHeader(WithHeaders(tc.headers), "Envelope-To"), tc.want);
}

TEST(MailBridgeTest, SameSecret) {
  const std::string key(40, 'k');
  EXPECT_TRUE(SameSecret(key, key));
  std::string near = key;
  near[17] = 'x';
  EXPECT_FALSE(SameSecret(near, key));
  EXPECT_FALSE(SameSecret(key.substr(1), key));
  EXPECT_FALSE(SameSecret("", key));
}

TEST(MailBridgeTest, ShortTokenIsLoggedAtStart) {
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  CheckMailIngestToken("");
  CheckMailIngestToken(std::string(32, 'k'));
  EXPECT_TRUE(lines.empty());
  CheckMailIngestToken(std::string(31, 'k'));
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("temporary mail: ZOLMER_MAIL_INGEST_TOKEN is shorter than 32 "
                          "characters; the mail bridge is off"),
            std::string::npos);
}

}  // namespace
}  // namespace zolmer::control
