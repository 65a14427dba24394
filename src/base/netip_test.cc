/*
 * Checks address and prefix parsing, printing, masking, containment and the address classes
 * through tables of literal texts. Refused inputs matter as much as accepted ones, because the
 * parser adds rules of its own on top of the system's.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace zolmer::base {
namespace {

TEST(NetipTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // The accepted IPv4 rows cover one-, two- and three-digit fields and zeros inside a number,
  // which the hand-written formatter must keep. The first IPv6 row shows that output is lower case
  // with the zero run shortened.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.9.10.99", "0.9.10.99"},
      {"100.200.255.101", "100.200.255.101"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::", "::"},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},
      {"fe80::1%", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.out);
  }
  // A NUL does not end the text: what follows it is part of the address, and refused.
  using namespace std::string_literals;
  // The s suffix builds each string with its full length; a plain literal turned into a
  // std::string would stop at the NUL and leave a valid address.
  for (const std::string& bad : {"10.0.0.1\0"s, "10.0.0.1\0.9"s, "::1\0x"s, "fe80::1%eth0\0x"s}) {
    EXPECT_FALSE(IPAddr::Parse(bad).has_value()) << Quote(bad);
    EXPECT_FALSE(IPPrefix::Parse(bad + "/8").has_value()) << Quote(bad);
  }
  EXPECT_EQ(IPAddr::Parse("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(NetipTest, PrefixesMaskAndContain) {
  auto p = IPPrefix::Parse("10.1.2.3/8").value().Masked();
  EXPECT_EQ(p.String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(IPAddr::Parse("10.255.0.1").value()));
  EXPECT_FALSE(p.Contains(IPAddr::Parse("11.0.0.1").value()));
  EXPECT_FALSE(p.Contains(IPAddr::Parse("::ffff:10.0.0.1").value()));  // callers unmap first
  auto v6 = IPPrefix::Parse("fd00::/8").value();
  EXPECT_TRUE(v6.Contains(IPAddr::Parse("fd12::1").value()));
  EXPECT_FALSE(v6.Contains(IPAddr::Parse("fd12::1%eth0").value()));  // zones never match
  EXPECT_TRUE(IPPrefix::Single(IPAddr::Parse("192.168.1.7").value())
                  .Contains(IPAddr::Parse("192.168.1.7").value()));
  // In order: a length above 32, no slash, an empty length, a leading zero, a bad address, and a
  // zone, which is refused although the address alone would parse.
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/08", "x/8", "fe80::1%eth0/64"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(IPPrefix::Parse("10.0.0.0/33").error().message(),
            "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range");
}

TEST(NetipTest, Classes) {
  struct Case {
    const char* in;
    bool loopback, priv, link, multicast;
  };
  const Case cases[] = {
      {"127.0.0.2", true, false, false, false},  {"::1", true, false, false, false},
      {"172.16.0.1", false, true, false, false}, {"172.32.0.1", false, false, false, false},
      {"fd00::1", false, true, false, false},    {"169.254.1.1", false, false, true, false},
      {"fe80::1", false, false, true, false},    {"239.1.1.1", false, false, false, true},
      {"ff02::1", false, false, false, true},    {"8.8.8.8", false, false, false, false},
  };
  for (const auto& c : cases) {
    const IPAddr a = IPAddr::Parse(c.in).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsLinkLocal(), c.link) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
  }
}

}  // namespace
}  // namespace zolmer::base
