#include "relay/policy.h"

#include <gtest/gtest.h>

namespace zolmer::relay {
namespace {

using namespace std::chrono_literals;

base::IPAddr IP(std::string_view s) { return base::IPAddr::Parse(s).value(); }
base::IPPrefix Net(std::string_view s) { return base::IPPrefix::Parse(s).value(); }

TEST(PolicyTest, NetworkTests) {
  const std::vector<base::IPPrefix> nets = {Net("203.0.113.0/24"), Net("2001:db8::/32"),
                                            Net("::ffff:192.0.2.0/120")};
  struct Case {
    std::string ip;
    bool in;
  };
  const Case cases[] = {
      {"203.0.113.9", true},       {"::ffff:203.0.113.9", true}, {"198.51.100.7", false},
      {"2001:db8::1", true},       {"2001:db9::1", false},       {"192.0.2.77", true},
      {"::ffff:192.0.2.77", true}, {"192.0.3.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IPIn(IP(c.ip), nets), c.in) << c.ip;
  EXPECT_FALSE(IPIn(IP("203.0.113.9"), {}));

  // A link-local peer's address carries the zone of the interface it came in on, which no
  // network names: the zone does not take the address out of its network.
  const std::vector<base::IPPrefix> link_local = {Net("fe80::/10")};
  for (const auto& c :
       std::vector<Case>{{"fe80::1", true}, {"fe80::1%eth0", true}, {"fec0::1%eth0", false}}) {
    EXPECT_EQ(IPIn(IP(c.ip), link_local), c.in) << c.ip;
  }
}

TEST(PolicyTest, ClientAddressTextIsThatOfTheAddress) {
  // The text and the address the checks use must name the same client.
  const std::string peers[] = {
      "127.0.0.1:5000", "[::ffff:10.0.0.1]:5000", "[2001:db8::1]:5000", "[::1]:80", "no-port", ""};
  for (const auto& peer : peers) {
    http::Request r;
    r.remote_addr = peer;
    const auto ip = PolicyClientIP(r);
    EXPECT_EQ(PolicyClientIPText(r), ip ? ip->String() : std::string()) << peer;
  }
  http::Request mapped;
  mapped.remote_addr = "[::ffff:10.0.0.1]:5000";
  EXPECT_EQ(PolicyClientIPText(mapped), "10.0.0.1");
}

TEST(PolicyTest, LocalWindowsCountPerNameAndAddress) {
  RateWindows w;
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(w.Allow("app", "203.0.113.9", 2, t0));
  EXPECT_TRUE(w.Allow("app", "203.0.113.9", 2, t0 + 10s));
  EXPECT_FALSE(w.Allow("app", "203.0.113.9", 2, t0 + 20s));
  // Refused for the rest of the window, however long the client keeps trying.
  EXPECT_FALSE(w.Allow("app", "203.0.113.9", 2, t0 + 59s));
  // Another address and another name have windows of their own.
  EXPECT_TRUE(w.Allow("app", "198.51.100.7", 2, t0 + 20s));
  EXPECT_TRUE(w.Allow("api", "203.0.113.9", 2, t0 + 20s));
  // 60 seconds after the first request a new window starts.
  EXPECT_TRUE(w.Allow("app", "203.0.113.9", 2, t0 + 60s));
  EXPECT_TRUE(w.Allow("app", "203.0.113.9", 2, t0 + 61s));
  EXPECT_FALSE(w.Allow("app", "203.0.113.9", 2, t0 + 62s));
  EXPECT_EQ(w.size(), 3u);
}

TEST(PolicyTest, OldWindowsAreSweptAndTheCountIsBounded) {
  RateWindows w(4);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.Allow("app", "10.0.0." + std::to_string(i), 1, t0));
  EXPECT_EQ(w.size(), 4u);
  // At the bound the oldest window gives way; the others keep counting.
  EXPECT_TRUE(w.Allow("app", "10.0.0.9", 1, t0 + 1s));
  EXPECT_EQ(w.size(), 4u);
  EXPECT_TRUE(w.Allow("app", "10.0.0.0", 1, t0 + 2s));  // evicted: counts afresh
  EXPECT_FALSE(w.Allow("app", "10.0.0.3", 1, t0 + 3s));
  // A window restarted later is newer than the others and outlives them.
  EXPECT_TRUE(w.Allow("app", "10.0.0.3", 1, t0 + 70s));
  // Windows that started more than two minutes ago are dropped as counting goes on.
  EXPECT_TRUE(w.Allow("app", "10.0.0.99", 1, t0 + 125s));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_FALSE(w.Allow("app", "10.0.0.3", 1, t0 + 126s));

  // A spray of addresses stays within the bound.
  RateWindows big(1000);
  for (int i = 0; i < 5000; ++i) big.Allow("app", "2001:db8::" + std::to_string(i), 5, t0);
  EXPECT_EQ(big.size(), 1000u);
}

}  // namespace
}  // namespace zolmer::relay
