/*
 * Pins the shared account rules to literal results, so a changed digest, key layout or normal form
 * fails here even if the rules still agree with one another. Most tests walk a table of inputs
 * whose neighbouring rows sit on both sides of a limit. The random generators are checked by shape
 * and distinctness instead, since their output cannot be predicted. The token policy test carries
 * a normalized network on into Key::AllowsIP, and the password tests hash with base::BcryptHash
 * before asking PasswordMatches. The session timeout test works through the process environment,
 * one value per iteration.
 */
#include "account/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "account/errors.h"
#include "base/bcrypt.h"
#include "support/scoped_env.h"

namespace zolmer::account {
namespace {

using zolmer::testing::ScopedEnv;

// The URL alphabet has '-' and '_' in place of '+' and '/'. '=' is left out on purpose, so a
// padded key fails.
bool IsBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(RawKeyTest, FormatPrefixAndDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto k = NewRawKey();
    ASSERT_TRUE(k.has_value());
    // 32 bytes are 256 bits, which at 6 bits a character need 43 characters; with the 7 of
    // "zolmer_" that makes 50. The check is an ASSERT because substr(7) below throws on a string
    // shorter than 7.
    ASSERT_EQ(k->raw.size(), 50u);
    EXPECT_EQ(k->raw.substr(0, 7), "zolmer_");
    for (char c : k->raw.substr(7)) EXPECT_TRUE(IsBase64URL(c)) << k->raw;
    // The 14 characters are "zolmer_" and the first 7 random ones.
    EXPECT_EQ(k->prefix, k->raw.substr(0, 14));
    EXPECT_EQ(k->hash, HashKey(k->raw));
    // insert reports false in second when the key was already drawn in an earlier round.
    EXPECT_TRUE(seen.insert(k->raw).second);
  }
  // The digest is SHA-256 of the raw text in lower-case hexadecimal.
  EXPECT_EQ(HashKey("zolmer_abc"),
            "8dc25f0768bf3fe7d61e7b9b62075644109c3ed024c286c2fc97e30ce962694b");
}

TEST(RandIDTest, ThirtyTwoLowerHexCharacters) {
  auto a = RandID();
  auto b = RandID();
  // Stops here on failure, because both results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 32u);
  for (char c : *a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
}

// The input spells out the hashed layout of method, path and body. BeginIdempotency tells a replay
// from a conflict by this hash, so another digest for the same bytes would turn a retry into a
// conflict.
TEST(RequestHashTest, GoldenDigest) {
  EXPECT_EQ(RequestHash("POST\n/api/keys\n{\"label\":\"ci\"}"),
            "b4d82ff7c8bc763f711a58ddcd87668c7f629a0ed7e7cea01eed0d7f8eb94544");
}

// The match is exact: nothing is trimmed or lower-cased, so "Agent" and " readonly" fall to
// "publish" like any unknown word.
TEST(NormalizeKeyScopeTest, OnlyExactLegacyScopesSurvive) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"agent", "agent"},   {"readonly", "readonly"}, {"publish", "publish"},  {"Agent", "publish"},
      {"admin", "publish"}, {"", "publish"},          {" readonly", "publish"}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeKeyScope(in), want) << in;
}

TEST(PlanByNameTest, CatalogPlansAndFallback) {
  EXPECT_EQ(FreePlan(), (Plan{"free", 3, 10737418240, false, false}));
  EXPECT_EQ(ProPlan(), (Plan{"pro", 25, 268435456000, true, true}));
  EXPECT_EQ(PlanByName(" PRO "), ProPlan());
  EXPECT_EQ(PlanByName("enterprise"), FreePlan());
  EXPECT_EQ(PlanByName(""), FreePlan());
  // Only the plan name is set, in mixed case: the limit of 25 and the custom domain right below
  // must come from resolving "Pro" in the catalog.
  Account a{.plan_name = "Pro"};
  EXPECT_EQ(a.Plan(), ProPlan());
  EXPECT_EQ(a.Entitlements().Limit("tunnels.active"), 25);
  EXPECT_TRUE(a.Entitlements().Has("tunnels.custom_domains"));
  // Resolved plans are remembered per name: asked again, in turn and past the number of names
  // remembered, each name still gives its own plan.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(PlanByName("plan" + std::to_string(i)), FreePlan());
      // Alternates two spellings of one plan between the unknown names, so a remembered result
      // that leaked to another name would show up.
      EXPECT_EQ(PlanByName(i % 2 ? "pro" : " Pro"), ProPlan());
      EXPECT_EQ(PlanByName("free"), FreePlan());
    }
  }
}

