/*
 * Rules for webhook URLs, event filters, signatures, retries and disabling endpoints, kept apart
 * from storage so that a store can apply them inside its own lock. The functions keep no changing
 * state between calls; the outcome rules write only to the records passed in. For a finished
 * attempt, ApplyAttempt settles the delivery first and UpdateEndpoint then reads the resulting
 * status.
 */
#include "platform/webhooks/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace zolmer::platform::webhooks {

const base::Error kNoDeliveryDue = base::Error::New("webhooks: no delivery due");
const base::Error kWebhookNotFound = base::Error::New("webhooks: not found");
const base::Error kInvalidEndpoint = base::Error::New("webhooks: invalid endpoint");

base::Result<void> ValidateURL(std::string_view text, bool allow_http) {
  text = base::TrimSpace(text);
  // A fragment is never sent to the server; an empty one still marks a URL nobody meant.
  if (text.find('#') != std::string_view::npos) return base::Fail(kInvalidEndpoint);
  auto u = base::ParseURL(text);
  if (!u || u->has_user || u->Hostname().empty()) return base::Fail(kInvalidEndpoint);
  if (!(u->scheme == "https" || (allow_http && u->scheme == "http"))) {
    return base::Fail(kInvalidEndpoint);
  }
  // A URL without a port passes. Port 99999 is a readable number, yet the range check refuses it.
  if (const std::string port = u->Port(); !port.empty()) {
    auto n = base::Atoi(port);
    if (!n || *n < 1 || *n > 65535) return base::Fail(kInvalidEndpoint);
  }
  return {};
}

std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view payload) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest_name[] = "SHA256";
  // A size of 0 makes OpenSSL measure the digest name itself. HMAC has no default digest, so it
  // has to be named here.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(secret.data());
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty[1] = {0};
  EVP_MAC_init(ctx, secret.empty() ? kEmpty : key, secret.size(), params);
  // The three updates feed one continuous message, so no joined copy is built. Lengths are passed
  // explicitly, so NUL bytes in the payload are signed too.
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(timestamp.data()), timestamp.size());
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("."), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

base::Duration RetryDelay(int attempts) {
  // The clamp also keeps the shift within range. At 11 the wait is 2048 seconds; at 12 it would be
  // 4096, so the one-hour cap applies.
  const int n = std::clamp(attempts, 1, 12);
  return std::min<base::Duration>(std::chrono::seconds(std::int64_t{1} << n),
                                  std::chrono::hours(1));
}

base::Result<std::vector<std::string>> NormalizeEvents(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string f = base::ToLowerASCII(base::TrimSpace(e));
    // Length is measured after trimming, and one bad filter rejects the whole list. A bare "*"
    // fails for want of a dot.
    if (f.empty() || f.size() > kMaxFilterBytes || f.find('.') == std::string::npos) {
      return base::Fail(kInvalidEndpoint);
    }
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  if (out.empty()) return base::Fail(kInvalidEndpoint);
  std::sort(out.begin(), out.end());
  return out;
}

bool EventMatches(const std::vector<std::string>& filters, std::string_view event_type) {
  for (const auto& f : filters) {
    if (f == event_type) return true;
    // Only the star is cut off. "key.*" leaves "key.", which matches "key.create" but not
    // "keys.create". The event type is compared as given, without lower-casing.
    if (f.size() >= 2 && f.ends_with(".*") &&
        event_type.starts_with(std::string_view(f).substr(0, f.size() - 1))) {
      return true;
    }
  }
  return false;
}

void ApplyAttempt(Delivery& delivery, base::Time now, std::string_view error_text) {
  // Assigned on every outcome, so a success clears the error of an earlier attempt.
  delivery.last_error = std::string(error_text);
  if (error_text.empty()) {
    delivery.status = std::string(kDelivered);
    delivery.delivered_at = now;
  } else if (delivery.attempts >= kMaxAttempts) {
    delivery.status = std::string(kFailed);
  } else {
    delivery.status = std::string(kPending);
    delivery.next_attempt = now + RetryDelay(delivery.attempts);
  }
}

void UpdateEndpoint(Endpoint& endpoint, const Delivery& completed) {
  if (completed.status == kDelivered) {
    // A pending status reaches neither branch, so a retry leaves the count alone. A success zeroes
    // the count but does not enable a disabled endpoint again.
    endpoint.failure_count = 0;
  } else if (completed.status == kFailed) {
    ++endpoint.failure_count;
    if (endpoint.failure_count >= kDisableAfterFailures) endpoint.disabled = true;
  }
}

base::Result<std::string> NewEndpointSecret() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return std::string(kSecretPrefix) + base::Base64URLRaw(*bytes);
}

}  // namespace zolmer::platform::webhooks
