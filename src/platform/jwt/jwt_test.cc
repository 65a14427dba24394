/*
 * Signs ID tokens with freshly generated keys and checks how Verify, KeySet::Parse and
 * ParseDiscovery accept or refuse their input. A typical test starts from the same valid claims,
 * changes one thing, signs the result and compares the outcome with a named error, so a failure
 * points at that one change. Verification time is passed in through the options rather than read
 * from a clock. The two signing keys are made once before the fixture's tests run and are shared
 * by them, so a test must not alter them.
 */
#include "platform/jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/json.h"

namespace zolmer::platform::jwt {
namespace {

// Both Claims and Options count from this instant, which lets the expiry tests be exact to the
// second.
const base::Time kNow = base::Time::Unix(1'800'000'000);

// Starts from claims that Verify accepts under Options() and lays extra over them. {"sub",
// "admin"} replaces the subject and leaves the rest, while {"nonce", nullptr} removes the nonce.
std::string Claims(base::OrderedJson extra = {}) {
  base::OrderedJson c = {{"iss", "https://idp.test"}, {"sub", "user-1"},
                         {"aud", "client-1"},         {"exp", kNow.Unix() + 600},
                         {"iat", kNow.Unix() - 10},   {"nonce", "n-1"}};
  for (auto& [k, v] : extra.items()) {
    // Null means "leave this claim out", so a claim whose value is a literal JSON null cannot be
    // made through this helper.
    if (v.is_null()) {
      c.erase(k);
    } else {
      c[k] = v;
    }
  }
  return base::JsonEncode(c);
}

// No nonce is set here, although the baseline claims carry one; the round trip expects such a
// token to pass. Tests of the nonce set it themselves.
VerifyOptions Options() {
  return VerifyOptions{.issuer = "https://idp.test", .audience = "client-1", .now = kNow};
}

// Generating an RSA key is slow, so one key of each kind serves the whole suite instead of being
// made for each test.
class JWTTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new SigningKey(*SigningKey::Generate("RS256"));
    ec_ = new SigningKey(*SigningKey::Generate("ES256"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }

  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one. After a failed parse the empty set keeps the caller from dereferencing an empty result.
  static KeySet Keys(std::vector<std::string> jwks) {
    auto set = KeySet::Parse(KeySetJSON(jwks));
    EXPECT_TRUE(set.has_value());
    return set ? *set : KeySet();
  }
  // Tests that sign with kid "r1" or "e1" rely on these ids.
  static KeySet Both() { return Keys({rsa_->PublicJWK("r1"), ec_->PublicJWK("e1")}); }

  // The ASSERT leaves only this helper, not the calling test, but it keeps error() from being read
  // on a successful result. The label in what tells apart the many calls within one test.
  static void ExpectError(base::Result<Token> got, const base::Error& want, const char* what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_TRUE(got.error().Is(want)) << what << ": " << got.error().message();
  }

  static SigningKey* rsa_;
  static SigningKey* ec_;
};
// Null until SetUpTestSuite runs, so no static initializer may use the keys.
SigningKey* JWTTest::rsa_;
SigningKey* JWTTest::ec_;

TEST_F(JWTTest, RS256AndES256RoundTrip) {
  const KeySet keys = Both();
  EXPECT_EQ(keys.size(), 2u);
  for (auto [key, kid] : {std::pair{rsa_, "r1"}, std::pair{ec_, "e1"}}) {
    auto token = key->Sign(kid, Claims());
    ASSERT_TRUE(token.has_value());
    auto got = Verify(*token, keys, Options());
    ASSERT_TRUE(got.has_value()) << key->algorithm() << ": " << got.error().message();
    EXPECT_EQ(got->algorithm, key->algorithm());
    EXPECT_EQ(got->key_id, kid);
    EXPECT_EQ(got->subject, "user-1");
    // The claim is a single string in the token, yet it is expected back as a list of one, the
    // same shape as an aud array.
    EXPECT_EQ(got->audience, std::vector<std::string>{"client-1"});
    EXPECT_EQ(got->expires_at, kNow + std::chrono::seconds(600));
    EXPECT_EQ(got->issued_at, kNow - std::chrono::seconds(10));
    EXPECT_EQ(base::JsonParse(got->claims_json)->at("nonce"), "n-1");
  }
}

// Two refusals are kept apart: kNoMatchingKey when no key fits the header's id and kind, and
// kBadSignature when a fitting key does not verify the signature.
TEST_F(JWTTest, KeysAreChosenByIdAndKind) {
  // Without a kid every key of the token's kind is tried.
  const KeySet keys = Keys({rsa_->PublicJWK("r1"), ec_->PublicJWK("e1"),
                            SigningKey::Generate("RS256")->PublicJWK("r2")});
  auto no_kid = rsa_->SignWithHeader(R"({"alg":"RS256"})", Claims());
  EXPECT_TRUE(Verify(*no_kid, keys, Options()).has_value());

  ExpectError(Verify(*rsa_->Sign("unknown", Claims()), keys, Options()), kNoMatchingKey,
              "an unknown kid");
  // The signer's own key is in the set as "r1" and would verify this token. The header names "r2",
  // so falling back to other keys would wrongly turn this into a success.
  ExpectError(Verify(*rsa_->Sign("r2", Claims()), keys, Options()), kBadSignature,
              "the kid of another key");

  // The header's algorithm must match the key: an EC signature under "RS256" finds only RSA keys.
  const KeySet same_kid = Keys({rsa_->PublicJWK("k"), ec_->PublicJWK("k")});
  // Both keys answer to "k", so the id cannot settle the choice and the algorithm has to.
  auto lying = ec_->SignWithHeader(R"({"alg":"RS256","kid":"k"})", Claims());
  ExpectError(Verify(*lying, same_kid, Options()), kBadSignature, "EC signature claimed as RS256");
  auto only_ec = Keys({ec_->PublicJWK("k")});
  // Unlike the case above, no RSA key is there to be tried, hence the different error.
  auto rsa_claim = rsa_->Sign("k", Claims());
  ExpectError(Verify(*rsa_claim, only_ec, Options()), kNoMatchingKey, "RS256 with only an EC key");
}

// Token segments are base64url without padding; this builds them by hand where the signing key
// offers no way to.
std::string Segment(std::string_view s) { return base::Base64URLRaw(s); }

TEST_F(JWTTest, RefusesNoneHMACAndOtherAlgorithms) {
  const KeySet keys = Both();
  // The claims are valid throughout this test, so a refusal has to come from the header.
  const std::string payload = Segment(Claims());
  // "none" with and without a signature part.
  ExpectError(Verify(Segment(R"({"alg":"none"})") + "." + payload + ".", keys, Options()),
              kUnsupportedAlg, "none");
  ExpectError(
      Verify(Segment(R"({"alg":"None","kid":"r1"})") + "." + payload + ".", keys, Options()),
      kUnsupportedAlg, "None");
  // HMAC keyed with the public key text: the classic confusion.
  const std::string input = Segment(R"({"alg":"HS256","kid":"r1"})") + "." + payload;
  // The MAC below is correct for this secret, which is public. Code that passed the key text to an
  // HMAC check would accept the token, so the refusal must rest on the algorithm name.
  const std::string secret = rsa_->PublicJWK("r1");
  unsigned char mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
  ExpectError(Verify(input + "." + Segment(std::string_view(reinterpret_cast<char*>(mac), mac_len)),
                     keys, Options()),
              kUnsupportedAlg, "HS256");
  // Each header names key "r1", which exists and made the signature, leaving the algorithm name as
  // the only obstacle.
  for (const char* alg : {"RS512", "ES384", "PS256", "EdDSA", ""}) {
    auto token =
        rsa_->SignWithHeader(std::string(R"({"alg":")") + alg + R"(","kid":"r1"})", Claims());
    ExpectError(Verify(*token, keys, Options()), kUnsupportedAlg, alg);
  }
  // A crit header lists extensions the reader must understand. Algorithm and key are good here, so
  // crit alone causes the refusal.
  auto critical = rsa_->SignWithHeader(R"({"alg":"RS256","kid":"r1","crit":["exp"]})", Claims());
  ExpectError(Verify(*critical, keys, Options()), kUnsupportedAlg, "crit");
}

TEST_F(JWTTest, TamperingBreaksTheSignature) {
  const KeySet keys = Both();
  for (auto [key, kid] : {std::pair{rsa_, "r1"}, std::pair{ec_, "e1"}}) {
    const std::string token = *key->Sign(kid, Claims());
    // The last dot precedes the signature and the first one ends the header. Keeping both outer
    // parts and swapping the middle gives new claims under the old signature.
    const auto dot = token.rfind('.');
    const std::string other_claims = token.substr(0, token.find('.') + 1) +
                                     Segment(Claims({{"sub", "admin"}})) + token.substr(dot);
    ExpectError(Verify(other_claims, keys, Options()), kBadSignature, "changed claims");
    std::string flipped = token;
    // Changes the fifth signature character, choosing 'B' if it is already 'A' so that it really
    // differs. The final character would be a poor choice: some of its bits can be unused padding,
    // and changing those need not change the decoded bytes.
    flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';
    ExpectError(Verify(flipped, keys, Options()), kBadSignature, "changed signature");
    // The trailing dot stays, so the token still has three parts and the empty last one counts as
    // a bad signature. Without that dot it would be malformed.
    ExpectError(Verify(token.substr(0, dot + 1), keys, Options()), kBadSignature, "no signature");
  }
}

TEST_F(JWTTest, ClaimChecks) {
  const KeySet keys = Both();
  // Signs anew on each call, so the signature is good and only the claims or options can cause a
  // refusal.
  auto verify = [&](base::OrderedJson extra, VerifyOptions opts = Options()) {
    return Verify(*rsa_->Sign("r1", Claims(std::move(extra))), keys, opts);
  };
  ExpectError(verify({{"iss", "https://idp.test/"}}), kIssuerMismatch, "issuer with slash");
  ExpectError(verify({{"iss", nullptr}}), kIssuerMismatch, "no issuer");
  ExpectError(verify({{"aud", "client-2"}}), kAudienceMismatch, "other audience");
  ExpectError(verify({{"aud", nullptr}}), kAudienceMismatch, "no audience");
  // One entry that is not a string spoils the list, even though the expected audience is in it.
  ExpectError(verify({{"aud", {"client-1", 7}}}), kAudienceMismatch, "odd audience list");
  EXPECT_TRUE(verify({{"aud", {"other", "client-1"}}}).has_value());
  // The same audience list passes without azp, as just shown. When azp is present it must name
  // this client.
  ExpectError(verify({{"aud", {"other", "client-1"}}, {"azp", "other"}}), kAudienceMismatch,
              "authorized party of another client");
  EXPECT_TRUE(verify({{"aud", {"other", "client-1"}}, {"azp", "client-1"}}).has_value());

  // Expiry has no leeway: exp equal to now passes and one second earlier fails. The nbf checks
  // further down do allow some, accepting 299 seconds ahead and refusing 301.
  ExpectError(verify({{"exp", kNow.Unix() - 1}}), kExpired, "expired");
  EXPECT_TRUE(verify({{"exp", kNow.Unix()}}).has_value()) << "valid through its expiry second";
  // Numeric dates may have a fraction, so a double has to be accepted as well as an integer.
  EXPECT_TRUE(verify({{"exp", static_cast<double>(kNow.Unix()) + 0.5}}).has_value());
  ExpectError(verify({{"exp", nullptr}}), kMalformed, "no expiry");
  ExpectError(verify({{"exp", "tomorrow"}}), kMalformed, "text expiry");
  ExpectError(verify({{"nbf", kNow.Unix() + 301}}), kNotYetValid, "not valid yet");
  EXPECT_TRUE(verify({{"nbf", kNow.Unix() + 299}}).has_value()) << "within the leeway";
  ExpectError(verify({{"sub", 5}}), kMalformed, "numeric subject");

  VerifyOptions with_nonce = Options();
  with_nonce.nonce = "n-1";
  EXPECT_TRUE(verify({}, with_nonce).has_value());
  ExpectError(verify({{"nonce", "n-2"}}, with_nonce), kNonceMismatch, "other nonce");
  ExpectError(verify({{"nonce", nullptr}}, with_nonce), kNonceMismatch, "no nonce");
  // A prefix match is not enough; the whole nonce has to be equal.
  ExpectError(verify({{"nonce", "n-1x"}}, with_nonce), kNonceMismatch, "longer nonce");

  VerifyOptions no_issuer = Options();
  // A caller that configures no issuer must get a refusal, not a check that is silently switched
  // off.
  no_issuer.issuer.clear();
  ExpectError(verify({{"iss", ""}}, no_issuer), kIssuerMismatch, "an empty expected issuer");
}

TEST_F(JWTTest, MalformedTokens) {
  const KeySet keys = Both();
  const std::string good = *rsa_->Sign("r1", Claims());
  const std::string header = good.substr(0, good.find('.'));
  // Structural faults, each reported as kMalformed before the signature matters: too few or too
  // many parts, padding in a segment, a header that is no JSON object, a missing alg, a numeric
  // kid, characters outside the alphabet, and one byte more than kMaxTokenBytes.
  const std::string cases[] = {
      "",
      "abc",
      header + "." + Segment(Claims()),
      good + ".extra",
      header + "=." + Segment(Claims()) + ".sig",
      Segment("[1]") + "." + Segment(Claims()) + ".c2ln",
      Segment("not json") + "." + Segment(Claims()) + ".c2ln",
      Segment(R"({"kid":"r1"})") + "." + Segment(Claims()) + ".c2ln",
      Segment(R"({"alg":"RS256","kid":7})") + "." + Segment(Claims()) + ".c2ln",
      header + ".!!!." + "c2ln",
      std::string(kMaxTokenBytes + 1, 'a'),
  };
  for (const auto& token : cases) {
    auto got = Verify(token, keys, Options());
    // The text is cut to 60 characters because the last case would otherwise flood the log.
    ASSERT_FALSE(got.has_value()) << token.substr(0, 60);
    EXPECT_TRUE(got.error().Is(kMalformed)) << token.substr(0, 60) << ": " << got.error().message();
  }
  // A payload that is not an object, correctly signed.
  auto array = rsa_->SignWithHeader(R"({"alg":"RS256","kid":"r1"})", "[1,2]");
  ExpectError(Verify(*array, keys, Options()), kMalformed, "array payload");
}

// The public numbers of a fresh RSA key of the given size as a JWK.
std::string RSAJWK(int bits, const char* kid) {
  // The size travels as a variadic argument that OpenSSL reads as size_t, so passing a plain int
  // would be undefined.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  // Both start as null, which tells EVP_PKEY_get_bn_param to allocate them; they are then ours to
  // free.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  // Gives the shortest big-endian form, without leading zeros: a 1024-bit modulus takes 128 bytes.
  auto bytes = [](BIGNUM* bn) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  };
  base::OrderedJson jwk = {{"kty", "RSA"},
                           {"kid", kid},
                           {"n", base::Base64URLRaw(bytes(n))},
                           {"e", base::Base64URLRaw(bytes(e))}};
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
  return base::JsonEncode(jwk);
}

// An unusable entry is dropped without failing the document, so a provider may publish key kinds
// this code does not know. Only a broken document is an error.
TEST_F(JWTTest, KeySetSkipsUnusableKeys) {
  auto ec = base::JsonParse(ec_->PublicJWK("e1"));
  auto off_curve = *ec;
  std::string y =
      *base::Base64Decode(off_curve["y"].get<std::string>(), base::Base64Alphabet::kURL, false);
  // Flips the lowest bit of the last of 32 bytes. The length stays right, so the key has to be
  // refused because the point is off the curve.
  y[31] = static_cast<char>(y[31] ^ 1);
  off_curve["y"] = base::Base64URLRaw(y);
  auto p384 = *ec;
  p384["crv"] = "P-384";
  auto enc = *ec;
  enc["use"] = "enc";
  auto other_alg = *base::JsonParse(rsa_->PublicJWK("r9"));
  other_alg["alg"] = "RS384";
  auto padded = *base::JsonParse(rsa_->PublicJWK("r-padded"));
  // Padding is tolerated in key parameters, in contrast to token segments, where MalformedTokens
  // expects a refusal.
  padded["e"] = padded["e"].get<std::string>() + "=";

  auto set = KeySet::Parse(KeySetJSON({
      RSAJWK(1024, "weak"),
      off_curve.dump(),
      p384.dump(),
      enc.dump(),
      other_alg.dump(),
      R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
      R"({"kty":"RSA","n":"AQAB"})",
      "7",
      padded.dump(),
  }));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 1u) << "only the padded RSA key is usable";
  // The count does not say which key survived; verifying with it does.
  EXPECT_TRUE(Verify(*rsa_->Sign("r-padded", Claims()), *set, Options()).has_value());

  for (const char* doc : {"", "[]", R"({"keys":{}})", R"({"other":[]})", "{"}) {
    auto bad = KeySet::Parse(doc);
    ASSERT_FALSE(bad.has_value()) << doc;
    EXPECT_TRUE(bad.error().Is(kInvalidKeySet));
  }
  // An empty list is still a valid document. The refusal comes later, when a token finds no key.
  auto empty = KeySet::Parse(R"({"keys":[]})");
  ASSERT_TRUE(empty.has_value());
  ExpectError(Verify(*rsa_->Sign("r1", Claims()), *empty, Options()), kNoMatchingKey, "no keys");
}

TEST(DiscoveryTest, ReadsProviderMetadata) {
  EXPECT_EQ(DiscoveryURL("https://idp.test"), "https://idp.test/.well-known/openid-configuration");
  // A trailing slash on the issuer must not produce a double slash in the path.
  EXPECT_EQ(DiscoveryURL("https://idp.test/tenant/"),
            "https://idp.test/tenant/.well-known/openid-configuration");

  const std::string doc =
      R"({"issuer":"https://idp.test","authorization_endpoint":"https://idp.test/auth",
    "token_endpoint":"https://idp.test/token","jwks_uri":"https://idp.test/keys",
    "token_endpoint_auth_methods_supported":["client_secret_post",5]})";
  auto got = ParseDiscovery(doc, "https://idp.test");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->authorization_endpoint, "https://idp.test/auth");
  EXPECT_EQ(got->token_endpoint, "https://idp.test/token");
  EXPECT_EQ(got->jwks_uri, "https://idp.test/keys");
  // The number 5 in the list is skipped rather than failing the document.
  EXPECT_EQ(got->token_endpoint_auth_methods, std::vector<std::string>{"client_secret_post"});

  // Issuers are compared exactly, so a trailing slash on one side is a mismatch.
  auto other = ParseDiscovery(doc, "https://idp.test/");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(kInvalidDiscovery));
  EXPECT_EQ(other.error().message(),
            "jwt: provider metadata names issuer https://idp.test, expected https://idp.test/");
  // Where an issuer is given it matches, so these fail for their shape: not an object, endpoints
  // missing, jwks_uri missing, or a token endpoint that is a number.
  for (
      const char* bad :
      {"[]", R"({"issuer":"https://idp.test"})",
       R"({"issuer":"https://idp.test","authorization_endpoint":"a","token_endpoint":"t"})",
       R"({"issuer":"https://idp.test","authorization_endpoint":"a","token_endpoint":7,"jwks_uri":"k"})"}) {
    auto got_bad = ParseDiscovery(bad, "https://idp.test");
    ASSERT_FALSE(got_bad.has_value()) << bad;
    EXPECT_TRUE(got_bad.error().Is(kInvalidDiscovery));
  }
}

}  // namespace
}  // namespace zolmer::platform::jwt
