/*
 * Runs SplitHostPort and JoinHostPort over tables of addresses, comparing the parts or the full
 * error text.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace zolmer::base {
namespace {

TEST(HostPortTest, Split) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host or an empty port is accepted as long as the colon is there, and a port may be a
  // name. A zone stays part of the host, while the brackets are removed.
  const Case cases[] = {
      {"localhost:5173", "localhost", "5173"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {"db:name", "db", "name"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(HostPortTest, SplitErrors) {
  struct Case {
    const char* in;
    const char* message;
  };
  // "::1" without brackets is refused because its last colon leaves another colon in the host.
  const Case cases[] = {
      {"3000", "address 3000: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "address [::1]::80: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(HostPortTest, Join) {
  // The brackets that Split removes are put back only when the host holds a colon.
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace zolmer::base
