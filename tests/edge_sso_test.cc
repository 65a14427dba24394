// Edge sign-on against a local OAuth / OpenID Connect provider: the relay in this process, a
// real agent and a real local service; the test plays the browser.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "edge_support.h"
#include "relay/edge_crypto.h"
#include "relay/sso.h"
#include "support/openid_provider.h"
#include "support/tunnel.h"

using namespace std::chrono_literals;

namespace zolmer::testing {
namespace {

using LocalProvider = OpenIDProvider;

constexpr char kClientID[] = "client-123";
constexpr char kClientSecret[] = "client-secret-456";
constexpr std::int64_t kFarFuture = 4'102'444'800;  // 2100-01-01

// The relay's provider addresses on the local provider: GitHub's authorization, token and
// e-mail endpoints, and Google's with discovery under the provider's issuer.
relay::SSOOptions ProviderOptions(const OpenIDProvider& idp) {
  relay::SSOOptions o;
  o.github_authorize = idp.URL("/login/oauth/authorize");
  o.github_token = idp.URL("/login/oauth/access_token");
  o.github_emails = idp.URL("/user/emails");
  o.google_authorize = idp.URL("/o/oauth2/v2/auth");
  o.google_token = idp.URL("/token");
  o.google_issuer = idp.issuer();
  o.secret = "edge sign-on key";
  return o;
}

relay::Policy SignOn(const std::string& provider, std::vector<std::string> allowed) {
  relay::Policy p;
  p.oidc = {provider, kClientID, kClientSecret, std::move(allowed)};
  return p;
}

// The relay and provider of one test, with the browser's steps.
class SignOnTest : public ::testing::Test {
 protected:
  SignOnTest() : edge_(Opts(idp_)) {}
  static EdgeRelay::Options Opts(const LocalProvider& idp) {
    EdgeRelay::Options o;
    o.sso = ProviderOptions(idp);
    return o;
  }

  // The first step: a visitor without a cookie is sent to the provider.
  std::string Start(const std::string& target, const std::string& host = "app.localhost",
                    const std::string& cookie = "") {
    const std::string r = edge_.Request("GET", target, "Accept: text/html\r\n" + cookie, "", host);
    EXPECT_EQ(StatusOf(r), 302) << r;
    return HeaderOf(r, "Location");
  }

  // The browser comes back from the provider with the code.
  std::string Callback(const std::string& location, const std::string& host = "app.localhost",
                       const std::string& path = "/__zolmer/sso/callback") {
    idp_.Authorize(location);
    return edge_.Request(
        "GET", path + "?code=" + idp_.last_code() + "&state=" + QueryParam(location, "state"), "",
        "", host);
  }

