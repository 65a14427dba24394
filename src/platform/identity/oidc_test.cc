/*
 * Runs the OIDC sign-in flow against a local HTTP provider and checks the rules for
 * configurations, domains and hosts on their own. Begin reads the provider's discovery document,
 * stores a ceremony and returns the authorization URL. The tests take state and nonce from that
 * URL, have the provider hold an answer for a code, then pass state and code to Finish, which
 * spends the ceremony, exchanges the code and checks the ID token. The answer must be issued
 * before Finish, since an unknown code gets a 400. Repository, service and token claims share one
 * fake clock, so expiry is reached by advancing it.
 */
#include "platform/identity/oidc.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/url.h"
#include "dns/resolver.h"
#include "dns/testing/stub_server.h"
#include "platform/identity/secrets.h"
#include "platform/identity/testing/memory_repositories.h"
#include "platform/jwt/jwt.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::platform::identity {
namespace {

using outbound::testing::HttpPeer;
using outbound::testing::PeerRequest;
using outbound::testing::PeerResponse;

TEST(OIDCConfigTest, Validate) {
  auto config = [](std::string issuer) {
    return OrganizationOIDCConfig{.account_id = "a",
                                  .issuer = std::move(issuer),
                                  .client_id = "c",
                                  .client_secret = "s",
                                  .allowed_domains = {"example.com"},
                                  .enabled = true};
  };
  // Any https host will do, but plain http is accepted for loopback hosts only.
  // "localhost.example.com" shows that the whole host is compared and not its beginning. Outer
  // blanks and a trailing slash are tolerated; a query or a fragment is not.
  const std::pair<const char*, bool> issuers[] = {
      {"https://login.example.com", true},
      {"  https://login.example.com/tenant/  ", true},
      {"https://login.example.com:8443", true},
      {"http://localhost", true},
      {"http://LocalHost:8080", true},
      {"http://127.0.0.1:9000", true},
      {"http://127.8.9.10", true},
      {"http://[::1]:9000", true},
      {"http://login.example.com", false},
      {"http://10.0.0.1", false},
      {"http://localhost.example.com", false},
      {"https://login.example.com?tenant=1", false},
      {"https://login.example.com/#x", false},
      {"https://", false},
      {"ftp://login.example.com", false},
      {"login.example.com", false},
      {"https://login example.com", false},
      {"", false},
  };
  for (const auto& [issuer, ok] : issuers) {
    auto got = config(issuer).Validate();
    EXPECT_EQ(got.has_value(), ok) << issuer;
    if (!got) {
      EXPECT_TRUE(got.error().Is(kInvalidOIDCConfig));
    }
  }
  auto blank_id = config("https://x.example");
  // A value made of blanks alone counts as missing, for the client id and the secret alike.
  blank_id.client_id = " \t";
  EXPECT_FALSE(blank_id.Validate());
  auto blank_secret = config("https://x.example");
  blank_secret.client_secret = " ";
  EXPECT_FALSE(blank_secret.Validate());
  auto no_domains = config("https://x.example");
  // Every entry is unusable: no dot, a slash, a colon, a blank, a second "@", or nothing at all.
  // With no usable domain left, the configuration is refused.
  no_domains.allowed_domains = {"nodot", "a/b.com", "a:b.com", "a b.com", "a@b@c.com", ""};
  EXPECT_FALSE(no_domains.Validate());
}

TEST(OIDCConfigTest, DomainsAndLoopbackHosts) {
  // Entries are trimmed, lowercased and stripped of one leading "@", then unusable ones and
  // duplicates are dropped in order of first appearance. The first three all become "example.com"
  // and count once, while "@@x.com" still holds an "@" after the strip and is dropped. Fourteen
  // entries give three.
  EXPECT_EQ(NormalizeDomains({" Example.COM ", "@example.com", "example.com", "@@x.com",
                              "sub.example.com", "nodot", "a b.com", "a\tb.com", "a/b.com",
                              "a:b.com", "", "  ", "x@y.com", "Other.org"}),
            (std::vector<std::string>{"example.com", "sub.example.com", "other.org"}));
  // The list is given as an administrator might type it, so DomainAllowed has to normalise both
  // sides before comparing for equality.
  const std::vector<std::string> allowed = {"@Example.com", "other.org"};
  EXPECT_TRUE(DomainAllowed("example.com", allowed));
  EXPECT_TRUE(DomainAllowed(" EXAMPLE.com ", allowed));
  EXPECT_FALSE(DomainAllowed("sub.example.com", allowed)) << "subdomains are not the domain";
  EXPECT_FALSE(DomainAllowed("example.com.evil.net", allowed));
  EXPECT_FALSE(DomainAllowed("", allowed));

  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.", "my-localhost", "10.0.0.1", "::2", "0.0.0.0", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  EXPECT_EQ(NormalizeIssuer("  https://a.example/x/// "), "https://a.example/x");
}

// A local OpenID Connect provider: discovery, keys and token endpoint.
class Provider {
 public:
  Provider()
      : rsa_(*jwt::SigningKey::Generate("RS256")),
        ec_(*jwt::SigningKey::Generate("ES256")),
        peer_([this](const PeerRequest& r) { return Answer(r); }) {
    // The port is known only once peer_ exists, so the issuer is set here and not in the
    // initialiser list. The lock is taken because Answer, already handed to the peer, reads the
    // same fields.
    std::lock_guard lock(mu_);
    issuer_ = "http://127.0.0.1:" + std::to_string(peer_.port());
    doc_issuer_ = issuer_;
  }

