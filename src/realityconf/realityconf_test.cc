#include "realityconf/realityconf.h"

#include <gtest/gtest.h>

#include <regex>

namespace zolmer::realityconf {
namespace {

TEST(RealityconfTest, SplitHostPortFallsBackToTheDefaultPort) {
  struct Case {
    const char* in;
    const char* host;
    std::int64_t port;
  };
  const Case cases[] = {{"site.example:8443", "site.example", 8443},
                        {"site.example", "site.example", 443},
                        {"[::1]:7000", "::1", 7000},
                        {"::1", "::1", 443}};
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in, 443);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  auto bad = SplitHostPort("site.example:https", 443);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "strconv.Atoi: parsing \"https\": invalid syntax");
  // A number that is no port would be written into the configuration as it is.
  for (const char* in :
       {"site.example:0", "site.example:65536", "site.example:-443", "[::1]:99999999999"}) {
    EXPECT_FALSE(SplitHostPort(in, 443).has_value()) << in;
  }
  EXPECT_EQ(SplitHostPort("site.example:65536", 443).error().message(), "port 65536 out of range");
  EXPECT_EQ(SplitHostPort("site.example:65535", 443)->port, 65535);
}

TEST(RealityconfTest, UUIDsAreVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    const std::string u = UUIDv4().value();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
  }
  EXPECT_NE(UUIDv4().value(), UUIDv4().value());
}

}  // namespace
}  // namespace zolmer::realityconf
