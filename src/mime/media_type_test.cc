/*
 * Feeds ParseMediaType values it must accept and values it must refuse, then reads the accepted
 * results back through Param. Both limits are crossed by a single entry, and the piece limit is
 * also met exactly.
 */
#include "mime/media_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolmer::mime {
namespace {

TEST(ParseMediaType, Accepted) {
  auto t = ParseMediaType("Multipart/Mixed; Boundary=\"a b\\\"c\"; charset=UTF-8;");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->type, "multipart/mixed");
  EXPECT_EQ(t->Param("boundary"), "a b\"c");
  EXPECT_EQ(t->Param("charset"), "UTF-8");
  EXPECT_EQ(t->Param("absent"), "");

  // The quoted first piece "long" and the percent-encoded second piece "%20name" join in order to
  // "long name", while x names its character set and decodes to the three UTF-8 bytes of one
  // character.
  auto d =
      ParseMediaType("attachment; filename*0=\"long\"; filename*1*=%20name; x*=utf-8''%E2%82%AC");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->type, "attachment");
  EXPECT_EQ(d->Param("filename"), "long name");
  EXPECT_EQ(d->Param("x"), "\xE2\x82\xAC");
}

TEST(ParseMediaType, Refused) {
  std::string many = "text/plain";
  // Counting from 0 through 64 makes 65 parameters, one more than kMaxMediaParams allows.
  for (int i = 0; i <= 64; ++i) many += "; p" + std::to_string(i) + "=v";
  std::string pieces = "text/plain";
  for (int i = 0; i <= 64; ++i) pieces += "; t*" + std::to_string(i) + "=v";
  for (std::string in : std::vector<std::string>{
           "", "/plain", "text/", "text/plain extra", "text/plain; =x", "text/plain; a",
           "text/plain; a=\"unclosed", "text/plain; a=1; A=2", many, pieces}) {
    EXPECT_FALSE(ParseMediaType(in).has_value()) << in;
  }
  // Exactly at the limits is fine.
  std::string at = "text/plain";
  for (int i = 0; i < 64; ++i) at += "; t*" + std::to_string(i) + "=v";
  auto t = ParseMediaType(at);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Param("t"), std::string(64, 'v'));
}

}  // namespace
}  // namespace zolmer::mime