  // What discovery and tokens name as the issuer.
  void SetDocIssuer(std::string issuer) {
    std::lock_guard lock(mu_);
    doc_issuer_ = std::move(issuer);
  }
  std::string doc_issuer() {
    std::lock_guard lock(mu_);
    return doc_issuer_;
  }

  // Needs no lock: issuer_ is written only in the constructor, unlike doc_issuer_.
  const std::string& issuer() const { return issuer_; }
  const jwt::SigningKey& rsa() const { return rsa_; }
  const jwt::SigningKey& ec() const { return ec_; }
  HttpPeer& peer() { return peer_; }

  // What the provider answers at the token endpoint for a code.
  void Issue(const std::string& code, PeerResponse answer) {
    // A second answer for the same code replaces the first, and answering does not remove it. A
    // refused replay in a test therefore comes from the spent state and not from the provider.
    std::lock_guard lock(mu_);
    tokens_[code] = std::move(answer);
  }
  // The edit runs inside Answer with mu_ held, so it must not call a method of this class that
  // locks, or it would deadlock. It applies to every later discovery request until it is replaced.
  void SetDiscovery(std::function<void(base::OrderedJson&)> edit) {
    std::lock_guard lock(mu_);
    edit_discovery_ = std::move(edit);
  }
  std::vector<PeerRequest> TokenRequests() {
    std::vector<PeerRequest> out;
    for (auto& r : peer_.Requests()) {
      if (r.target == "/token") out.push_back(r);
    }
    return out;
  }

