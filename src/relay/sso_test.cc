/*
 * Tests the parts of sign-on that need no network: the address and return-path rules, the provider
 * table, and the signing and sealing done by EdgeSignOn. The key tests build several EdgeSignOn
 * objects, with equal or different secrets, to show that a token or state depends on the key and
 * not on the object that made it.
 */
#include "relay/sso.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"

namespace zolmer::relay {
namespace {

// A secret in the options comes before the environment, so tests using this give the same result
// whatever ZOLMER_SSO_SECRET holds.
SSOOptions WithSecret(std::string secret) {
  SSOOptions o;
  o.secret = std::move(secret);
  return o;
}

TEST(SSOTest, EmailAllowed) {
  struct Case {
    std::string email;
    std::vector<std::string> allowed;
    bool want;
  };
  // Near misses matter most here: a subdomain, a longer domain with the same beginning, a list of
  // blanks only, and a domain entry written without its '@' must all be refused.
  const Case cases[] = {
      {"ann@example.com", {}, true},
      {"  ", {}, false},
      {"", {"@example.com"}, false},
      {"ANN@EXAMPLE.COM", {"@example.com"}, true},
      {"ann@example.com", {" @Example.Com "}, true},
      {"ann@sub.example.com", {"@example.com"}, false},
      {"ann@example.com.evil", {"@example.com"}, false},
      {"ann@example.community", {"@example.com"}, false},
      {"ann@example.com", {"bob@example.com", "ANN@example.com"}, true},
      {"ann@example.com", {"", "  "}, false},
      {"ann@example.com", {"example.com"}, false},
      {"odd@name@example.com", {"@example.com"}, true},
      {"no-at-sign", {"@"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmailAllowed(c.email, c.allowed), c.want) << c.email;
  }
}

TEST(SSOTest, ReturnPathStaysOnTheHost) {
  struct Case {
    std::string ret, want;
  };
  // A double slash is refused only at the start, where it would name a host; "/a//b" comes back
  // unchanged.
  const Case cases[] = {
      {"/", "/"},
      {"/private?x=1&y=2", "/private?x=1&y=2"},
      {"//evil.example/", "/"},
      {"/\\evil.example/", "/"},
      {"https://evil.example/", "/"},
      {"evil.example", "/"},
      {"", "/"},
      {"/\t/evil.example", "/"},
      {"/a\r\nSet-Cookie: x", "/"},
      {"/a//b", "/a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeReturnPath(c.ret), c.want) << c.ret;
}

TEST(SSOTest, ProvidersAreGithubAndGoogle) {
  // Default options already hold the providers' public endpoints, which the GitHub check below
  // relies on.
  EdgeSignOn sso(SSOOptions{});
  auto gh = sso.ProviderFor("GitHub");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->authorize, "https://github.com/login/oauth/authorize");
  EXPECT_EQ(gh->scope, "read:user user:email");
  EXPECT_FALSE(gh->oidc);
  auto google = sso.ProviderFor("google");
  ASSERT_TRUE(google);
  EXPECT_TRUE(google->oidc);
  EXPECT_EQ(google->scope, "openid email");
  EXPECT_FALSE(sso.ProviderFor("gitlab"));
  EXPECT_FALSE(sso.ProviderFor(""));
}

TEST(SSOTest, SessionTokensVerifyOnlyUnderTheirKey) {
  // a and a2 share a key but are separate objects, standing for a relay before and after a restart
  // with the same secret.
  EdgeSignOn a(WithSecret("key-one")), b(WithSecret("key-two")), a2(WithSecret("key-one"));
  const std::string token = a.SignSession({"ann@example.com", "app", 1'700'000'000});
  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The payload is the JSON of the session, keys in their fixed order.
  EXPECT_EQ(base::Base64Decode(token.substr(0, dot), base::Base64Alphabet::kURL, false).value(),
            R"({"e":"ann@example.com","r":"app","x":1700000000})");

  // The expiry lies in the past, yet the token verifies, because VerifySession leaves time to its
  // caller.
  auto s = a2.VerifySession(token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->email, "ann@example.com");
  EXPECT_EQ(s->route, "app");
  EXPECT_EQ(s->exp, 1'700'000'000);
  EXPECT_FALSE(b.VerifySession(token));

  // Another payload under the old MAC, a truncated MAC, junk.
  const std::string forged =
      base::Base64URLRaw(R"({"e":"eve@example.com","r":"app","x":9})") + token.substr(dot);
  // A 32-byte MAC takes 43 base64url characters, so neither two fewer nor one more can decode to
  // the same bytes.
  const std::string bad[] = {forged,
                             token.substr(0, token.size() - 2),
                             token + "A",
                             "",
                             ".",
                             "abc",
                             token.substr(0, dot),
                             token + ".x"};
  for (const auto& t : bad) EXPECT_FALSE(a.VerifySession(t)) << t;
}

TEST(SSOTest, StatesAreSealedUnderTheKey) {
  EdgeSignOn a(WithSecret("key-one")), b(WithSecret("key-two"));
  const SSOLoginState in{"app", "app.example.com", "/x?y=1", "verifier", "nonce", 123};
  auto sealed = a.SealState(in);
  ASSERT_TRUE(sealed);
  // A fresh nonce each time.
  EXPECT_NE(*sealed, a.SealState(in).value());
  auto out = a.OpenState(*sealed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->route, "app");
  EXPECT_EQ(out->host, "app.example.com");
  EXPECT_EQ(out->ret, "/x?y=1");
  EXPECT_EQ(out->verifier, "verifier");
  EXPECT_EQ(out->nonce, "nonce");
  EXPECT_EQ(out->exp, 123);
  EXPECT_FALSE(b.OpenState(*sealed));

  std::string raw = base::Base64Decode(*sealed, base::Base64Alphabet::kURL, false).value();
  // Flips one bit in the middle of the bytes, which falls in the ciphertext, so authentication
  // must fail.
  raw[raw.size() / 2] ^= 1;
  EXPECT_FALSE(a.OpenState(base::Base64URLRaw(raw)));
  // Eleven bytes is one short of the nonce, the case OpenState must turn away before cutting the
  // text.
  EXPECT_FALSE(a.OpenState(base::Base64URLRaw(raw.substr(0, 11))));
  EXPECT_FALSE(a.OpenState(""));
  EXPECT_FALSE(a.OpenState("!!!"));
}

TEST(SSOTest, WithoutAConfiguredKeyARandomOneIsKept) {
  // The variable would take the place of the random key and give both objects the same one, so the
  // test can't run with it set.
  if (std::getenv("ZOLMER_SSO_SECRET") != nullptr) GTEST_SKIP() << "ZOLMER_SSO_SECRET is set";
  EdgeSignOn a(SSOOptions{}), b(SSOOptions{});
  const std::string& key = a.Secret();
  EXPECT_EQ(key.size(), 32u);
  // Comparing addresses shows that the second call returns the stored string and not a new key.
  EXPECT_EQ(&key, &a.Secret());
  EXPECT_EQ(key, a.Secret());
  EXPECT_NE(key, b.Secret());
  // Two relays with random keys don't accept each other's cookies; sharing them takes a configured
  // secret.
  EXPECT_FALSE(b.VerifySession(a.SignSession({"ann@example.com", "app", 1})));
}

}  // namespace
}  // namespace zolmer::relay
