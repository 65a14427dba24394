/*
 * Pins the pipeline's fixed rules with tables of inputs and expected answers, chosen mostly at the
 * edges where a near miss must fall to the other side. The tests call the rule functions directly,
 * without a server or a request. The token tests draw from the real random source, so they check
 * length, validity and distinctness instead of fixed values. The threaded test collects tokens
 * first and compares them after the threads have ended.
 */
#include "control/rules.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace zolmer::control {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Covers exact matches against prefix matches: a path with a slash too many or too few must lose
// its special treatment, and method names in lower case are not safe methods.
TEST(RulesTest, MethodsPathsAndLimits) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_TRUE(IsSafeMethod(m)) << m;
  for (const char* m : {"get", "POST", "PUT", "DELETE", "PATCH", ""}) {
    EXPECT_FALSE(IsSafeMethod(m)) << m;
  }
  for (const char* p :
       {"/admin/break-glass/request", "/admin/break-glass/x", "/admin/suspend", "/admin/unsuspend",
        "/stripe/webhook", "/internal/v1/mail/admit", "/internal/v1/mail/ingest"}) {
    EXPECT_TRUE(IntegrityExempt(p)) << p;
  }
  // The break-glass rule needs the slash after its name, while the other exempt paths must match
  // to the last byte.
  for (const char* p : {"/admin/break-glass", "/admin/suspend/", "/stripe/webhook/x", "/login"}) {
    EXPECT_FALSE(IntegrityExempt(p)) << p;
  }

  EXPECT_TRUE(APIBearerRequest("/api/v1/keys", "Bearer k"));
  EXPECT_FALSE(APIBearerRequest("/api/v1/keys", "bearer k"));
  EXPECT_FALSE(APIBearerRequest("/api/v1/keys", "Bearer"));
  EXPECT_TRUE(APIBearerRequest("/api/v1/keys", "Bearer "));  // 7 bytes: the key check fails later
  EXPECT_FALSE(APIBearerRequest("/api/v2/keys", "Bearer k"));
  EXPECT_FALSE(APIBearerRequest("/api/v1", "Bearer k"));

  struct Timeout {
    const char* path;
    const char* method;
    base::Duration want;
  };
  // "/dl" lacks the closing slash of the download prefix, so it gets the 30 seconds of a safe
  // method. OPTIONS on "/login" gets the same, and POST gets 15.
  for (auto [path, method, want] :
       {Timeout{"/healthz", "GET", seconds(2)}, Timeout{"/assets/x", "GET", minutes(5)},
        Timeout{"/dl/zolmer_linux_amd64", "HEAD", minutes(5)},
        Timeout{"/install.sh", "GET", minutes(5)}, Timeout{"/install.ps1", "GET", minutes(5)},
        Timeout{"/stripe/webhook", "POST", seconds(30)}, Timeout{"/login", "GET", seconds(30)},
        Timeout{"/login", "OPTIONS", seconds(30)}, Timeout{"/login", "POST", seconds(15)},
        Timeout{"/dl", "GET", seconds(30)}}) {
    EXPECT_EQ(TimeoutForPath(path, method), want) << path << " " << method;
  }
  EXPECT_EQ(BodyLimitForPath("/stripe/webhook"), 2097152u);
  EXPECT_EQ(BodyLimitForPath("/internal/v1/mail/ingest"), 10485760u);
  EXPECT_EQ(BodyLimitForPath("/api/requests/abc/replay"), 4194304u);
  // Without the closing slash the path misses the "/api/requests/" row and gets the default, 256
  // << 10 = 262144 bytes.
  EXPECT_EQ(BodyLimitForPath("/api/requests"), 262144u);
  EXPECT_EQ(BodyLimitForPath("/login"), 262144u);
}

TEST(RulesTest, OriginMatching) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* origin;
    bool want;
  };
  // The matching rows differ from the request in letter case or by a path and query. The refused
  // rows include a missing port, another scheme, a host that merely begins with the right name,
  // user information (even with an empty user name), and values without a scheme or with an
  // unclosed IPv6 bracket.
  const Case cases[] = {
      {"https", "console.example.com", "https://console.example.com", true},
      {"https", "console.example.com", "HTTPS://Console.Example.COM", true},
      {"https", "console.example.com", "https://console.example.com/login?x=1", true},
      {"http", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http", "127.0.0.1:8080", "http://127.0.0.1", false},
      {"https", "console.example.com", "http://console.example.com", false},
      {"http", "console.example.com", "https://console.example.com", false},
      {"https", "console.example.com", "https://evil.example", false},
      {"https", "console.example.com", "https://console.example.com.evil.example", false},
      {"https", "console.example.com", "https://user@console.example.com", false},
      {"https", "console.example.com", "https://:pw@console.example.com", false},
      {"https", "console.example.com", "null", false},
      {"https", "console.example.com", "", false},
      {"https", "console.example.com", "console.example.com", false},
      {"https", "console.example.com", "https://[::1", false},
      {"https", "console.example.com", "//console.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesRequestOrigin(c.scheme, c.host, c.origin), c.want) << c.origin;
  }
}

TEST(RulesTest, CSRFTokens) {
  auto a = NewCSRFToken();
  auto b = NewCSRFToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ValidCSRFToken(*a));
  EXPECT_TRUE(SameToken(*a, *a));
  EXPECT_FALSE(SameToken(*a, *b));
  // Unpadded base64 carries 6 bits a character, so 42 characters hold 252 bits, short of the 256
  // that 32 bytes need, while 44 characters decode to 33 bytes. The "+" case has the right length
  // of 43 and fails on the alphabet alone, and the "=" case fails because padding is refused.
  const std::string short_token(42, 'A');
  for (const std::string& bad : {std::string(), short_token, *a + "=", *a + "A",
                                 a->substr(0, 42) + "+", std::string(44, 'A')}) {
    EXPECT_FALSE(ValidCSRFToken(bad)) << bad;
    // Both arguments are the same text, so this fails if SameToken compares without checking
    // validity first.
    EXPECT_FALSE(SameToken(bad, bad)) << bad;
  }
}

