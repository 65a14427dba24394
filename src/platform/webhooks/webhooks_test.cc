/*
 * Tests for the webhook rules that need no store: URL checks, signatures, retry waits, event
 * filters, attempt outcomes, secrets and JSON output. Most work from fixed inputs and exact
 * expected values, while signatures are compared with a second HMAC computation. The tests share
 * no state, but inside the retry-rule and JSON tests later steps reuse records changed by earlier
 * ones, so the order of statements matters there.
 */
#include "platform/webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/quote.h"
#include "platform/webhooks/json.h"

namespace zolmer::platform::webhooks {
namespace {

TEST(ValidateURLTest, PublicHTTPSWithoutCredentialsOrFragment) {
  struct Case {
    const char* url;
    bool https_only;
    bool with_http;
  } cases[] = {
      {"https://hooks.example.com/in", true, true},
      {"  https://hooks.example.com:8443/in?token=a&b=c  ", true, true},
      {"HTTPS://Hooks.Example.com", true, true},
      {"http://hooks.example.com/in", false, true},
      {"https://user:pw@hooks.example.com/", false, false},
      {"https://user@hooks.example.com/", false, false},
      {"https://hooks.example.com/#frag", false, false},
      {"https://hooks.example.com/#", false, false},
      {"https:///path", false, false},
      {"https://:443/", false, false},
      {"https:hooks.example.com", false, false},
      {"ftp://hooks.example.com/", false, false},
      {"ws://hooks.example.com/", false, false},
      {"hooks.example.com/in", false, false},
      {"", false, false},
      {"https://hooks.example.com:99999/", false, false},
      {"https://hooks.example.com:0/", false, false},
      {"https://[::1/", false, false},
      {"https://hooks.example.com/a\nb", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateURL(c.url, false).has_value(), c.https_only) << base::Quote(c.url);
    EXPECT_EQ(ValidateURL(c.url, true).has_value(), c.with_http) << c.url;
    // The error is checked with HTTP allowed, so each URL refused in that mode must report
    // kInvalidEndpoint and not a parser error.
    if (auto got = ValidateURL(c.url, true); !got) {
      EXPECT_TRUE(got.error().Is(kInvalidEndpoint));
    }
  }
}

// Uses OpenSSL's one-shot HMAC call over an already joined message, a different route from the
// piecewise updates in Sign. The 32-byte buffer is exactly one SHA-256 digest.
std::string ReferenceHMAC(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

TEST(SignTest, HMACOfTimestampDotBody) {
  EXPECT_EQ(Sign("whsec_abc", "1700000000", R"({"a":1})"),
            ReferenceHMAC("whsec_abc", R"(1700000000.{"a":1})"));
  // With an empty payload the dot is still signed.
  EXPECT_EQ(Sign("whsec_abc", "1700000000", ""), ReferenceHMAC("whsec_abc", "1700000000."));
  // The explicit lengths keep the embedded NUL, which a plain literal would end at: 3 payload
  // bytes, and 5 once "1." is put in front.
  EXPECT_EQ(Sign("k", "1", std::string("a\0b", 3)), ReferenceHMAC("k", std::string("1.a\0b", 5)));
}

TEST(RetryDelayTest, DoublesFromTwoSecondsUpToAnHour) {
  using std::chrono::seconds;
  // The rows cover both ends of the clamp: -5 and 0 act as 1, 11 is the last value below the cap,
  // and 12 is the first to reach it.
  const std::pair<int, base::Duration> cases[] = {
      {-5, seconds(2)},
      {0, seconds(2)},
      {1, seconds(2)},
      {2, seconds(4)},
      {3, seconds(8)},
      {7, seconds(128)},
      {11, seconds(2048)},
      {12, std::chrono::hours(1)},
      {13, std::chrono::hours(1)},
      {1000, std::chrono::hours(1)},
  };
  for (const auto& [attempts, want] : cases) EXPECT_EQ(RetryDelay(attempts), want) << attempts;
}

TEST(EventFiltersTest, NormaliseAndMatch) {
  // Four filters go in and three come out: the first two become equal once trimmed and
  // lower-cased, and the rest shows the sorting.
  auto got = NormalizeEvents({" Key.Create ", "key.create", "mail.*", "audit.Export"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"audit.export", "key.create", "mail.*"}));

  // These filters go straight to EventMatches. ".*" leaves the prefix ".", so it matches ".x" but
  // not "x".
  const std::vector<std::string> filters = {"key.*", "mail.sent", ".*"};
  struct Case {
    const char* type;
    bool match;
  } cases[] = {{"key.create", true},   {"key.", true},      {"key", false},
               {"keys.create", false}, {"mail.sent", true}, {"mail.sent.x", false},
               {"Mail.sent", false},   {".x", true},        {"x", false}};
  for (const auto& c : cases) EXPECT_EQ(EventMatches(filters, c.type), c.match) << c.type;
  // A lone star has no ".*" ending, so it is compared as literal text and matches nothing here.
  EXPECT_FALSE(EventMatches({"*"}, "key.create"));
}

TEST(RetryRuleTest, AttemptOutcomes) {
  const base::Time now = base::Time::Unix(1'900'000'000);
  // The third attempt has failed, so the wait is 2^3 = 8 seconds.
  Delivery d{.status = std::string(kProcessing), .attempts = 3, .next_attempt = now};
  ApplyAttempt(d, now, "boom");
  EXPECT_EQ(d.status, kPending);
  EXPECT_EQ(d.next_attempt, now + std::chrono::seconds(8));
  EXPECT_EQ(d.last_error, "boom");

  // The same record is used again, still holding the next attempt set above. Failing it an hour
  // later must leave that time untouched.
  d.attempts = 8;
  ApplyAttempt(d, now + std::chrono::hours(1), "boom");
  EXPECT_EQ(d.status, kFailed);
  EXPECT_EQ(d.next_attempt, now + std::chrono::seconds(8)) << "a failed delivery keeps its time";

  // Starting at 4, one delivery failed for good reaches the limit of 5. This relies on d having
  // just become kFailed.
  Endpoint e{.failure_count = 4};
  UpdateEndpoint(e, d);
  EXPECT_EQ(e.failure_count, 5);
  EXPECT_TRUE(e.disabled);

  Delivery ok{.attempts = 2};
  ApplyAttempt(ok, now, "");
  EXPECT_EQ(ok.status, kDelivered);
  EXPECT_EQ(ok.delivered_at, now);
  Endpoint healthy{.failure_count = 3};
  UpdateEndpoint(healthy, ok);
  EXPECT_EQ(healthy.failure_count, 0);
  // The pending status stands for an attempt that will be retried.
  Delivery retry{.status = std::string(kPending)};
  UpdateEndpoint(healthy, retry);
  EXPECT_EQ(healthy.failure_count, 0) << "a retry leaves the count alone";
}

TEST(SecretTest, PrefixAndRandomPart) {
  auto a = NewEndpointSecret();
  auto b = NewEndpointSecret();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits without padding; the
  // 6-character prefix brings the total to 49.
  EXPECT_EQ(a->size(), 49u);
  EXPECT_TRUE(a->starts_with("whsec_"));
  EXPECT_NE(*a, *b);
  // Skipping 6 characters drops the prefix, leaving just the encoded random part to decode.
  EXPECT_TRUE(base::Base64Decode(a->substr(6), base::Base64Alphabet::kURL, false).has_value());
}

// Whole encoded strings are compared, so an added, renamed or reordered field fails the test as
// surely as a leaked secret would.
TEST(JSONTest, NeverShowsSecretsOrPayloads) {
  Endpoint e{.id = "e1",
             .account_id = "a1",
             .url = "https://x.example/",
             .secret = "whsec_secret",
             .events = {"a.b"},
             .failure_count = 2,
             .created_at = base::Time::Unix(1'700'000'000, 500'000'000)};
  EXPECT_EQ(base::JsonEncode(EndpointJSON(e)),
            R"({"id":"e1","accountId":"a1","url":"https://x.example/","events":["a.b"],)"
            R"("disabled":false,"failureCount":2,"createdAt":"2023-11-14T22:13:20.5Z"})");
  Delivery d{.id = "d1",
             .endpoint_id = "e1",
             .account_id = "a1",
             .event_id = "ev",
             .event_type = "a.b",
             .payload = "{\"secret\":1}",
             .status = "pending",
             .attempts = 1,
             .next_attempt = base::Time::Unix(1'700'000'002),
             .created_at = base::Time::Unix(1'700'000'000)};
  // The error text is still empty here and lastError is absent from the output, whereas the unset
  // delivery time is written as the zero time in year 1.
  EXPECT_EQ(base::JsonEncode(DeliveryJSON(d)),
            R"({"id":"d1","endpointId":"e1","accountId":"a1","eventId":"ev","eventType":"a.b",)"
            R"("status":"pending","attempts":1,"responseCode":0,)"
            R"("nextAttempt":"2023-11-14T22:13:22Z","createdAt":"2023-11-14T22:13:20Z",)"
            R"("deliveredAt":"0001-01-01T00:00:00Z"})");
  // Once an error is set on the same record, the key must appear.
  d.last_error = "endpoint returned HTTP 500";
  EXPECT_EQ(DeliveryJSON(d).at("lastError"), "endpoint returned HTTP 500");
}

}  // namespace
}  // namespace zolmer::platform::webhooks
