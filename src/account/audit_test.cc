/*
 * Pins the audit hash format and the verifier's verdicts. Fixed digests guard the formula itself,
 * because Chain builds its events with AuditEventHash and would agree with any consistent change
 * to it. The verifier tests then damage such chains in one way at a time and compare the exact
 * error text, so rewording a message breaks them too.
 */
#include "account/audit.h"

#include <gtest/gtest.h>

#include <functional>

namespace zolmer::account {
namespace {

constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";

// The id, account id and both hashes hold values that must not influence the result. The
// nanoseconds end in 789, so the golden digests also depend on the cut to microseconds.
AuditEvent Sample() {
  return AuditEvent{.id = 9,
                    .account_id = "ignored by the hash",
                    .at = base::Time::Date(2025, 3, 14, 12, 0, 0, 123456789),
                    .actor = "alice@example.com",
                    .action = "key.create",
                    .target = "key-1",
                    .ip = "203.0.113.7",
                    .detail = "label=ci",
                    .prev_hash = "not read",
                    .event_hash = "not read"};
}

TEST(AuditTimeTextTest, MicrosecondsInUTC) {
  EXPECT_EQ(AuditTimeText(base::Time::Date(2025, 3, 14, 12, 0, 0, 400)),
            "2025-03-14T12:00:00.000000Z");
  // 900 ns would become one microsecond if the time were rounded; the expected zeros show that it
  // is cut.
  EXPECT_EQ(AuditTimeText(base::Time::Date(2025, 3, 14, 12, 0, 0, 900)),
            "2025-03-14T12:00:00.000000Z");
  EXPECT_EQ(AuditTimeText(base::Time::Date(2025, 3, 14, 12, 0, 0, 123456999)),
            "2025-03-14T12:00:00.123456Z");
  // A default Time falls in year 1, which shows the year padded to four digits.
  EXPECT_EQ(AuditTimeText(base::Time()), "0001-01-01T00:00:00.000000Z");
}

TEST(AuditEventHashTest, GoldenVectors) {
  // Digests computed independently from the formula: previous hash bytes, then the seven fields
  // joined by 0x1F.
  std::string prev;
  // 64 characters, the length of a real SHA-256 digest in hexadecimal, decoding to 32 bytes of
  // 0xAB.
  for (int i = 0; i < 32; ++i) prev += "ab";
  EXPECT_EQ(AuditEventHash(kAccount, prev, Sample()),
            "bfbe98fff9fea0ae520d725b53ef2a59105b0147cd095351eb5fa38a97535052");
  // Only the account id and time have text here. The five empty fields still add their separators,
  // so the hashed data ends in five 0x1F bytes.
  EXPECT_EQ(AuditEventHash(kAccount, "", AuditEvent{.at = Sample().at}),
            "af07eec4117207b0af36d6e15f645abaa25ec68ab1b8fbe1da4506714549dc92");
  // The previous hash is read up to its first pair that is not hexadecimal: "ABzz12" is 0xAB.
  EXPECT_EQ(AuditEventHash(kAccount, "ABzz12", Sample()),
            "bcd1aba74079cdd25b49f56687b0ee8a741448c7217076aa2efaa135b089a064");
  // The odd last digit of "abc" is dropped, leaving the single byte 0xAB on both sides.
  EXPECT_EQ(AuditEventHash(kAccount, "ab", Sample()), AuditEventHash(kAccount, "abc", Sample()));
  EXPECT_EQ(AuditEventHash(kAccount, "AB", Sample()), AuditEventHash(kAccount, "ab", Sample()));
}

TEST(AuditEventHashTest, SameMicrosecondSameHash) {
  AuditEvent a = Sample();
  AuditEvent b = Sample();
  a.at = base::Time::Date(2025, 3, 14, 12, 0, 0, 400);
  b.at = base::Time::Date(2025, 3, 14, 12, 0, 0, 900);
  EXPECT_EQ(AuditEventHash(kAccount, "", a), AuditEventHash(kAccount, "", b));
  // 1000 ns is the first value that reaches the next microsecond, so the hash has to change.
  b.at = base::Time::Date(2025, 3, 14, 12, 0, 0, 1000);
  EXPECT_NE(AuditEventHash(kAccount, "", a), AuditEventHash(kAccount, "", b));
}

TEST(AuditFieldTextTest, SeparatorCannotMoveAFieldBoundary) {
  AuditEvent a = Sample();
  AuditEvent b = Sample();
  a.actor = "eve";
  // The hexadecimal escape ends before the y, which is no hexadecimal digit. Both events therefore
  // join to the same bytes: eve, 0x1F, x, 0x1F, y.
  a.action = "x\x1fy";
  b.actor = "eve\x1fx";
  b.action = "y";
  // The raw formula cannot tell these apart; texts cleaned for new events can.
  ASSERT_EQ(AuditEventHash(kAccount, "", a), AuditEventHash(kAccount, "", b));
  a.action = AuditFieldText(a.action);
  b.actor = AuditFieldText(b.actor);
  EXPECT_EQ(a.action, "x y");
  // After cleaning, one event has "eve" and "x y" and the other "eve x" and "y", so the remaining
  // separator stands in different places.
  EXPECT_NE(AuditEventHash(kAccount, "", a), AuditEventHash(kAccount, "", b));
}

// Builds n linked events starting from anchor. Account ids alternate between kAccount and empty,
// so an intact chain also proves that the verifier accepts events without one. prev_hash is filled
// in before hashing, and each new hash becomes the next event's link.
std::vector<AuditEvent> Chain(std::string_view anchor, int n) {
  std::vector<AuditEvent> out;
  std::string prev(anchor);
  for (int i = 0; i < n; ++i) {
    AuditEvent e{.id = i + 1,
                 .account_id = i % 2 == 0 ? std::string(kAccount) : std::string(),
                 .at = base::Time::Date(2025, 3, 14, 12, 0, i),
                 .actor = "op",
                 .action = "thing.do",
                 .target = std::to_string(i),
                 .prev_hash = prev};
    e.event_hash = AuditEventHash(kAccount, prev, e);
    prev = e.event_hash;
    out.push_back(e);
  }
  return out;
}

TEST(VerifyAuditChainFromTest, AcceptsIntactChains) {
  // With no events there is nothing to compare, so the check succeeds.
  EXPECT_TRUE(VerifyAuditChainFrom(kAccount, "", {}).has_value());
  EXPECT_TRUE(VerifyAuditChainFrom(kAccount, "", Chain("", 5)).has_value());
  const std::string anchor(64, 'c');
  EXPECT_TRUE(VerifyAuditChainFrom(kAccount, anchor, Chain(anchor, 5)).has_value());
}

TEST(VerifyAuditChainFromTest, NamesTheFirstBrokenEvent) {
  const std::string anchor(64, 'c');
  struct Case {
    const char* what;
    std::function<void(std::vector<AuditEvent>&)> damage;
    std::string anchor;
    std::string want;
  };
  // Positions in the messages are indexes after the damage: once event 1 is erased, the former
  // event 2 stands at index 1 and still links to the erased one. The moved time changes the last
  // event, where no later link could reveal it, by one microsecond, the smallest step the hash
  // sees.
  const Case cases[] = {
      {"wrong anchor", [](auto&) {}, std::string(64, 'd'), "audit event 0 previous hash mismatch"},
      {"other account", [](auto& c) { c[2].account_id = "someone-else"; }, anchor,
       "audit event 2 belongs to another account"},
      {"edited detail", [](auto& c) { c[3].detail = "changed"; }, anchor,
       "audit event 3 hash mismatch"},
      {"dropped event", [](auto& c) { c.erase(c.begin() + 1); }, anchor,
       "audit event 1 previous hash mismatch"},
      {"swapped events", [](auto& c) { std::swap(c[1], c[2]); }, anchor,
       "audit event 1 previous hash mismatch"},
      {"moved time", [](auto& c) { c[4].at = c[4].at + std::chrono::microseconds(1); }, anchor,
       "audit event 4 hash mismatch"},
  };
  for (const auto& c : cases) {
    // Each case damages its own new chain, always built from the local anchor; only the verifier
    // receives c.anchor, which is how the first case gets its mismatch.
    auto chain = Chain(anchor, 5);
    c.damage(chain);
    auto got = VerifyAuditChainFrom(kAccount, c.anchor, chain);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zolmer::account
