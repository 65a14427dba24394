/*
 * Pins the rules that records answer about themselves and the exact JSON text they are written as.
 * Keys are tested for scopes, addresses and expiry, route policies for the line between protected
 * and merely configured, and the JSON writers for key order, escaping and empty values. Most cases
 * sit in tables whose failure message names the row, and each test builds its own records, so the
 * order of tests does not matter.
 */
#include "account/records.h"

#include <gtest/gtest.h>

#include "account/rules.h"

namespace zolmer::account {
namespace {

TEST(KeyTest, ExplicitScopesDecideAlone) {
  // The legacy scope "agent" would grant "api:read" by itself; the refusal below shows that it is
  // not consulted once scopes has an entry.
  Key mail{.scope = "agent", .scopes = {"mail:read"}};
  EXPECT_TRUE(mail.HasScope("mail:read"));
  EXPECT_FALSE(mail.HasScope("api:read"));
  EXPECT_FALSE(mail.CanPublish());

  Key star{.scopes = {"*"}};
  for (auto s : kAllScopes) EXPECT_TRUE(star.HasScope(s)) << s;
  // The wildcard also covers names outside kAllScopes, which the legacy "agent" scope does not.
  EXPECT_TRUE(star.HasScope("anything:else"));
}

TEST(KeyTest, LegacyScopes) {
  struct Case {
    std::string scope;
    std::vector<std::string_view> granted;
  };
  const std::vector<std::string_view> all(kAllScopes.begin(), kAllScopes.end());
  // The empty scope and the capitalised "Agent" are there to show the fallback: whatever is not
  // exactly "agent" or "readonly" gets the two publishing scopes.
  const Case cases[] = {
      {"readonly", {"api:read"}},
      {"publish", {"api:read", "tunnels:publish"}},
      {"", {"api:read", "tunnels:publish"}},
      {"Agent", {"api:read", "tunnels:publish"}},
      {"agent", all},
  };
  for (const auto& c : cases) {
    Key k{.scope = c.scope};
    // Asking for every known scope, not just the granted ones, also catches a legacy scope that
    // grants too much.
    for (auto s : kAllScopes) {
      const bool want = std::find(c.granted.begin(), c.granted.end(), s) != c.granted.end();
      EXPECT_EQ(k.HasScope(s), want) << "scope " << c.scope << " asking " << s;
    }
    // "*" has a meaning only inside an explicit list. Asked for as a scope it is an ordinary name,
    // refused even to "agent".
    EXPECT_FALSE(k.HasScope("*")) << c.scope;
    EXPECT_FALSE(k.HasScope("admin")) << c.scope;
  }
  EXPECT_FALSE(Key{.scope = "readonly"}.CanPublish());
  EXPECT_TRUE(Key{.scope = "publish"}.CanPublish());
}

TEST(KeyTest, AllowsIP) {
  Key open{};
  // With no networks listed the text is not even parsed, so junk and the empty string pass.
  EXPECT_TRUE(open.AllowsIP("not an address"));
  EXPECT_TRUE(open.AllowsIP(""));

  // The unreadable entry comes first, so the matches below prove that it is skipped and does not
  // end the search.
  Key k{.allowed_cidrs = {"junk", "10.0.0.0/8", "2001:db8::/32"}};
  const std::pair<std::string_view, bool> cases[] = {
      {"10.2.3.4", true},      {"::ffff:10.2.3.4", true},
      {"11.0.0.1", false},     {"10.2.3.4:80", false},
      {"2001:db8::5", true},   {"2001:db9::5", false},
      {"fe80::1%eth0", false}, {"", false},
      {" 10.2.3.4", false},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(k.AllowsIP(addr), want) << addr;

  // A network written in IPv4-mapped form covers the plain IPv4 addresses too.
  Key mapped{.allowed_cidrs = {"::ffff:192.0.2.0/120"}};
  EXPECT_TRUE(mapped.AllowsIP("192.0.2.77"));
  EXPECT_TRUE(mapped.AllowsIP("::ffff:192.0.2.77"));
  EXPECT_FALSE(mapped.AllowsIP("192.0.3.1"));
}

TEST(KeyTest, ExpiredOnlyStrictlyAfterExpiry) {
  const base::Time t = base::Time::Date(2025, 3, 14, 12);
  EXPECT_FALSE(Key{}.Expired(t));
  EXPECT_FALSE(Key{}.Expired());
  Key k{.expires_at = t};
  // One tick before, at and after the expiry: the key still works at the very instant of
  // expires_at.
  EXPECT_FALSE(k.Expired(t - base::Duration(1)));
  EXPECT_FALSE(k.Expired(t));
  EXPECT_TRUE(k.Expired(t + base::Duration(1)));
  EXPECT_TRUE(k.Expired());  // the system clock is long past 2025-03-14
}

TEST(RoutePolicyTest, ProtectedAndConfigured) {
  struct Case {
    const char* what;
    RoutePolicy p;
    bool protected_, configured;
  };
  // Rows with a lone user name, a lone webhook secret or sign-on without its secret stay
  // unprotected, because the setting that switches the check on is missing. Header rules are the
  // one case where the two answers differ: configured but not protected.
  const Case cases[] = {
      {"empty", {}, false, false},
      {"basic user alone", {.basic_user = "bob"}, false, false},
      {"webhook secret alone", {.webhook_secret = "s"}, false, false},
      {"basic hash", {.basic_hash = "$2b$..."}, true, true},
      {"allow list", {.ip_allow = {"10.0.0.0/8"}}, true, true},
      {"deny list", {.ip_deny = {"10.0.0.0/8"}}, true, true},
      {"rate limit", {.rate_limit_rpm = 1}, true, true},
      {"webhook provider", {.webhook_provider = "github"}, true, true},
      {"sign-on",
       {.oidc = {.provider = "google", .client_id = "c", .client_secret = "s"}},
       true,
       true},
      {"sign-on without secret", {.oidc = {.provider = "google", .client_id = "c"}}, false, false},
      {"request rules", {.req_headers = "set X-A 1"}, false, true},
      {"response rules", {.resp_headers = "del Server"}, false, true},
      {"blank rules", {.req_headers = " \n", .resp_headers = "\t"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Protected(), c.protected_) << c.what;
    EXPECT_EQ(c.p.Configured(), c.configured) << c.what;
  }
}

TEST(OIDCConfigTest, JsonLeavesOutEmptyFields) {
  EXPECT_EQ(OIDCConfigToJson({}), "{}");
  const OIDCConfig full{.provider = "google",
                        .client_id = "id<1>",
                        .client_secret = "s&s",
                        .allowed = {"@example.com", "bob@example.org"}};
  const std::string text = OIDCConfigToJson(full);
  EXPECT_EQ(text, R"({"provider":"google","clientId":"id\u003c1\u003e","clientSecret":"s\u0026s",)"
                  R"("allowed":["@example.com","bob@example.org"]})");
  auto back = OIDCConfigFromJson(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  // A string where a list belongs fails the whole read, and so does valid JSON that is not an
  // object.
  EXPECT_FALSE(OIDCConfigFromJson(R"({"allowed":"x"})").has_value());
  EXPECT_FALSE(OIDCConfigFromJson("[]").has_value());
}

TEST(AuditEventTest, JsonKeysInFieldOrder) {
  // The time has 123456000 nanoseconds and comes out as .123456, without trailing zeros. The empty
  // detail must still appear as a key.
  const AuditEvent e{.id = 7,
                     .account_id = "a1",
                     .at = base::Time::Date(2025, 3, 14, 12, 0, 0, 123456000),
                     .actor = "alice",
                     .action = "key.create",
                     .target = "k1",
                     .ip = "203.0.113.7",
                     .detail = "",
                     .prev_hash = "p",
                     .event_hash = "h"};
  EXPECT_EQ(AuditEventToJson(e),
            R"({"id":7,"accountId":"a1","at":"2025-03-14T12:00:00.123456Z","actor":"alice",)"
            R"("action":"key.create","target":"k1","ip":"203.0.113.7","detail":"",)"
            R"("prevHash":"p","eventHash":"h"})");
}

TEST(PrivacyDeletionRecordTest, JsonKeys) {
  // expires_at is left at the zero time, which is written out as year 1 and not dropped.
  const PrivacyDeletionRecord r{.job_id = "j",
                                .encrypted_account_id = "e",
                                .account_fingerprint = "f",
                                .completed_at = base::Time::Date(2025, 1, 2, 3, 4, 5),
                                .expires_at = {}};
  EXPECT_EQ(PrivacyDeletionRecordToJson(r),
            R"({"jobId":"j","encryptedAccountId":"e","accountFingerprint":"f",)"
            R"("completedAt":"2025-01-02T03:04:05Z","expiresAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace zolmer::account