  // A whole sign-in from target: the cookie header line the browser keeps.
  std::string SignIn(const std::string& target, const std::string& host = "app.localhost") {
    const std::string r = Callback(Start(target, host), host);
    EXPECT_EQ(StatusOf(r), 302) << r;
    const std::string set = HeaderOf(r, "Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }

  std::string Gate(const std::string& cookie, const std::string& host = "app.localhost") {
    return edge_.Request("GET", "/inside", cookie, "", host);
  }

  LocalProvider idp_;
  EdgeService service_;
  EdgeRelay edge_;
};

TEST_F(SignOnTest, GitHubRoundTrip) {
  auto agent = edge_.StartAgent({"app=" + service_.target(), "api=" + service_.target()});
  edge_.policies().Set("app", SignOn("GitHub", {"@example.com"}));
  edge_.policies().Set("api", SignOn("github", {}));

  // No cookie: to the provider, with PKCE and without a nonce; the service is not reached.
  const std::string location = Start("/private?x=1");
  EXPECT_TRUE(location.starts_with(ProviderOptions(idp_).github_authorize + "?client_id="))
      << location;
  EXPECT_EQ(QueryParam(location, "client_id"), kClientID);
  EXPECT_EQ(QueryParam(location, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryParam(location, "code_challenge").size(), 43u);
  EXPECT_EQ(QueryParam(location, "response_type"), "code");
  EXPECT_EQ(QueryParam(location, "scope"), "read:user user:email");
  EXPECT_EQ(QueryParam(location, "redirect_uri"), "https://app.localhost/__zolmer/sso/callback");
  EXPECT_EQ(location.find("nonce="), std::string::npos);
  EXPECT_FALSE(QueryParam(location, "state").empty());
  EXPECT_EQ(service_.count(), 0);
  EXPECT_EQ(edge_.decisions().Take(), std::vector<std::string>{"deny_sso"});

  // Back from the provider: the cookie, and the way back to where the visitor started.
  const std::string cb = Callback(location);
  ASSERT_EQ(StatusOf(cb), 302) << cb;
  EXPECT_EQ(HeaderOf(cb, "Location"), "/private?x=1");
  const std::string set = HeaderOf(cb, "Set-Cookie");
  EXPECT_TRUE(set.starts_with("zolmer_sso=")) << set;
  EXPECT_NE(set.find("; Path=/; Expires="), std::string::npos) << set;
  EXPECT_TRUE(set.ends_with(" GMT; HttpOnly; Secure; SameSite=Lax")) << set;
  EXPECT_EQ(set.find("Domain"), std::string::npos);
  const std::string cookie = "Cookie: other=1; " + set.substr(0, set.find(';')) + "\r\n";

  std::string r = Gate(cookie);
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(service_.count(), 1);
  EXPECT_EQ(edge_.decisions().Take(), std::vector<std::string>{"allow"});

  // The cookie belongs to its route: another route's host sends the visitor to sign in.
  r = Gate(cookie, "api.localhost");
  EXPECT_EQ(StatusOf(r), 302);
  // The address is checked against the route's current list on every request.
  edge_.policies().Set("app", SignOn("github", {"@other.example", "bob@example.com"}));
  r = Gate(cookie);
  EXPECT_EQ(StatusOf(r), 403);
  EXPECT_EQ(BodyOfResponse(r),
            "Signed in as ann@example.com, but this account isn't allowed to access this "
            "service.\n");
  EXPECT_EQ(edge_.decisions().Take(), (std::vector<std::string>{"deny_sso", "deny_sso"}));
  // Twelve hours later the cookie has expired.
  edge_.policies().Set("app", SignOn("github", {}));
  EXPECT_EQ(StatusOf(Gate(cookie)), 200);
  edge_.Advance(12h);
  EXPECT_EQ(StatusOf(Gate(cookie)), 302);
}

TEST_F(SignOnTest, GitHubAddresses) {
  auto agent = edge_.StartAgent({"app=" + service_.target()});
  edge_.policies().Set("app", SignOn("github", {"@example.com"}));

  // A primary address that is not verified gives way to a verified one.
  LocalProvider::Behaviour b;
  b.github_emails = R"([{"email":"ann@unverified.example","primary":true,"verified":false},)"
                    R"({"email":"Ann@Example.com","primary":false,"verified":true}])";
  idp_.Set(b);
  const std::string cookie = SignIn("/");
  EXPECT_EQ(StatusOf(Gate(cookie)), 200);

  // No verified address at all.
  b.github_emails = R"([{"email":"ann@example.com","primary":true,"verified":false}])";
  idp_.Set(b);
  std::string r = Callback(Start("/"));
  EXPECT_EQ(StatusOf(r), 502);
  EXPECT_EQ(BodyOfResponse(r), "sso: could not read your email from the provider\n");
  b.github_emails = "not json";
  idp_.Set(b);
  EXPECT_EQ(StatusOf(Callback(Start("/"))), 502);

  // A verified address the route does not allow.
  b.github_emails = R"([{"email":"eve@evil.example","primary":true,"verified":true}])";
  idp_.Set(b);
  r = Callback(Start("/"));
  EXPECT_EQ(StatusOf(r), 403);
  EXPECT_EQ(BodyOfResponse(r),
            "Signed in as eve@evil.example, but this account isn't allowed to access this "
            "service.\n");
  EXPECT_EQ(HeaderOf(r, "Set-Cookie"), "");
}

TEST_F(SignOnTest, GoogleRoundTripAndIDTokenChecks) {
  auto agent = edge_.StartAgent({"app=" + service_.target()});
  edge_.policies().Set("app", SignOn("google", {"ann@example.com"}));

  const std::string location = Start("/docs");
  EXPECT_TRUE(location.starts_with(ProviderOptions(idp_).google_authorize + "?")) << location;
  EXPECT_EQ(QueryParam(location, "nonce").size(), 43u);
  EXPECT_EQ(QueryParam(location, "scope"), "openid email");
  std::string r = Callback(location);
  ASSERT_EQ(StatusOf(r), 302) << r;
  EXPECT_EQ(HeaderOf(r, "Location"), "/docs");
  const std::string set = HeaderOf(r, "Set-Cookie");
  r = Gate("Cookie: " + set.substr(0, set.find(';')) + "\r\n");
  EXPECT_EQ(StatusOf(r), 200) << r;

  struct Case {
    std::string label;
    LocalProvider::Behaviour b;
  };
  std::vector<Case> cases(7);
  cases[0].label = "nonce of another sign-in";
  cases[0].b.nonce = "someone-elses-nonce";
  cases[1].label = "address not verified";
  cases[1].b.email_verified = false;
  cases[2].label = "token for another client";
  cases[2].b.audience = "another-client";
  cases[3].label = "token signed with an unpublished key";
  cases[3].b.foreign_key = true;
  cases[4].label = "no address";
  cases[4].b.email = "";
  cases[5].label = "unsigned token";
  cases[5].b.unsigned_token = true;
  cases[6].label = "expired token";
  cases[6].b.lifetime = -120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    idp_.Set(c.b);
    r = Callback(Start("/docs"));
    EXPECT_EQ(StatusOf(r), 502) << r;
    EXPECT_EQ(BodyOfResponse(r), "sso: could not read your email from the provider\n");
  }
  // The issuer's description is fetched once and kept.
  EXPECT_EQ(idp_.discovery_requests(), 1);
}

TEST_F(SignOnTest, FailureAnswers) {
  auto agent = edge_.StartAgent({"app=" + service_.target()});
  auto expect = [](const std::string& r, int status, const std::string& text) {
    EXPECT_EQ(StatusOf(r), status) << r;
    EXPECT_EQ(BodyOfResponse(r), text + "\n");
    EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  };

  // A provider the relay does not know.
  edge_.policies().Set("app", SignOn("gitlab", {}));
  expect(Gate(""), 500, "sso misconfigured");
  EXPECT_EQ(edge_.decisions().Take(), std::vector<std::string>{"deny_sso"});

  edge_.policies().Set("app", SignOn("github", {}));
  const std::string invalid = "sso: invalid or expired login state \u2014 try again";
  expect(edge_.Request("GET", "/__zolmer/sso/callback?code=x"), 400, invalid);
  expect(edge_.Request("GET", "/__zolmer/sso/callback?code=x&state=garbage"), 400, invalid);
  {
    // Sealed under another relay's key.
    LocalProvider other;
    EdgeRelay::Options o;
    o.sso = ProviderOptions(other);
    o.sso.secret = "a different key";
    EdgeRelay stranger(o);
    auto state = stranger.relay().sign_on().SealState(
        {"app", "app.localhost", "/", "verifier", "nonce", kFarFuture});
    expect(edge_.Request("GET", "/__zolmer/sso/callback?code=x&state=" + state.value()), 400,
           invalid);
  }
  // Expired: ten minutes and a second after the redirect.
  std::string location = Start("/");
  edge_.Advance(601s);
  expect(Callback(location), 400, invalid);
  edge_.Advance(-601s);

  // The provider sent the user back with an error instead of a code.
  location = Start("/");
  expect(edge_.Request("GET", "/__zolmer/sso/callback?error=access_denied&state=" +
                                  QueryParam(location, "state")),
         400, "sso: no authorization code");

  // The provider refuses the exchange, or answers without an access token.
  LocalProvider::Behaviour b;
  b.token_status = 500;
  idp_.Set(b);
  expect(Callback(Start("/")), 502, "sso: token exchange failed");
  b = {};
  b.access_token = false;
  idp_.Set(b);
  expect(Callback(Start("/")), 502, "sso: token exchange failed");
  idp_.Set({});

  // The route's sign-on was turned off meanwhile.
  location = Start("/");
  edge_.policies().Clear("app");
  expect(Callback(location), 400, "sso: route not protected");
  edge_.policies().Set("app", SignOn("github", {}));

  // The older callback path works the same.
  location = Start("/legacy");
  std::string r = Callback(location, "app.localhost", "/__wobal/sso/callback");
  EXPECT_EQ(StatusOf(r), 302) << r;
  EXPECT_EQ(HeaderOf(r, "Location"), "/legacy");

  // A return path that would leave the host becomes "/".
  for (const std::string ret :
       {"//evil.example/x", "/\\evil.example/x", "https://evil.example/", "/\t/evil.example/"}) {
    SCOPED_TRACE(ret);
    auto state = edge_.relay().sign_on().SealState(
        {"app", "app.localhost", ret, "verifier-x", "nonce-x", kFarFuture});
    location =
        "https://provider/?code_challenge=" + base::Base64URLRaw(relay::Sha256("verifier-x")) +
        "&redirect_uri=https%3A%2F%2Fapp.localhost%2F__zolmer%2Fsso%2Fcallback&state=" +
        state.value();
    r = Callback(location);
    EXPECT_EQ(StatusOf(r), 302) << r;
    EXPECT_EQ(HeaderOf(r, "Location"), "/");
  }
}

TEST(EdgeSignOnTest, TheCallbackNeedsAPolicyProvider) {
  LocalProvider idp;
  EdgeRelay::Options o;
  o.install_policies = false;
  o.sso = ProviderOptions(idp);
  EdgeRelay edge(o);
  auto state = edge.relay().sign_on().SealState(
      {"app", "app.localhost", "/", "verifier", "nonce", kFarFuture});
  const std::string r = edge.Request("GET", "/__zolmer/sso/callback?code=x&state=" + state.value());
  EXPECT_EQ(StatusOf(r), 500) << r;
  EXPECT_EQ(BodyOfResponse(r), "sso: unavailable\n");
}

}  // namespace
}  // namespace zolmer::testing