TEST(MonthTest, UTCYearAndMonth) {
  // The last nanosecond of March still belongs to March; the next instant, below, is April.
  EXPECT_EQ(MonthOf(base::Time::Date(2025, 3, 31, 23, 59, 59, 999999999)), "2025-03");
  EXPECT_EQ(MonthOf(base::Time::Date(2025, 4, 1)), "2025-04");
  // The year is padded to four digits, which keeps the text in the "YYYY-MM" form.
  EXPECT_EQ(MonthOf(base::Time::Date(987, 12, 5)), "0987-12");
  EXPECT_EQ(CurrentMonth(), MonthOf(base::Now()));
}

TEST(ValidSlugTest, Table) {
  // The slugs are owning strings because the 30 and 31 character rows are built at run time; views
  // of those temporaries would dangle.
  const std::pair<std::string, bool> cases[] = {{"abc", true},
                                                {"a-b", true},
                                                {"a1-2b", true},
                                                {"ab", false},
                                                {"-ab", false},
                                                {"ab-", false},
                                                {"Abc", false},
                                                {" abc", false},
                                                {"a_b", false},
                                                {std::string(30, 'a'), true},
                                                {std::string(31, 'a'), false},
                                                {"", false}};
  for (const auto& [slug, want] : cases) EXPECT_EQ(ValidSlug(slug), want) << slug;
}

