/*
 * Checks the settings functions with fixed inputs and exact expected values; nothing here dials a
 * relay or waits. Functions with many boundary values run over tables, and a failing row prints
 * its input. The announcement is compared as one whole text, so a change in its wording, spacing
 * or line order shows up here.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zolmer::agent {
namespace {

using Strings = std::vector<std::string>;

TEST(SessionTest, RelayCandidates) {
  EXPECT_EQ(RelayCandidates("wss://a, wss://b;wss://a"), (Strings{"wss://a", "wss://b"}));
  EXPECT_EQ(RelayCandidates(" a\tb\nc "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(RelayCandidates(""), Strings{});
  EXPECT_EQ(RelayCandidates(" ,;"), Strings{});
}

TEST(SessionTest, MergeKeepsOrderDropsRepeatsAndIsBounded) {
  // " c " is trimmed, the second "a" and the empty piece go, and "B" stays because case counts.
  EXPECT_EQ(MergeRelayCandidates({"a", "b"}, {" c ", "a", "", "B"}), (Strings{"a", "b", "c", "B"}));
  Strings many;
  for (int i = 0; i < 200; ++i) many.push_back("relay-" + std::to_string(i));
  const Strings merged = MergeRelayCandidates({"first"}, many);
  // Of the 201 pieces offered, "first" and relay-0 to relay-62 fit: 64 in all.
  ASSERT_EQ(merged.size(), kMaxCandidates);
  EXPECT_EQ(merged.front(), "first");
}

TEST(SessionTest, ReconnectDelayGrowsToThirtySecondsWithJitter) {
  struct Case {
    std::int64_t attempt;
    double u;
    base::Duration want;
  };
  // With u = 0.5 the factor is 1, so those rows show the bare back-off. Others test the limits: u
  // = -7 is clamped to 0 and gives 0.8 * 8 = 6.4 s, and u = 0.25 gives 0.9 * 30 = 27 s.
  const Case cases[] = {
      {0, 0.5, 1s},        {1, 0.5, 2s},   {2, 0.5, 4s},           {4, 0.5, 16s},  {5, 0.5, 30s},
      {1000000, 0.5, 30s}, {-3, 0.5, 1s},  {0, 0, 800ms},          {0, 1, 1200ms}, {5, 1, 36s},
      {3, -7, 6400ms},     {3, 9, 9600ms}, {INT64_MAX, 0.25, 27s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectDelay(c.attempt, c.u), c.want) << c.attempt << " " << c.u;
  }
}

TEST(SessionTest, RetryAfterIsCappedWhateverTheRelaySends) {
  struct Case {
    std::int64_t ms;
    base::Duration want;
  };
  const Case cases[] = {
      {0, 0s},
      {-1, 0s},
      {INT64_MIN, 0s},
      {1500, 1500ms},
      {3'600'000, 1h},
      {3'600'001, 1h},
      // Past here the number of nanoseconds no longer fits in 64 bits.
      {9'223'372'036'855, 1h},
      {18'446'744'073'710, 1h},
      {INT64_MAX, 1h},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.ms), c.want) << c.ms;
}

TEST(SessionTest, PublicBase) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The IPv6 address occurs with a port and without one, as its brackets come off in a different
  // branch each time.
  const Case cases[] = {
      {"wss://Relay.Example.com/", "relay.example.com"},
      {"relay.example.com:7443", "relay.example.com"},
      {"wss://relay.example.com:8443/path/", "relay.example.com"},
      {"tcp://127.0.0.1:7000", ""},
      {"[::1]:7000", ""},
      {"localhost:7000", ""},
      {"wss://", ""},
      // A path without a port before it is no part of the host either.
      {"wss://relay.example.com/__zolmer/control", "relay.example.com"},
      {"relay.example.com/x/", "relay.example.com"},
      {"wss://relay.example.com?x=1", "relay.example.com"},
      {"wss://[::1]/__zolmer/control", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicBase(c.in), c.want) << c.in;
}

TEST(SessionTest, AnnounceUsesTheRelaysNamesAndPorts) {
  SessionSettings s;
  s.relay = "wss://relay.example.com, wss://backup.example.com";
  // Each route reaches its line another way: API finds a relay name, ssh a port, " web " a name
  // once trimmed, and lost is in neither map, so its own name goes before the relay's host. Only
  // API sets dev, which is enough for the note at the end.
  s.routes = {{"API", "127.0.0.1:8080", false, false, true},
              {"ssh", "127.0.0.1:22", true},
              {" web ", "127.0.0.1:3000"},
              {"lost", "127.0.0.1:9"}};
  proto::RegisterAck ack;
  ack.base = "relay.example.com";
  // The raw escape character must come out as U+FFFD, the bytes ef bf bd below.
  ack.names = {{{"api", "api-acme"}, {"web", "web\x1b[31m"}}};
  ack.ports = {{"ssh", 20022}};
  EXPECT_EQ(AnnounceText(s, ack),
            "\n  your services are live:\n"
            "    https://api-acme.relay.example.com  ->  127.0.0.1:8080\n"
            "    tcp://relay.example.com:20022  ->  127.0.0.1:22\n"
            "    https://web\xef\xbf\xbd[31m.relay.example.com  ->  127.0.0.1:3000\n"
            "    https://lost.relay.example.com  ->  127.0.0.1:9\n"
            "\n  dev mode: requests reach your app as localhost \u2014 Next.js/Vite hot-reload "
            "works, no config needed\n\n");

  // A relay by address has no public host of its own.
  s.relay = "127.0.0.1:7000";
  s.routes = {{"web", "127.0.0.1:3000"}, {"ssh", "127.0.0.1:22", true}};
  proto::RegisterAck bare;
  // With no base the port is not announced as a URL, and the IP relay gives no host, so both lines
  // show just name and target.
  bare.ports = {{"ssh", 20022}};
  EXPECT_EQ(
      AnnounceText(s, bare),
      "\n  your services are live:\n    web  ->  127.0.0.1:3000\n    ssh  ->  127.0.0.1:22\n\n");
}

TEST(SessionTest, TargetsAreKeyedByTheRelaysNormalForm) {
  const Targets t = BuildTargets({{" Web ", "127.0.0.1:1"}, {"api", "a:1"}, {"API", "a:2"}});
  EXPECT_EQ(t, (Targets{{"web", "127.0.0.1:1"}, {"api", "a:2"}}));
}

TEST(SessionTest, RoundedDelay) {
  EXPECT_EQ(RoundedDelay(849ms), "800ms");
  // 850 ms leaves 50 ms over, exactly half a step, which raises 800 to 900 ms.
  EXPECT_EQ(RoundedDelay(850ms), "900ms");
  EXPECT_EQ(RoundedDelay(1234ms), "1.2s");
  EXPECT_EQ(RoundedDelay(120s + 20ms), "2m0s");
}

}  // namespace
}  // namespace zolmer::agent