 private:
  PeerResponse Answer(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/.well-known/openid-configuration") {
      // Only the issuer field follows doc_issuer_. The endpoints use the real address and stay
      // reachable when the provider names itself differently. The authorization endpoint already
      // carries a query, so the service has to append its parameters with "&".
      base::OrderedJson doc = {{"issuer", doc_issuer_},
                               {"authorization_endpoint", issuer_ + "/authorize?prompt=login"},
                               {"token_endpoint", issuer_ + "/token"},
                               {"jwks_uri", issuer_ + "/keys"},
                               {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
      // Runs after the defaults are set, so an edit can override any of them.
      if (edit_discovery_) edit_discovery_(doc);
      return PeerResponse{.headers = {{"Content-Type", "application/json"}},
                          .body = base::JsonEncode(doc)};
    }
    // Tokens must be signed under these two key ids for the service to find the matching public
    // key.
    if (r.target == "/keys") {
      return PeerResponse{.body =
                              jwt::KeySetJSON({rsa_.PublicJWK("rsa-1"), ec_.PublicJWK("ec-1")})};
    }
    if (r.target == "/token" && r.method == "POST") {
      std::string code;
      for (auto part : base::Split(r.body, "&")) {
        // The "=" in the prefix keeps "code_verifier=" from matching. The value is taken without
        // decoding, so test codes must hold only characters that form encoding leaves alone.
        if (part.starts_with("code=")) code = std::string(part.substr(5));
      }
      auto it = tokens_.find(code);
      if (it == tokens_.end())
        return PeerResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
      return it->second;
    }
    return PeerResponse{.status = 404};
  }

  jwt::SigningKey rsa_;
  jwt::SigningKey ec_;
  std::mutex mu_;
  std::map<std::string, PeerResponse> tokens_;
  std::function<void(base::OrderedJson&)> edit_discovery_;
  std::string issuer_;
  std::string doc_issuer_;
  // Declared last, so it is built after the fields that Answer uses and destroyed before them.
  HttpPeer peer_;
};

std::map<std::string, std::string> Query(const std::string& url) {
  auto u = base::ParseURL(url);
  std::map<std::string, std::string> out;
  for (auto part : base::Split(u->raw_query, "&")) {
    const auto eq = part.find('=');
    std::string value(part.substr(eq + 1));
    // The values used here escape only ":" "/" and blanks.
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') {
        plain += ' ';
      } else if (value[i] == '%') {
        // For "%3A" the two hex digits give 58, a colon. Adding 2 to i, with the loop's own step,
        // moves past all three characters.
        plain += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        plain += value[i];
      }
    }
    out[std::string(part.substr(0, eq))] = plain;
  }
  return out;
}

class OIDCServiceTest : public ::testing::Test {
 protected:
  OIDCServiceTest()
      : clock_(base::Time::Unix(1'900'000'000)),
        repo_(std::make_shared<testing::MemoryOIDCRepository>(clock_.AsClock())),
        ws_(repo_->NewWorkspace()) {
    // The configuration is saved as well as kept, because Finish reads it from the repository and
    // not from what Begin was given. The secret holds a colon, a blank and a plus, the characters
    // that go wrong if its encoding is skipped.
    config_ = OrganizationOIDCConfig{.account_id = ws_,
                                     .issuer = provider_.issuer(),
                                     .client_id = "zolmer-console",
                                     .client_secret = "s3cret: with+symbols",
                                     .allowed_domains = {"Example.com"},
                                     .enabled = true};
    EXPECT_TRUE(repo_->SaveOrganizationOIDC(config_).has_value());
    service_ = OIDCService{.repository = repo_, .now = clock_.AsClock()};
  }

  // A set of claims that passes every check once the nonce is added, which exists only after
  // Begin. The e-mail has blanks and capitals so that a success also shows it being normalised.
  // The token expires 300 seconds after the clock's time, and the issuer is read at the call, so
  // SetDocIssuer has to come first.
  base::OrderedJson Claims() {
    return {
        {"iss", provider_.doc_issuer()},   {"aud", "zolmer-console"}, {"sub", "person-42"},
        {"email", " Ada@Example.COM "},    {"email_verified", true},  {"iat", clock_.Now().Unix()},
        {"exp", clock_.Now().Unix() + 300}};
  }

  struct Started {
    std::string url, state, nonce;
  };
  // Passes config_ as it stands, so a test can change it beforehand. On failure it records the
  // error and returns empty strings, leaving the caller to run on.
  Started Begin() {
    auto url = service_.Begin(base::Context::Background(), kRedirect, config_);
    EXPECT_TRUE(url.has_value()) << url.error().message();
    if (!url) return {};
    auto q = Query(*url);
    return {*url, q["state"], q["nonce"]};
  }

  // A sign-in whose provider answers the code with an ID token built from the claims (the
  // ceremony's nonce added unless the claims carry one) and signed by key.
  base::Result<OIDCIdentity> SignIn(base::OrderedJson claims, const jwt::SigningKey* key = nullptr,
                                    const char* kid = "rsa-1") {
    // Each call starts its own ceremony and derives the code from its state, so repeated sign-ins
    // in one test do not pick up each other's answers.
    Started s = Begin();
    if (!claims.contains("nonce")) claims["nonce"] = s.nonce;
    // A null claim means the claim is left out, which lets a table entry such as {"sub", nullptr}
    // stand for a token without a subject. erase returns the following element, so the loop
    // advances only when it keeps one.
    for (auto it = claims.begin(); it != claims.end();) {
      it = it->is_null() ? claims.erase(it) : std::next(it);
    }
    const jwt::SigningKey& signer = key != nullptr ? *key : provider_.rsa();
    auto token = signer.Sign(kid, base::JsonEncode(claims));
    provider_.Issue("code-" + s.state,
                    PeerResponse{.body = base::JsonEncode(base::OrderedJson{
                                     {"access_token", "at"}, {"id_token", *token}})});
    return service_.Finish(base::Context::Background(), s.state, "code-" + s.state);
  }

  static constexpr const char* kRedirect = "https://console.example.com/sso/callback";

  // The order counts here too: the repository is built from the clock, and the workspace id from
  // the repository.
  Provider provider_;
  base::FakeClock clock_;
  std::shared_ptr<testing::MemoryOIDCRepository> repo_;
  std::string ws_;
  OrganizationOIDCConfig config_;
  OIDCService service_;
};

TEST_F(OIDCServiceTest, RoundTripWithRS256AndES256) {
  Started s = Begin();
  auto q = Query(s.url);
  // The endpoint's own "prompt=login" must survive, with the new parameters joined on after it.
  EXPECT_TRUE(s.url.starts_with(provider_.issuer() + "/authorize?prompt=login&client_id="))
      << s.url;
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], "zolmer-console");
  EXPECT_EQ(q["redirect_uri"], kRedirect);
  EXPECT_EQ(q["scope"], "openid email profile");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // 43 characters is what 32 bytes take in unpadded base64url, 256 bits at 6 bits each, rounded
  // up.
  EXPECT_EQ(s.state.size(), 43u);
  EXPECT_EQ(s.nonce.size(), 43u);
  EXPECT_EQ(repo_->Ceremonies(), 1u);

