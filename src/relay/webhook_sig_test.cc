/*
 * Checks webhook verification from three sides: the HMAC helper against published values, a table
 * of requests run through VerifyWebhookSig, and direct calls to EqSig and ParseStripeSig. The
 * table signs its requests with the same HMAC helpers the verifier uses, so the published values
 * are what ties the digests to an outside reference. A fixed clock, secret and body are shared by
 * the table, which leaves the scheme name and the headers as the only things that vary between its
 * rows.
 */
#include "relay/webhook_sig.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "relay/edge_crypto.h"

namespace zolmer::relay {
namespace {

// Passed in as the relay's clock, so the freshness cases give the same result whenever the test
// runs.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kSecret = "whsec_test";
const std::string kBody = "{\"event\":\"push\",\"n\":1}";

std::string Hex256(std::string_view data) { return HmacHex(Hash::kSHA256, kSecret, data); }

TEST(WebhookSigTest, KnownMacs) {
  // RFC 4231 test case 2 and the well-known HMAC-SHA1 of the same inputs.
  EXPECT_EQ(HmacHex(Hash::kSHA256, "Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacHex(Hash::kSHA1, "Jefe", "what do ya want for nothing?"),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// One signed request per scheme, then the same request broken in the ways that matter.
TEST(WebhookSigTest, EverySchemeAcceptsItsSignatureAndRefusesOthers) {
  // One row: the label is printed when the result differs from want, and provider is passed
  // unnormalised, so rows such as " HMAC " and "GitHub" also exercise trimming and lower-casing.
  struct Case {
    std::string label;
    std::string provider;
    http::Header header;
    bool want;
  };
  auto hdr = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    http::Header h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return h;
  };
  const std::string ts = std::to_string(kNow);
  // The signed text is "v0:1700000000:" followed by the body; the leading "v0=" belongs to the
  // header value and is not signed.
  const std::string slack_sig = "v0=" + Hex256("v0:" + ts + ":" + kBody);
  // Stripe's signed text joins timestamp and body with a dot, as in "1700000000." followed by the
  // body.
  const std::string stripe_sig = Hex256(ts + "." + kBody);
  // Encodes the raw digest bytes; base64 of the hex text would be a different string and fail.
  const std::string shopify_sig = base::Base64Encode(HmacSum(Hash::kSHA256, kSecret, kBody));
  // With a tolerance of 300 seconds, 301 falls just outside and 299 just inside. The rows using
  // these values sign over that same timestamp, so the age alone decides their outcome.
  const std::string stale = std::to_string(kNow - 301);
  const std::string fresh_edge = std::to_string(kNow - 299);
  const Case cases[] = {
      {"generic bare hex", "", hdr({{"X-Signature", Hex256(kBody)}}), true},
      {"generic prefixed", "generic", hdr({{"X-Signature", "sha256=" + Hex256(kBody)}}), true},
      {"prefix in capitals is not stripped", " HMAC ",
       hdr({{"X-Signature", "SHA256=" + Hex256(kBody)}}), false},
      {"hmac hex in capitals", "hmac",
       hdr({{"X-Signature", "sha256=" +
                                [] {
                                  std::string s = Hex256(kBody);
                                  // Only the hex digits are raised; the "sha256=" prefix is added
                                  // outside this lambda and stays lower case, because the verifier
                                  // strips it only in that exact form.
                                  for (auto& c : s) c = static_cast<char>(toupper(c));
                                  return s;
                                }()}}),
       true},
      {"generic wrong secret", "generic",
       hdr({{"X-Signature", HmacHex(Hash::kSHA256, "other", kBody)}}), false},
      {"generic missing", "generic", hdr({}), false},
      {"github", "GitHub", hdr({{"X-Hub-Signature-256", "sha256=" + Hex256(kBody)}}), true},
      {"github without prefix", "github", hdr({{"X-Hub-Signature-256", Hex256(kBody)}}), false},
      {"github sha1", "github-sha1",
       hdr({{"X-Hub-Signature", "sha1=" + HmacHex(Hash::kSHA1, kSecret, kBody)}}), true},
      {"github sha1 under sha256 header", "github-sha1",
       hdr({{"X-Hub-Signature-256", "sha1=" + HmacHex(Hash::kSHA1, kSecret, kBody)}}), false},
      {"gitlab", "gitlab", hdr({{"X-Gitlab-Token", kSecret}}), true},
      {"gitlab wrong", "gitlab", hdr({{"X-Gitlab-Token", kSecret + "x"}}), false},
      {"slack", "slack", hdr({{"X-Slack-Request-Timestamp", ts}, {"X-Slack-Signature", slack_sig}}),
       true},
      {"slack 299 s old", "slack",
       hdr({{"X-Slack-Request-Timestamp", fresh_edge},
            {"X-Slack-Signature", "v0=" + Hex256("v0:" + fresh_edge + ":" + kBody)}}),
       true},
      {"slack stale", "slack",
       hdr({{"X-Slack-Request-Timestamp", stale},
            {"X-Slack-Signature", "v0=" + Hex256("v0:" + stale + ":" + kBody)}}),
       false},
      {"slack from the future", "slack",
       hdr({{"X-Slack-Request-Timestamp", std::to_string(kNow + 301)},
            {"X-Slack-Signature",
             "v0=" + Hex256("v0:" + std::to_string(kNow + 301) + ":" + kBody)}}),
       false},
      {"slack timestamp not a number", "slack",
       hdr({{"X-Slack-Request-Timestamp", ts + "x"}, {"X-Slack-Signature", slack_sig}}), false},
      {"slack signature over another timestamp", "slack",
       hdr({{"X-Slack-Request-Timestamp", std::to_string(kNow - 1)},
            {"X-Slack-Signature", slack_sig}}),
       false},
      {"stripe", "stripe", hdr({{"Stripe-Signature", "t=" + ts + ",v1=" + stripe_sig}}), true},
      {"stripe last v1 matches", "stripe",
       hdr({{"Stripe-Signature",
             "t=" + ts + ", v1=" + std::string(64, '0') + ", v1=" + stripe_sig}}),
       true},
      {"stripe only first v1 matches", "stripe",
       hdr({{"Stripe-Signature", "t=" + ts + ",v1=" + stripe_sig + ",v1=" + std::string(64, '0')}}),
       false},
      {"stripe without t", "stripe", hdr({{"Stripe-Signature", "v1=" + stripe_sig}}), false},
      {"stripe 301 s old", "stripe",
       hdr({{"Stripe-Signature", "t=" + stale + ",v1=" + Hex256(stale + "." + kBody)}}), false},
      {"stripe 299 s old", "stripe",
       hdr({{"Stripe-Signature", "t=" + fresh_edge + ",v1=" + Hex256(fresh_edge + "." + kBody)}}),
       true},
      {"shopify", "shopify", hdr({{"X-Shopify-Hmac-Sha256", shopify_sig}}), true},
      {"shopify hex instead of base64", "shopify", hdr({{"X-Shopify-Hmac-Sha256", Hex256(kBody)}}),
       false},
      {"unknown scheme", "bitbucket", hdr({{"X-Signature", Hex256(kBody)}}), false},
  };
  // The verifier always gets kSecret, so the wrong-secret row differs only in the key its header
  // was signed with.
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyWebhookSig(c.provider, kSecret, c.header, kBody, kNow), c.want) << c.label;
  }
  // A signature over other bytes never passes.
  EXPECT_FALSE(VerifyWebhookSig("github", kSecret,
                                hdr({{"X-Hub-Signature-256", "sha256=" + Hex256(kBody)}}),
                                kBody + " ", kNow));
}

TEST(WebhookSigTest, EqSigAndStripeHeader) {
  // Outer blanks and letter case are both ignored.
  EXPECT_TRUE(EqSig("  AbC ", "abc"));
  // Equal but empty values must still fail, or a blank signature would match a blank expectation.
  EXPECT_FALSE(EqSig("", ""));
  EXPECT_FALSE(EqSig("abc", "abcd"));
  EXPECT_FALSE(EqSig("abd", "abc"));
  // Blanks around entries are trimmed, "v0" is an unused key, "junk" has no '=' and is skipped,
  // and the later v1 replaces "a" with "b".
  EXPECT_EQ(ParseStripeSig("t=1, v1=a ,v0=x,junk, v1=b"),
            std::make_pair(std::string("1"), std::string("b")));
  // Without a v1 entry the second string stays empty, which VerifyWebhookSig treats as a failed
  // check.
  EXPECT_EQ(ParseStripeSig("t=1=2"), std::make_pair(std::string("1=2"), std::string()));
  EXPECT_EQ(ParseStripeSig(""), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace zolmer::relay
