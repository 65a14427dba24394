/*
 * Turns checkout and portal requests into authenticated form POSTs, and checks webhook signatures
 * against a shared secret. CheckoutURL and PortalURL build a field map and hand it to Post, which
 * encodes and sends it and reduces the answer to a JSON object or an error; both then need a
 * non-empty "url" text in that object. The client's members are set in the constructor and only
 * read by its const calls. VerifyWebhook stands apart: it uses no client, and its caller supplies
 * the body, header, secret and current time.
 */
#include "control/stripe.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <vector>

#include "base/encoding.h"
#include "base/env.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/outbound/client.h"

namespace zolmer::control {

namespace {

std::shared_ptr<platform::outbound::Client> NewStripeHTTP() {
  platform::outbound::ClientOptions o;
  // The provider's own API: no address rule, one deadline for the whole call.
  o.timeout = std::chrono::seconds(20);
  o.max_body = kStripeMaxBody;
  return platform::outbound::NewClient(std::move(o));
}

// A variable holding only blanks comes out as "", so StripeFromEnv treats it like an unset one.
std::string Trimmed(const std::string& name) {
  return std::string(base::TrimSpace(base::Getenv(name)));
}

// The text member `key` of an object, "" when absent or not a text.
std::string TextMember(const base::Json& obj, std::string_view key) {
  // An error answer may carry a plain string where an object is expected, as in {"error":"boom"};
  // it ends here as "" instead of failing in the lookup.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns "" when the HMAC call fails, which a caller must rule out before comparing anything with
// the result.
std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return "";
  }
  // Only the len bytes written are encoded: SHA-256 gives 32, hence 64 hex digits, while the
  // buffer has room for the largest digest.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

std::optional<StripeConfig> StripeFromEnv() {
  // The values are positional and all of them texts, so a swapped order would still compile.
  StripeConfig c{Trimmed("STRIPE_SECRET_KEY"), Trimmed("STRIPE_PRICE_ID"),
                 Trimmed("STRIPE_WEBHOOK_SECRET")};
  if (c.secret_key.empty() || c.price_id.empty()) return std::nullopt;
  return c;
}

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // After the first pair out holds at least "=", so testing for emptiness puts "&" between pairs
    // and never in front.
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k);
    out += '=';
    out += base::QueryEscape(v);
  }
  return out;
}

StripeClient::StripeClient(StripeConfig config, std::string api_origin)
    : StripeClient(std::move(config), std::move(api_origin), NewStripeHTTP()) {}

StripeClient::StripeClient(StripeConfig config, std::string api_origin,
                           std::shared_ptr<platform::outbound::Client> http)
    : config_(std::move(config)), origin_(std::move(api_origin)), http_(std::move(http)) {}

base::Result<base::Json> StripeClient::Post(std::string_view path,
                                            const std::map<std::string, std::string>& form) const {
  platform::outbound::Request req;
  req.method = "POST";
  // Plain concatenation: path has to begin with "/" and the origin must not end with one.
  req.url = origin_ + std::string(path);
  // Basic authentication with the secret key as the user name and an empty password, hence the
  // trailing colon.
  req.headers.push_back({"Authorization", "Basic " + base::Base64Encode(config_.secret_key + ":")});
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = EncodeForm(form);
  // The call carries no deadline of its caller: the client's own 20 seconds bound it.
  auto resp = http_->Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  auto obj = base::JsonParse(resp->body);
  // Tested before the status, so a 502 with an HTML page and a 200 with a JSON array both end as
  // "bad response" with their status.
  if (!obj || !obj->is_object()) {
    return base::Fail("stripe: bad response (" + std::to_string(resp->status) + ")");
  }
  if (resp->status < 400) return *std::move(obj);
  std::string message;
  if (auto err = obj->find("error"); err != obj->end()) message = TextMember(*err, "message");
  if (message.empty()) message = "request failed";
  return base::Fail("stripe: " + message);
}

base::Result<std::string> StripeClient::CheckoutURL(std::string_view account_id,
                                                    std::string_view email,
                                                    std::string_view customer,
                                                    std::string_view success_url,
                                                    std::string_view cancel_url) const {
  std::map<std::string, std::string> form{
      {"mode", "subscription"},
      {"line_items[0][price]", config_.price_id},
      {"line_items[0][quantity]", "1"},
      {"success_url", std::string(success_url)},
      {"cancel_url", std::string(cancel_url)},
      {"client_reference_id", std::string(account_id)},
      {"subscription_data[metadata][account_id]", std::string(account_id)},
      {"allow_promotion_codes", "true"},
  };
  // The two fields are alternatives, and a known customer wins: given "cus_9" and an email, only
  // "customer" is sent. With neither, both stay out of the form.
  if (!customer.empty()) {
    form["customer"] = std::string(customer);
  } else if (!email.empty()) {
    form["customer_email"] = std::string(email);
  }
  auto obj = Post("/v1/checkout/sessions", form);
  if (!obj) return base::Fail(obj.error());
  std::string url = TextMember(*obj, "url");
  // A missing, empty or non-text url fails here, so a successful result is never an empty address.
  if (url.empty()) return base::Fail("stripe: no checkout url");
  return url;
}

base::Result<std::string> StripeClient::PortalURL(std::string_view customer,
                                                  std::string_view return_url) const {
  auto obj = Post("/v1/billing_portal/sessions",
                  {{"customer", std::string(customer)}, {"return_url", std::string(return_url)}});
  if (!obj) return base::Fail(obj.error());
  std::string url = TextMember(*obj, "url");
  if (url.empty()) return base::Fail("stripe: no portal url");
  return url;
}

bool VerifyWebhook(std::string_view body, std::string_view header, std::string_view secret,
                   base::Time now) {
  // An empty key still produces a well-formed HMAC that anybody could compute, so a missing secret
  // has to fail before any comparison.
  if (secret.empty() || header.empty()) return false;
  std::string_view stamp;
  bool have_stamp = false;
  std::vector<std::string_view> candidates;
  for (std::string_view piece : base::Split(header, ",")) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(piece.substr(0, eq));
    std::string_view value = base::TrimSpace(piece.substr(eq + 1));
    if (key == "t") {
      // A repeated "t" overwrites the earlier one, whereas each "v1" is kept as a candidate.
      stamp = value;
      have_stamp = true;
    } else if (key == "v1") {
      candidates.push_back(value);
    }
  }
  if (!have_stamp || candidates.empty()) return false;
  auto t = base::ParseInt(stamp, 10, 64);
  if (!t) return false;
  // The window is checked against the current time's bounds, which cannot overflow, rather than
  // by subtracting an arbitrary timestamp from it.
  const std::int64_t n = now.Unix();
  if (*t < n - kStripeSignatureTolerance || *t > n + kStripeSignatureTolerance) return false;
  // Signs the timestamp's text as received, not the parsed number, because printing the number
  // again could change its digits. For the same reason body must be the raw bytes, not
  // re-serialized JSON.
  std::string message(stamp);
  message += '.';
  message.append(body);
  const std::string expected = HMACSHA256Hex(secret, message);
  // Without this, a failed HMAC could match an empty "v1=" candidate.
  if (expected.empty()) return false;
  // Set by a match and never cleared, so one right signature suffices wherever it stands among
  // wrong ones.
  bool ok = false;
  for (std::string_view c : candidates) {
    // Length first, then every byte without an early exit.
    if (base::ConstantTimeEqual(c, expected)) ok = true;
  }
  return ok;
}

}  // namespace zolmer::control