TEST(ValidDomainHostTest, Table) {
  const std::string label63(63, 'a');
  // Labels of 61, 61, 61 and 63 characters with ".com" make exactly 253.
  const std::string long_ok = std::string(61, 'a') + "." + std::string(61, 'b') + "." +
                              std::string(61, 'c') + "." + label63 + ".com";
  // Adds up as 3 * 61 + 63 + 4 for ".com" + 3 dots = 253. The last two rows test the total length
  // only while this holds: the extra "a" makes the first label 62 characters, still allowed, so
  // only the total of 254 can refuse it.
  ASSERT_EQ(long_ok.size(), 253u);
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {" App.Example.COM ", true},
      {"a.b.co", true},
      {"x-1.example.io", true},
      {"localhost", false},
      {"example.c", false},
      {"example.c0m", false},
      {"example.com.", false},
      {".example.com", false},
      {"ex..com", false},
      {"-ex.com", false},
      {"ex-.com", false},
      {"ex_ample.com", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {"example." + std::string(63, 'z'), true},
      {"example." + std::string(64, 'z'), false},
      {long_ok, true},
      {"a" + long_ok, false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(ValidDomainHost(host), want) << host;
}

TEST(NormalizeNameTest, TrimsAndLowerCases) {
  EXPECT_EQ(NormalizeName("  Web\t"), "web");
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the 'A' of "Api" would be read as part of \xa0.
  EXPECT_EQ(NormalizeName("\xc2\xa0"
                          "Api"
                          "\xc2\xa0"),
            "api");  // no-break spaces count as blanks
  EXPECT_EQ(NormalizeName(""), "");
}

TEST(NormalizeTokenPolicyTest, ScopesAndNetworks) {
  auto p = NormalizeTokenPolicy({" API:Read ", "api:read"},
                                {"192.168.1.7", " ", "10.0.0.0/8", "10.0.0.1/8"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scopes, (std::vector<std::string>{"api:read"}));
  EXPECT_EQ(p->networks, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7/32"}));

  p = NormalizeTokenPolicy({"mail:write", "api:read", "tunnels:publish"},
                           {"2001:DB8::1", "10.1.2.3/24"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scopes, (std::vector<std::string>{"api:read", "mail:write", "tunnels:publish"}));
  EXPECT_EQ(p->networks, (std::vector<std::string>{"10.1.2.0/24", "2001:db8::1/128"}));
}

TEST(NormalizeTokenPolicyTest, MappedAddressStaysOneAddress) {
  // Read as "::ffff:10.0.0.1/32", an IPv6 /32 network, the entry would allow every IPv4 client.
  auto p = NormalizeTokenPolicy({"api:read"}, {"::ffff:10.0.0.1"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->networks, (std::vector<std::string>{"10.0.0.1/32"}));
  Key k{.allowed_cidrs = p->networks};
  EXPECT_TRUE(k.AllowsIP("10.0.0.1"));
  EXPECT_FALSE(k.AllowsIP("10.9.9.9"));
}

TEST(NormalizeTokenPolicyTest, Refusals) {
  // One bad entry refuses the whole policy, as "api:*" does beside a valid scope. A /33 exceeds
  // the 32 bits of IPv4, and an address with a zone is no network.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"root"}, {}},
      {{"api:read", "api:*"}, {}},
      {{" "}, {}},
      {{"api:read"}, {"10.0.0.0/33"}},
      {{"api:read"}, {"not-a-network"}},
      {{"api:read"}, {"fe80::1%eth0"}},
  };
  for (const auto& [scopes, networks] : cases) {
    auto p = NormalizeTokenPolicy(scopes, networks);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Is(kInvalidTokenPolicy));
  }
  // An empty network list is fine.
  EXPECT_TRUE(NormalizeTokenPolicy({"api:read"}, {}).has_value());
}

TEST(LegacyScopeForTest, PublishOnlyWithThePublishScope) {
  EXPECT_EQ(LegacyScopeFor({"api:read", "tunnels:publish"}), "publish");
  EXPECT_EQ(LegacyScopeFor({"api:read", "mail:read"}), "readonly");
  // "*" is not expanded as a wildcard; only the literal "tunnels:publish" gives "publish".
  EXPECT_EQ(LegacyScopeFor({"*"}), "readonly");
}

TEST(CleanCIDRsTest, KeepsOrderAndWrittenForm) {
  EXPECT_EQ(CleanCIDRs({" 10.0.0.1 ", "", "bad", "10.1.2.3/24", "2001:db8::1", "10.1.2.3/24",
                        "2001:DB8::2", "fe80::1%eth0"}),
            (std::vector<std::string>{"10.0.0.1/32", "10.1.2.3/24", "2001:db8::1/128",
                                      "10.1.2.3/24", "2001:DB8::2/128"}));
  // A mapped address is one IPv4 address, not an IPv6 /32 network.
  EXPECT_EQ(CleanCIDRs({"::ffff:192.0.2.9"}), (std::vector<std::string>{"192.0.2.9/32"}));
  EXPECT_TRUE(CleanCIDRs({}).empty());
}

// Anything but the exact "admin" ends as "member", so a misspelt or unknown role never gains admin
// rights.
TEST(NormalizeRoleTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {{"admin", "admin"},
                                                                 {"member", "member"},
                                                                 {"owner", "member"},
                                                                 {"Admin", "member"},
                                                                 {"", "member"}};
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeRole(in), want) << in;
}

TEST(PasswordMatchesTest, EmptyHashNeverMatches) {
  // An account without a password must not open with an empty one.
  EXPECT_FALSE(PasswordMatches("", ""));
  EXPECT_FALSE(PasswordMatches("", "anything"));
  // A malformed hash counts as a mismatch, not as an error.
  EXPECT_FALSE(PasswordMatches("not a hash", "anything"));
  auto hash = base::BcryptHash("correct horse battery");
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(PasswordMatches(*hash, "correct horse battery"));
  EXPECT_FALSE(PasswordMatches(*hash, "correct horse"));
}

TEST(PasswordMatchesTest, PasswordsBcryptWouldCutNeverMatch) {
  const std::string p72(72, 'p');
  auto hash = base::BcryptHash(p72);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(PasswordMatches(*hash, p72));
  // bcrypt reads only 72 bytes and C strings end at NUL: neither may pass as the stored password.
  EXPECT_FALSE(PasswordMatches(*hash, p72 + "extra"));
  auto short_hash = base::BcryptHash("abc");
  ASSERT_TRUE(short_hash.has_value());
  // The explicit length of 7 keeps the NUL and "def" in the string. Built from the literal alone
  // it would end at "abc", the stored password, and match.
  EXPECT_FALSE(PasswordMatches(*short_hash, std::string("abc\0def", 7)));
}
TEST(SessionIdleTimeoutTest, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // nullopt stands for an unset variable, distinct from an empty one. The one minute minimum is
  // inclusive: "59s" falls back to 30 minutes while "60s" is taken.
  const std::pair<std::optional<std::string>, base::Duration> cases[] = {
      {std::nullopt, minutes(30)}, {"", minutes(30)},    {"59s", minutes(30)},
      {"0", minutes(30)},          {"-5m", minutes(30)}, {"soon", minutes(30)},
      {"1m", minutes(1)},          {"45m", minutes(45)}, {"1h30m", minutes(90)},
      {"720h", hours(720)},        {"60s", minutes(1)}};
  for (const auto& [value, want] : cases) {
    // Must live until after the call below, since the timeout is read from the environment at
    // every call.
    ScopedEnv env{{"ZOLMER_SESSION_IDLE_TIMEOUT", value}};
    EXPECT_EQ(SessionIdleTimeout(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zolmer::account