  auto claims = Claims();
  claims["nonce"] = s.nonce;
  provider_.Issue(
      "the-code",
      PeerResponse{.body = base::JsonEncode(base::OrderedJson{
                       {"access_token", "at"},
                       {"id_token", *provider_.rsa().Sign("rsa-1", base::JsonEncode(claims))}})});
  auto who = service_.Finish(base::Context::Background(), s.state, "the-code");
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->account_id, ws_);
  EXPECT_EQ(who->subject, "person-42");
  EXPECT_EQ(who->email, "ada@example.com");
  EXPECT_EQ(repo_->Ceremonies(), 0u);

  // The exchange: the code, the callback, the PKCE verifier and the client's credentials.
  auto exchanges = provider_.TokenRequests();
  ASSERT_EQ(exchanges.size(), 1u);
  auto form = Query("http://x/?" + exchanges[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["redirect_uri"], kRedirect);
  // The secret travels in the Authorization header here, since discovery lists no authentication
  // methods. count is used because indexing the map would insert the name.
  EXPECT_EQ(form.count("client_secret"), 0u);
  const std::string verifier = form["code_verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  // Recomputes the PKCE challenge as the base64url form of the verifier's SHA-256. This ties the
  // verifier sent at Finish to the challenge put in the URL at Begin, so the ceremony must have
  // carried it unchanged in between.
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(q["code_challenge"],
            base::Base64URLRaw(std::string_view(reinterpret_cast<char*>(digest), 32)));
  // Id and secret are form-encoded before they are joined: the colon becomes %3A, the blank a plus
  // and the plus %2B. Without that step a provider that decodes them would read the plus as a
  // blank.
  EXPECT_EQ(exchanges[0].HeaderValue("Authorization"),
            "Basic " + base::Base64Encode("zolmer-console:s3cret%3A+with%2Bsymbols"));
  EXPECT_EQ(exchanges[0].HeaderValue("Content-Type"), "application/x-www-form-urlencoded");

  auto ec = SignIn(Claims(), &provider_.ec(), "ec-1");
  ASSERT_TRUE(ec.has_value()) << ec.error().message();
  EXPECT_EQ(ec->email, "ada@example.com");
}

TEST_F(OIDCServiceTest, FailuresAfterTheStateLookup) {
  // Signs under the default key id "rsa-1", so the service finds the provider's published key and
  // the signature fails against it.
  const jwt::SigningKey stranger = *jwt::SigningKey::Generate("RS256");
  // Each case changes at most one thing in an otherwise good sign-in, so the error can have only
  // that cause. The expired case ends one second before the clock's time, which leaves no room for
  // a grace period.
  struct Case {
    const char* name;
    base::OrderedJson changes;
    const jwt::SigningKey* key;
    const base::Error& want;
  } cases[] = {
      {"unverified e-mail", {{"email_verified", false}}, nullptr, kUntrustedOIDCClaims},
      {"no email_verified", {{"email_verified", nullptr}}, nullptr, kUntrustedOIDCClaims},
      {"email_verified as text", {{"email_verified", "true"}}, nullptr, kUntrustedOIDCClaims},
      {"no subject", {{"sub", nullptr}}, nullptr, kUntrustedOIDCClaims},
      {"empty subject", {{"sub", ""}}, nullptr, kUntrustedOIDCClaims},
      {"wrong audience", {{"aud", "another-client"}}, nullptr, kUntrustedOIDCClaims},
      {"wrong issuer", {{"iss", "https://evil.example"}}, nullptr, kUntrustedOIDCClaims},
      {"expired", {{"exp", 1'900'000'000 - 1}}, nullptr, kUntrustedOIDCClaims},
      {"another nonce", {{"nonce", "not-the-nonce"}}, nullptr, kUntrustedOIDCClaims},
      {"bad signature", {}, &stranger, kUntrustedOIDCClaims},
      {"disallowed domain", {{"email", "ada@other.com"}}, nullptr, kEmailDomainNotAllowed},
      {"subdomain", {{"email", "ada@sub.example.com"}}, nullptr, kEmailDomainNotAllowed},
      {"no at sign", {{"email", "ada.example.com"}}, nullptr, kEmailDomainNotAllowed},
      {"no e-mail", {{"email", nullptr}}, nullptr, kEmailDomainNotAllowed},
  };
  for (const auto& c : cases) {
    auto claims = Claims();
    // Nulls are copied in as they are; SignIn turns them into missing claims.
    for (const auto& [k, v] : c.changes.items()) claims[k] = v;
    auto got = SignIn(claims, c.key);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error() == c.want) << c.name << ": " << got.error().message();
    // The text must be exactly that of the bare error, so the caller does not learn which of the
    // token checks failed.
    EXPECT_EQ(got.error().message(), c.want.message());
  }
  EXPECT_EQ(repo_->Ceremonies(), 0u) << "every failed finish spent its ceremony";
}

TEST_F(OIDCServiceTest, UnsignedAndBrokenTokenAnswers) {
  // Takes a function and not a finished answer, because the nonce is known only after Begin. The
  // code is the same each time, and each new answer replaces the one before.
  auto answer_with = [&](std::function<PeerResponse(const Started&)> make) {
    Started s = Begin();
    provider_.Issue("code", make(s));
    return service_.Finish(base::Context::Background(), s.state, "code");
  };
  // alg "none".
  auto none = answer_with([&](const Started& s) {
    auto claims = Claims();
    claims["nonce"] = s.nonce;
    // The claims and the nonce are good and the signature part is empty, so the refusal can rest
    // only on the token being unsigned.
    const std::string token = base::Base64URLRaw(R"({"alg":"none"})") + "." +
                              base::Base64URLRaw(base::JsonEncode(claims)) + ".";
    return PeerResponse{.body = base::JsonEncode(base::OrderedJson{{"id_token", token}})};
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == kUntrustedOIDCClaims);

  // An error status, an ID token that is missing, empty or not a string, a body that is not JSON,
  // and a redirect all have to end in the same error as a token that fails its checks.
  const PeerResponse broken[] = {
      {.status = 400, .body = R"({"error":"invalid_grant"})"},
      {.body = R"({"access_token":"at"})"},
      {.body = R"({"id_token":""})"},
      {.body = R"({"id_token":5})"},
      {.body = "not json"},
      {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
  };
  for (const auto& answer : broken) {
    auto got = answer_with([&](const Started&) { return answer; });
    ASSERT_FALSE(got.has_value()) << answer.body;
    EXPECT_TRUE(got.error() == kUntrustedOIDCClaims) << got.error().message();
  }
}

TEST_F(OIDCServiceTest, StatesWorkOnceAndExpire) {
  Started s = Begin();
  auto claims = Claims();
  claims["nonce"] = s.nonce;
  provider_.Issue(
      "c",
      PeerResponse{.body = base::JsonEncode(base::OrderedJson{
                       {"id_token", *provider_.rsa().Sign("rsa-1", base::JsonEncode(claims))}})});
  ASSERT_TRUE(service_.Finish(base::Context::Background(), s.state, "c").has_value());
  // The provider would still answer this code with a good token, so the refusal comes from the
  // state alone.
  auto again = service_.Finish(base::Context::Background(), s.state, "c");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error() == kInvalidOIDCState);
  EXPECT_EQ(again.error().message(), "identity: invalid or expired OIDC state");

  // An empty state, an empty code and a state that was never handed out are not told apart from a
  // spent one.
  for (auto [state, code] : {std::pair{"", "c"}, std::pair{"x", ""}, std::pair{"unknown", "c"}}) {
    auto got = service_.Finish(base::Context::Background(), state, code);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == kInvalidOIDCState);
  }

  Started late = Begin();
  // Exactly ten minutes after Begin is already too late, as the expiry itself is outside the
  // ceremony's life.
  clock_.Advance(std::chrono::minutes(10));
  auto expired = service_.Finish(base::Context::Background(), late.state, "c");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error() == kInvalidOIDCState);
  EXPECT_EQ(repo_->Ceremonies(), 0u) << "the expired ceremony was removed";
}

TEST_F(OIDCServiceTest, ConfigurationIsReadAgainAtFinish) {
  Started s = Begin();
  OrganizationOIDCConfig off = config_;
  off.enabled = false;
  // Switches sign-in off between the two halves of the flow, as an administrator could while a
  // user is at the provider.
  ASSERT_TRUE(repo_->SaveOrganizationOIDC(off).has_value());
  auto got = service_.Finish(base::Context::Background(), s.state, "code");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == kInvalidOIDCConfig);
  // The refusal comes before the exchange, so neither the code nor the client secret has left the
  // service.
  EXPECT_TRUE(provider_.TokenRequests().empty());
}

TEST_F(OIDCServiceTest, BeginRefusals) {
  auto begin = [&](OrganizationOIDCConfig c, const char* redirect = kRedirect) {
    return service_.Begin(base::Context::Background(), redirect, c);
  };
  OrganizationOIDCConfig disabled = config_;
  disabled.enabled = false;
  OrganizationOIDCConfig invalid = config_;
  invalid.allowed_domains = {"nodot"};
  // In turn: sign-in switched off, no usable domain, a plain http callback on a host that is not
  // loopback, a callback that is no URL, and an empty one.
  for (auto got : {begin(disabled), begin(invalid), begin(config_, "http://console.example.com/cb"),
                   begin(config_, "not a url"), begin(config_, "")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == kInvalidOIDCConfig) << got.error().message();
  }
  // Plain http is accepted for a loopback callback. This is the one ceremony counted at the end of
  // the test.
  EXPECT_TRUE(begin(config_, "http://localhost:8080/sso/callback").has_value());

  // Discovery failures come back as they are.
  provider_.SetDiscovery([](base::OrderedJson& d) { d["issuer"] = "https://someone.else"; });
  // The begin above already read a good document from this issuer, so this failure also shows that
  // discovery is read again and not reused.
  auto other = begin(config_);
  ASSERT_FALSE(other.has_value());
  // The discovery error stays recognisable through Is although its message gains a prefix.
  EXPECT_TRUE(other.error().Is(jwt::kInvalidDiscovery)) << other.error().message();
  EXPECT_TRUE(other.error().message().starts_with("identity: OIDC discovery: "));
  provider_.SetDiscovery(
      [](base::OrderedJson& d) { d["token_endpoint"] = "http://idp.example.com/token"; });
  auto plain = begin(config_);
  ASSERT_FALSE(plain.has_value()) << "a client secret is never sent in clear to another host";
  EXPECT_TRUE(plain.error().message().starts_with("identity: OIDC discovery: "));
  EXPECT_EQ(repo_->Ceremonies(), 1u) << "only the successful begin stored a ceremony";
}

TEST_F(OIDCServiceTest, AnIssuerWithATrailingSlash) {
  // The provider names itself with the slash, and Begin gets the same form, but Finish reads the
  // stored one without it. Both spellings have to match the discovery document and the token. The
  // discovery path must not gain a double slash either, as the provider answers only the exact
  // path.
  provider_.SetDocIssuer(provider_.issuer() + "/");
  config_.issuer = provider_.issuer() + "/";
  ASSERT_TRUE(repo_->SaveOrganizationOIDC(config_).has_value());  // stored without the slash
  auto who = SignIn(Claims());
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->subject, "person-42");
}

