/*
 * Checks the environment settings, the form calls and the webhook signature check from the
 * outside. The client tests start a local HttpPeer, point a StripeClient at its address and
 * inspect either the request it recorded or the error that came back. The webhook test signs its
 * own headers with Sign and runs them against a fixed current time, so its window edges are exact.
 * Most behaviour is laid out in case tables, where a failing row is identified by the value
 * streamed after the assertion.
 */
#include "control/stripe.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "http/form.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::control {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;

// The provider's signature: hex HMAC-SHA256 over "<t>.<body>".
std::string Sign(std::string_view secret, std::string_view t, std::string_view body) {
  // Computes the signature apart from the code under test, so a mistake there is not mirrored
  // here. The timestamp is taken as text, which lets a test sign values that are not numbers, such
  // as "abc".
  const std::string msg = std::string(t) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

PeerResponse JSON(int status, std::string body) {
  return PeerResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The environment belongs to the whole process, so the three variables are removed both before and
// after a test. The destructor also runs when an ASSERT leaves the test early. Values set before
// the test are not put back.
class EnvGuard {
 public:
  EnvGuard() { Clear(); }
  ~EnvGuard() { Clear(); }
  static void Clear() {
    for (const char* n : {"STRIPE_SECRET_KEY", "STRIPE_PRICE_ID", "STRIPE_WEBHOOK_SECRET"}) {
      ::unsetenv(n);
    }
  }
};

TEST(StripeFromEnvTest, NeedsTheKeyAndThePrice) {
  EnvGuard guard;
  EXPECT_FALSE(StripeFromEnv().has_value());
  ::setenv("STRIPE_SECRET_KEY", " sk_test_1 ", 1);
  ::setenv("STRIPE_PRICE_ID", "", 1);
  // A key alone is not enough: the price is set but empty.
  EXPECT_FALSE(StripeFromEnv().has_value());
  ::setenv("STRIPE_PRICE_ID", "  ", 1);
  // Blanks count as empty because trimming comes before the emptiness check.
  EXPECT_FALSE(StripeFromEnv().has_value());
  ::setenv("STRIPE_PRICE_ID", "\tprice_9\n", 1);
  auto c = StripeFromEnv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->secret_key, "sk_test_1");
  EXPECT_EQ(c->price_id, "price_9");
  EXPECT_EQ(c->webhook_secret, "");  // no webhook secret does not disable the provider
  ::setenv("STRIPE_WEBHOOK_SECRET", " whsec_x ", 1);
  // Each call reads the environment again, so the variable set just above shows up without any
  // reset.
  EXPECT_EQ(StripeFromEnv()->webhook_secret, "whsec_x");
}

TEST(StripeClientTest, CheckoutAndPortalForms) {
  HttpPeer peer([](const PeerRequest& r) {
    return JSON(200, R"({"id":"cs_1","url":"https://pay.example/)" + r.target.substr(1) + "\"}");
  });
  // The constructor without an HTTP client is used on purpose, so the requests pass through the
  // real outbound client.
  StripeClient client({"sk_test_secret", "price_123", "whsec"}, peer.URL(""));

  // One row for each outcome of the choice between customer and email: customer wins over email,
  // email alone, and neither.
  struct Case {
    std::string customer;
    std::string email;
    bool has_customer;
    bool has_email;
  } cases[] = {
      {"cus_9", "owner@example.test", true, false},
      {"", "owner@example.test", false, true},
      {"", "", false, false},
  };
  for (const auto& k : cases) {
    auto url =
        client.CheckoutURL("acct_1", k.email, k.customer, "https://zolmer.test/billing?upgraded=1",
                           "https://zolmer.test/billing");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, "https://pay.example/v1/checkout/sessions");
    // The calls run one after another, so the last recorded request is the one just made.
    const PeerRequest got = peer.Requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/checkout/sessions");
    EXPECT_EQ(got.HeaderValue("Authorization"), "Basic " + base::Base64Encode("sk_test_secret:"));
    EXPECT_EQ(got.HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
    const http::Values form = http::ParseQuery(got.body).values;
    EXPECT_EQ(form.Get("mode"), "subscription");
    EXPECT_EQ(form.Get("line_items[0][price]"), "price_123");
    EXPECT_EQ(form.Get("line_items[0][quantity]"), "1");
    EXPECT_EQ(form.Get("success_url"), "https://zolmer.test/billing?upgraded=1");
    EXPECT_EQ(form.Get("cancel_url"), "https://zolmer.test/billing");
    EXPECT_EQ(form.Get("client_reference_id"), "acct_1");
    EXPECT_EQ(form.Get("subscription_data[metadata][account_id]"), "acct_1");
    EXPECT_EQ(form.Get("allow_promotion_codes"), "true");
    // Asks for presence rather than a value, since an empty field sent by mistake must not pass
    // for an absent one.
    EXPECT_EQ(form.Has("customer"), k.has_customer) << k.customer;
    EXPECT_EQ(form.Has("customer_email"), k.has_email) << k.email;
    if (k.has_customer) {
      EXPECT_EQ(form.Get("customer"), k.customer);
    }
    if (k.has_email) {
      EXPECT_EQ(form.Get("customer_email"), k.email);
    }
    // Keys in byte order, names and values escaped.
    std::vector<std::string> keys;
    for (const auto& [key, value] : form.pairs()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Looks at the raw body because the parsed form has its names decoded, which would hide
    // brackets sent without escaping.
    EXPECT_NE(got.body.find("line_items%5B0%5D%5Bprice%5D=price_123"), std::string::npos)
        << got.body;
  }

  auto portal = client.PortalURL("cus_9", "https://zolmer.test/billing");
  ASSERT_TRUE(portal.has_value()) << portal.error().message();
  EXPECT_EQ(*portal, "https://pay.example/v1/billing_portal/sessions");
  const http::Values form = http::ParseQuery(peer.Requests().back().body).values;
  // The count rules out extra fields, for instance ones that belong only to a checkout.
  EXPECT_EQ(form.pairs().size(), 2u);
  EXPECT_EQ(form.Get("customer"), "cus_9");
  EXPECT_EQ(form.Get("return_url"), "https://zolmer.test/billing");
}

// Every answer is tried on both calls. The expected messages agree where Post itself fails and
// differ only in the last three rows, where Post succeeds and each caller misses a usable url.
TEST(StripeClientTest, ErrorAnswers) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string checkout_error;
    std::string portal_error;
  } cases[] = {
      {400, "application/json", R"({"error":{"message":"No such price: 'price_x'"}})",
       "stripe: No such price: 'price_x'", "stripe: No such price: 'price_x'"},
      {402, "application/json", R"({"error":{"type":"card_error"}})", "stripe: request failed",
       "stripe: request failed"},
      {500, "application/json", R"({"error":"boom"})", "stripe: request failed",
       "stripe: request failed"},
      {502, "text/html", "<html><body>Bad gateway</body></html>", "stripe: bad response (502)",
       "stripe: bad response (502)"},
      {200, "application/json", "[1,2]", "stripe: bad response (200)",
       "stripe: bad response (200)"},
      {200, "application/json", R"({"id":"cs_1"})", "stripe: no checkout url",
       "stripe: no portal url"},
      {200, "application/json", R"({"url":""})", "stripe: no checkout url",
       "stripe: no portal url"},
      {200, "application/json", R"({"url":7})", "stripe: no checkout url", "stripe: no portal url"},
  };
  for (const auto& k : cases) {
    // The handler refers to the current row, which is sound because the peer is created and
    // destroyed within the same pass of the loop.
    HttpPeer peer([&](const PeerRequest&) {
      return PeerResponse{
          .status = k.status, .headers = {{"Content-Type", k.content_type}}, .body = k.body};
    });
    StripeClient client({"sk", "price", ""}, peer.URL(""));
    auto checkout = client.CheckoutURL("a", "e@example.test", "", "s", "c");
    ASSERT_FALSE(checkout.has_value()) << k.body;
    EXPECT_EQ(checkout.error().message(), k.checkout_error) << k.body;
    auto portal = client.PortalURL("cus", "r");
    ASSERT_FALSE(portal.has_value()) << k.body;
    EXPECT_EQ(portal.error().message(), k.portal_error) << k.body;
  }
}

TEST(StripeClientTest, TransportErrorIsReturned) {
  int port = 0;
  {
    // Serves only to obtain a port number: the peer is destroyed at the end of the block, so the
    // call below should find nobody listening there.
    HttpPeer gone([](const PeerRequest&) { return PeerResponse{}; });
    port = gone.port();
  }
  StripeClient client({"sk", "price", ""}, "http://127.0.0.1:" + std::to_string(port));
  auto checkout = client.CheckoutURL("a", "", "", "s", "c");
  ASSERT_FALSE(checkout.has_value());
  // The "stripe:" prefix marks errors built from an answer; a transport error passes through Post
  // unchanged and must lack it.
  EXPECT_FALSE(checkout.error().message().starts_with("stripe:")) << checkout.error().message();
}

TEST(VerifyWebhookTest, SignatureHeader) {
  // A fixed time makes the edges exact: with a tolerance of 300 seconds, 1799999700 and 1800000300
  // still pass, and one second beyond either fails.
  const base::Time now = base::Time::Unix(1'800'000'000);
  const std::string body = R"({"id":"evt_1","type":"invoice.paid"})";
  const std::string secret = "whsec_test";
  auto at = [&](std::int64_t offset) { return std::to_string(now.Unix() + offset); };
  const std::string t = at(0);
  const std::string good = Sign(secret, t, body);
  // Well formed and of the right length, but made with another secret, so only the comparison
  // itself can reject it.
  const std::string bad = Sign("other", t, body);
  // Rows with an odd timestamp carry a signature that is right for that very text, so the refusal
  // must come from parsing or from the window. The rows cutting the signature to 63 digits or
  // adding a 65th check that a shared prefix is not enough.
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"t=" + t + ",v1=" + good, true},
      {"t=" + t + ",v1=" + bad + ",v1=" + good, true},  // the second candidate is right
      {"t=" + t + ",v1=" + bad, false},
      {"t=" + t + ",v0=" + good + ",v2=" + good, false},  // signatures only under other keys
      {"t=" + t, false},
      {"v1=" + good, false},
      {" t = " + t + " , v1 = " + good + " ", true},  // blanks around keys and values
      {"t=" + t + ",junk,v1=" + good, true},          // a piece without "=" is skipped
      {"t=1,t=" + t + ",v1=" + good, true},           // a later timestamp replaces one
      {"t=" + at(-300) + ",v1=" + Sign(secret, at(-300), body), true},
      {"t=" + at(-301) + ",v1=" + Sign(secret, at(-301), body), false},
      {"t=" + at(300) + ",v1=" + Sign(secret, at(300), body), true},
      {"t=" + at(301) + ",v1=" + Sign(secret, at(301), body), false},
      // Right signatures over timestamps that are not whole numbers of seconds.
      {"t=" + t + ".5,v1=" + Sign(secret, t + ".5", body), false},
      {"t=abc,v1=" + Sign(secret, "abc", body), false},
      {"t=,v1=" + Sign(secret, "", body), false},
      // Timestamps at the ends of the 64-bit range must not wrap into the window.
      {"t=9223372036854775807,v1=" + Sign(secret, "9223372036854775807", body), false},
      {"t=-9223372036854775808,v1=" + Sign(secret, "-9223372036854775808", body), false},
      {"t=99999999999999999999,v1=" + Sign(secret, "99999999999999999999", body), false},
      {"t=" + t + ",v1=" + good.substr(0, 63), false},
      {"t=" + t + ",v1=" + good + "0", false},
      {"t=" + t + ",v1=" + base::ToLowerASCII(good), true},
      {"", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(VerifyWebhook(body, k.header, secret, now), k.want) << k.header;
  }
  // No secret: nothing verifies.
  EXPECT_FALSE(VerifyWebhook(body, "t=" + t + ",v1=" + Sign("", t, body), "", now));
  // The body is part of what is signed.
  EXPECT_FALSE(VerifyWebhook(body + " ", "t=" + t + ",v1=" + good, secret, now));
}

// The map puts "a" before "b" before "c[0]" whatever the order written here. In the values "&"
// becomes %26, "=" becomes %3D and a blank "+", while "é" is escaped as its two UTF-8 bytes, C3
// and A9.
TEST(EncodeFormTest, SortedAndEscaped) {
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "1&2=3"}, {"c[0]", "é"}}),
            "a=1%262%3D3&b=x+y&c%5B0%5D=%C3%A9");
  // No fields give an empty body, without a stray "&" or "=".
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace zolmer::control
