/*
 * Tests how connections are keyed by source, limited per source and capped in number while open.
 * The limiter and the gate take the current time as an argument, so most tests build times from
 * one t0 and run through minutes of windows and sweeps without sleeping. An empty string from
 * Admit means the connection holds a place until Release; any other string is the refusal, which
 * holds none. The last test runs the gate from several threads to check that the cap holds under
 * contention.
 */
#include "mailedge/gate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zolmer::mailedge {
namespace {

using Clock = IPRateLimiter::Clock;
using std::chrono::seconds;

TEST(GateTest, SourceKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7:2525", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:1", "192.0.2.7"},
      {"[2001:db8:1:2::1]:25", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:25", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:25", "2001:db8:1:3::/64"},
      {"[fe80::1%eth0]:25", "fe80::/64"},
      {"pipe", "pipe"},
  };
  // The key is worked out in two steps, as for a real connection: RemoteIP takes off port and
  // brackets, then SourceKey groups the address. IPv4 written as IPv6 falls back to plain IPv4, so
  // one host cannot have two budgets.
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(SourceKey(RemoteIP(address)), key) << address;
  }
  EXPECT_EQ(RemoteIP("[2001:db8::1]:25"), "2001:db8::1");
}

TEST(GateTest, FixedWindowPerSource) {
  IPRateLimiter limiter(2);
  auto t0 = Clock::now();
  EXPECT_TRUE(limiter.Allow("a", t0));
  EXPECT_TRUE(limiter.Allow("a", t0 + seconds(1)));
  EXPECT_FALSE(limiter.Allow("a", t0 + seconds(59)));
  EXPECT_TRUE(limiter.Allow("b", t0 + seconds(59)));
  // The window is fixed from its first connection: 60 s later a new one opens.
  EXPECT_TRUE(limiter.Allow("a", t0 + seconds(60)));
  EXPECT_TRUE(limiter.Allow("a", t0 + seconds(61)));
  EXPECT_FALSE(limiter.Allow("a", t0 + seconds(62)));
}

TEST(GateTest, FullTableRefusesNewSourcesUntilTheSweep) {
  IPRateLimiter limiter(5);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < IPRateLimiter::kMaxEntries; ++i) {
    ASSERT_TRUE(limiter.Allow("10.0." + std::to_string(i), t0));
  }
  EXPECT_FALSE(limiter.Allow("new", t0 + seconds(1)));
  EXPECT_TRUE(limiter.Allow("10.0.1", t0 + seconds(1)));
  // Windows expired but not yet swept keep the table full; the sweep a minute after the last one
  // drops those opened 120 s ago.
  EXPECT_FALSE(limiter.Allow("new", t0 + seconds(59)));
  // This window opened at t0 and is 70 s old, so it starts again at 70 s and outlives the later
  // sweep.
  EXPECT_TRUE(limiter.Allow("10.0.2", t0 + seconds(70)));  // sweeps, nothing old enough yet
  // Only 51 s have passed since the sweep at 70 s, so the table is still full; at 130 s the next
  // one is due.
  EXPECT_FALSE(limiter.Allow("new", t0 + seconds(121)));
  EXPECT_TRUE(limiter.Allow("new", t0 + seconds(130)));
  EXPECT_EQ(limiter.size(), 2u);  // 10.0.2, whose window reopened at 70 s, and "new"
}

TEST(GateTest, OneIPv6SiteCannotFillTheTable) {
  ConnectionGate gate(10, 100000);
  auto t0 = Clock::now();
  // Addresses of one /64 share one entry and one budget.
  for (int i = 0; i < 12000; ++i) {
    std::string line = gate.Admit(fmt::format("[2001:db8:1:2::{:x}]:25", i + 1), t0);
    ASSERT_EQ(line, "") << i;
    // Giving the place back each time keeps the cap of 10 open connections out of the way; the
    // budget of 100000 is not reached either.
    gate.Release();
  }
  EXPECT_EQ(gate.Admit("198.51.100.1:25", t0), "");
}

TEST(GateTest, OpenConnectionsAreCapped) {
  ConnectionGate gate(1, 2);
  auto t0 = Clock::now();
  EXPECT_EQ(gate.Admit("192.0.2.1:1000", t0), "");
  EXPECT_EQ(gate.Admit("192.0.2.1:1001", t0), ConnectionGate::kBusy);
  gate.Release();
  // The busy refusal used the source's budget too.
  EXPECT_EQ(gate.Admit("192.0.2.1:1002", t0), ConnectionGate::kRateLimited);
  // The cap is 1, so this admission also shows that the rate-limited refusal before it took no
  // place.
  EXPECT_EQ(gate.Admit("192.0.2.2:1000", t0), "");
  EXPECT_EQ(gate.open(), 1);
}

TEST(GateTest, ConcurrentAdmissionsNeverExceedTheCap) {
  constexpr int kMax = 3;
  ConnectionGate gate(kMax, 1000000);
  std::atomic<int> inside{0}, most{0}, admitted{0}, busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread uses 200 addresses ten times, far below the budget, so kBusy is the only
        // refusal to expect.
        std::string line = gate.Admit(fmt::format("10.1.{}.{}:25", t, i % 200), Clock::now());
        if (!line.empty()) {
          EXPECT_EQ(line, ConnectionGate::kBusy);
          ++busy;
          continue;
        }
        // Counted up after Admit and down before Release, so inside never exceeds the places held
        // and a peak above kMax would prove a breach.
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this thread's count is stored or a
        // higher one is there.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++admitted;
        --inside;
        gate.Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kMax);
  EXPECT_EQ(admitted.load() + busy.load(), 6 * 2000);
  EXPECT_EQ(gate.open(), 0);
}

}  // namespace
}  // namespace zolmer::mailedge