TEST_F(OIDCServiceTest, ClientSecretPostWhenThatIsAllTheProviderTakes) {
  provider_.SetDiscovery([](base::OrderedJson& d) {
    d["token_endpoint_auth_methods_supported"] = {"client_secret_post"};
  });
  ASSERT_TRUE(SignIn(Claims()).has_value());
  auto exchange = provider_.TokenRequests().at(0);
  // The secret is sent in one place only: once it moves into the form, the header is gone.
  EXPECT_EQ(exchange.HeaderValue("Authorization"), "");
  auto form = Query("http://x/?" + exchange.body);
  EXPECT_EQ(form["client_id"], "zolmer-console");
  // Query has undone the form encoding, so this is the raw secret, encoded once and not twice as
  // it would be if the Basic rule applied here too.
  EXPECT_EQ(form["client_secret"], "s3cret: with+symbols");
}

TEST_F(OIDCServiceTest, ProvidersOnLinkLocalOrReservedAddressesAreRefused) {
  // Answers the lookups locally. The names look harmless, so the refusal has to be based on the
  // address each one resolves to: link-local for IPv4 and IPv6, and a reserved range.
  dns::testing::StubServer stub;
  stub.AddA("metadata.idp.test", "169.254.169.254");
  stub.AddA("reserved.idp.test", "198.18.0.5");
  stub.AddAAAA("linklocal.idp.test", "fe80::1");
  auto resolver =
      std::make_shared<dns::Resolver>(dns::ResolverOptions{.servers = {stub.address()}});
  // The lambda holds its own shared pointer, so the resolver lives as long as the client that
  // calls it.
  service_.http_client =
      NewProviderClient([resolver](const base::Context& ctx, std::string_view h) {
        return resolver->LookupIP(ctx, h);
      });
  for (const char* issuer :
       {"https://metadata.idp.test", "https://reserved.idp.test", "https://linklocal.idp.test"}) {
    // Only the copy gets the bad issuer. config_ and the stored configuration keep the loopback
    // provider for the sign-in at the end.
    OrganizationOIDCConfig c = config_;
    c.issuer = issuer;
    auto got = service_.Begin(base::Context::Background(), kRedirect, c);
    ASSERT_FALSE(got.has_value()) << issuer;
    // The refusal already comes at Begin, because discovery is the first request to the provider,
    // and its cause must still be found with Is.
    EXPECT_TRUE(got.error().Is(outbound::kDestinationRefused)) << got.error().message();
  }
  // The loopback provider of this test is still reachable through the same client.
  EXPECT_TRUE(SignIn(Claims()).has_value());
}

}  // namespace
}  // namespace zolmer::platform::identity
