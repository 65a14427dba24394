#include "relay/placement.h"

#include <gtest/gtest.h>

namespace zolmer::relay {
namespace {

TEST(HeadHostTest, FindsTheHostOfTheFirstRequestOnly) {
  struct Case {
    const char* head;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.localhost:8080\r\nAccept: */*\r\n\r\n", "app.localhost:8080"},
      {"GET / HTTP/1.1\r\nhOsT:\t a.example \t\r\n\r\n", "a.example"},
      {"GET / HTTP/1.1\nHost: bare.example\n\n", "bare.example"},
      // The authority of an absolute-form target holds over the Host line.
      {"GET http://abs.example:81/x?y HTTP/1.1\r\nHost: other\r\n\r\n", "abs.example:81"},
      // The host line of a second, pipelined request is not the first request's.
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nGET / HTTP/1.1\r\nHost: next\r\n\r\n", std::nullopt},
      // A line cut off by the end of the bytes read tells nothing yet.
      {"GET / HTTP/1.1\r\nHost: app.loc", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
      {"", std::nullopt},
      // Two hosts, or an empty one, are for the server to refuse.
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: a\r\nHosted: b\r\n\r\n", std::nullopt},
      // Binary noise is no head.
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeadHost(c.head), c.want) << c.head;
  }
}

}  // namespace
}  // namespace zolmer::relay