// Tokens come from per-thread batches of random bytes: across batch ends and threads, no byte of
// one token may reappear in another, not even as an overlapping slice.
TEST(RulesTest, CSRFTokensNeverShareBytesAcrossBatchesOrThreads) {
  constexpr int kThreads = 4;
  // A batch holds 64 tokens, so 300 tokens use four whole batches and 44 tokens of a fifth, which
  // crosses the batch end four times in each thread.
  constexpr int kEach = 300;  // several batches per thread
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own element of made, which has its full size before the first
    // thread starts, so no lock is needed. A failed token is left out here and shows up as a short
    // list in the size check below.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        auto token = NewCSRFToken();
        if (token) made[t].push_back(std::move(*token));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> windows;
  std::size_t count = 0;
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    for (const std::string& token : list) {
      ASSERT_TRUE(ValidCSRFToken(token)) << token;
      auto bytes = base::Base64Decode(token, base::Base64Alphabet::kURL, false);
      ASSERT_TRUE(bytes && bytes->size() == 32u);
      // Takes the 8-byte windows at offsets 0, 4, ... 24, seven per token and 4 * 300 * 7 = 8400
      // in all. Slices that overlap by 8 bytes or more at a multiple of four bytes would repeat a
      // window. Among 8400 random 64-bit values a chance repeat is negligible, so a failure points
      // at reused bytes.
      for (std::size_t at = 0; at + 8 <= bytes->size(); at += 4) {
        EXPECT_TRUE(windows.insert(bytes->substr(at, 8)).second) << "repeated bytes in " << token;
        ++count;
      }
    }
  }
  EXPECT_EQ(windows.size(), count);
}

TEST(RulesTest, RatePoliciesAndTheirHeaders) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/login", {"login-ip", "login-account"}},
      {"/invite", {"invite-accept"}},
      {"/register", {"register-ip"}},
      {"/team/invite", {"team-invite"}},
      {"/admin/suspend", {"admin"}},
      {"/admin/break-glass/execute", {"admin"}},
      {"/settings/password", {"password"}},
      {"/reauth", {"reauth"}},
      {"/internal/v1/mail/ingest", {"mail-bridge"}},
      {"/keys/new", {"mutation"}},
      {"/login/", {"mutation"}},
  };
  // Compares the names in order, since "/login" has two policies and the lines below index into
  // them.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : RatePoliciesFor(c.path)) got.emplace_back(p.name);
    EXPECT_EQ(got, c.names) << c.path;
  }
  const RatePolicy& reg = RatePoliciesFor("/register")[0];
  EXPECT_EQ(RateLimitPolicyValue(reg), "5;w=3600");
  EXPECT_EQ(RateLimitPolicyValue(RatePoliciesFor("/login")[0]), "20;w=600");
  EXPECT_EQ(RateLimitPolicyValue(RatePoliciesFor("/reauth")[0]), "5;w=900");
  EXPECT_EQ(RatePoliciesFor("/reauth")[0].subject, RateSubject::kActor);
  EXPECT_EQ(RatePoliciesFor("/login")[1].subject, RateSubject::kLoginEmail);

  // 720.001 seconds rounds down to 720, 0.001 rounds to 0 and is raised to 1, and 2.6 rounds up to
  // 3.
  EXPECT_EQ(RetryAfter(seconds(720) + milliseconds(1)), "720");
  EXPECT_EQ(RetryAfter(milliseconds(1)), "1");
  EXPECT_EQ(RetryAfter(milliseconds(2600)), "3");

  const std::string key = RateBucketKey("register-ip", "203.0.113.9");
  EXPECT_TRUE(key.starts_with("register-ip:")) << key;
  // "register-ip:" is 12 characters and a SHA-256 digest in hex is 64.
  EXPECT_EQ(key.size(), 12u + 64u);
  EXPECT_EQ(key.find("203.0.113.9"), std::string::npos);
  // An empty subject is hashed like any other, so the key still carries a full digest after the
  // colon.
  EXPECT_EQ(RateBucketKey("x", ""),
            "x:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zolmer::control
