/*
 * Checks the temporary mail records without a repository or service. The cases concentrate on
 * edges: the exact expiry instant, empty creator fields, JSON keys that come and go, and names at
 * the length limits. JSON is compared as encoded text, so key order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {
namespace {

// A fixed instant keeps the timestamps in the expected JSON constant.
const base::Time kT = base::Time::Date(2026, 5, 1, 12);

TEST(Mailbox, ActiveAndOwnedBy) {
  Mailbox m;
  m.status = std::string(kStatusActive);
  m.expires_at = kT;
  EXPECT_TRUE(m.Active(kT - std::chrono::nanoseconds(1)));
  // One nanosecond before expiry is active; expiry itself is not.
  EXPECT_FALSE(m.Active(kT));
  for (auto s : {kStatusExpired, kStatusDeleted}) {
    // The time is an hour before expiry here, so the status alone makes the mailbox inactive.
    m.status = std::string(s);
    EXPECT_FALSE(m.Active(kT - std::chrono::hours(1))) << s;
  }
  Principal nobody;
  EXPECT_FALSE(Mailbox{}.OwnedBy(nobody)) << "empty creator fields match nothing";
  m.creator_identity_id = "idn_1";
  EXPECT_TRUE(m.OwnedBy(Principal{.identity_id = "idn_1"}));
  EXPECT_FALSE(m.OwnedBy(Principal{.identity_id = "idn_2"}));
  Mailbox api;
  api.creator_service_account_id = "sa_1";
  EXPECT_TRUE(api.OwnedBy(Principal{.service_account_id = "sa_1"}));
  // The same text in the other kind of ID must not count as ownership.
  EXPECT_FALSE(api.OwnedBy(Principal{.identity_id = "sa_1"}));
}

TEST(Mailbox, Json) {
  // The fields are filled by position, so reordering them in the struct changes what this test
  // builds. The empty third value and the {} near the end are the identity creator and deletion
  // time, whose keys must be missing from the JSON.
  Mailbox m{"mbx_1",
            "acct",
            "",
            "sa_1",
            "box-a",
            "mail.example.com",
            "box-a@mail.example.com",
            "private",
            "active",
            kT,
            kT + std::chrono::hours(1),
            {},
            true};
  EXPECT_EQ(base::JsonEncode(m.ToJson()),
            "{\"id\":\"mbx_1\",\"accountId\":\"acct\",\"creatorServiceAccountId\":\"sa_1\","
            "\"localPart\":\"box-a\",\"domain\":\"mail.example.com\","
            "\"address\":\"box-a@mail.example.com\",\"visibility\":\"private\","
            "\"status\":\"active\",\"createdAt\":\"2026-05-01T12:00:00Z\","
            "\"expiresAt\":\"2026-05-01T13:00:00Z\",\"deliverable\":true}");
  m.creator_identity_id = "idn_1";
  m.creator_service_account_id.clear();
  // 1500 nanoseconds is 0.0000015 seconds, which shows that the fraction is kept without trailing
  // zeros.
  m.deleted_at = kT + std::chrono::nanoseconds(1500);
  const std::string j = base::JsonEncode(m.ToJson());
  EXPECT_NE(j.find("\"accountId\":\"acct\",\"creatorIdentityId\":\"idn_1\",\"localPart\""),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"deletedAt\":\"2026-05-01T12:00:00.0000015Z\",\"deliverable\""),
            std::string::npos)
      << j;
}

TEST(AuditMetadata, EnrichKeepsActorAndAlwaysTakesIP) {
  const auto ctx = WithAuditMetadata(base::Context::Background(), "alice@example.com", "192.0.2.1");
  // Starts with an empty actor and a different IP, so both the filling and the overwriting are
  // visible.
  AuditEvent e{.actor = "", .ip = "198.51.100.9", .action = "mailbox.create"};
  auto got = EnrichAuditEvent(ctx, e);
  EXPECT_EQ(got.actor, "alice@example.com");
  EXPECT_EQ(got.ip, "192.0.2.1");
  EXPECT_EQ(got.action, "mailbox.create");
  e.actor = "bob@example.com";
  EXPECT_EQ(EnrichAuditEvent(ctx, e).actor, "bob@example.com");
  auto plain = EnrichAuditEvent(CallContext(base::Context::Background()), e);
  EXPECT_EQ(plain.ip, "") << "a context without metadata clears the IP";
}

TEST(OutcomeLabel, WrappedErrorsAndOthers) {
  EXPECT_EQ(OutcomeLabel(std::nullopt), "success");
  // A wrapped error must get the same label as the constant inside it.
  EXPECT_EQ(OutcomeLabel(base::Error::Wrap("x: y", kMalformedMessage)), "malformed");
  EXPECT_EQ(OutcomeLabel(kAddressReserved), "address_taken");
  EXPECT_EQ(OutcomeLabel(kLocalPartReserved), "invalid");
  EXPECT_EQ(OutcomeLabel(kMailStorageQuota), "storage");
  EXPECT_EQ(OutcomeLabel(base::Error::New("temporary mail: not found")), "error")
      << "the same text is not the same value";
}

TEST(Patterns, LocalPartAndDomain) {
  // The 63-character name is the longest accepted: one leading, 61 middle and one trailing
  // character.
  for (const std::string& s :
       std::vector<std::string>{"abc", "a-b", "box-1234", std::string(63, 'a')}) {
    EXPECT_TRUE(ValidLocalPart(s)) << s;
  }
  // Covers both length limits, with 2 and 64 characters, as well as edge hyphens, uppercase and
  // characters outside the allowed set.
  for (const std::string& s : std::vector<std::string>{"ab", "-ab", "ab-", "a.b", "a_b", "a+b",
                                                       "ABC", "", std::string(64, 'a')}) {
    EXPECT_FALSE(ValidLocalPart(s)) << s;
  }
  for (auto s : {"mail.example.com", "a.io", "x-1.example.co"}) EXPECT_TRUE(ValidDomain(s)) << s;
  // Covers a single label, a one-letter last label, an edge hyphen, an empty label, uppercase, a
  // stray '@' and a trailing dot.
  for (auto s : {"localhost", "example.c", "-a.example.com", "a..example.com", "Mail.example.com",
                 "a@b.example.com", "example.com."}) {
    EXPECT_FALSE(ValidDomain(s)) << s;
  }
}

}  // namespace
}  // namespace zolmer::product::tempmail
