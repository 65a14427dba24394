#pragma once
// The control plane's whole contact with the payment provider: the settings read from the
// environment, one form-encoded API call, the checkout and billing-portal sessions, and the
// check of the signature header on incoming webhooks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "control/server.h"

namespace zolmer::platform::outbound {
class Client;
}  // namespace zolmer::platform::outbound

namespace zolmer::control {

// The provider's REST API. Only the server's options replace it (tests reach a local stand-in).
inline constexpr std::string_view kStripeAPIOrigin = "https://api.stripe.com";
// The most of an answer (and of a webhook body) read into memory.
inline constexpr std::size_t kStripeMaxBody = 1 << 20;
// How far a webhook's timestamp may lie from now, either way, in seconds.
inline constexpr std::int64_t kStripeSignatureTolerance = 300;

// STRIPE_SECRET_KEY, STRIPE_PRICE_ID and STRIPE_WEBHOOK_SECRET, each trimmed; none when the key
// or the price id is empty (a missing webhook secret only makes every webhook fail).
std::optional<StripeConfig> StripeFromEnv();

// The fields as application/x-www-form-urlencoded text, keys in byte order.
std::string EncodeForm(const std::map<std::string, std::string>& fields);

// Calls of the provider's API with one configuration, over one HTTP client (20 s a call, 1 MiB
// an answer, any destination address).
class StripeClient {
 public:
  StripeClient(StripeConfig config, std::string api_origin);
  // A client over a given HTTP client (tests).
  StripeClient(StripeConfig config, std::string api_origin,
               std::shared_ptr<platform::outbound::Client> http);

  // POSTs the form to the API path; the decoded JSON object of a status below 400, else
  // "stripe: <message>" ("request failed" without one), "stripe: bad response (<status>)" for an
  // answer that is not a JSON object, or the transport error.
  base::Result<base::Json> Post(std::string_view path,
                                const std::map<std::string, std::string>& form) const;
  // A subscription checkout of one unit of the price for the workspace; the checkout's address.
  base::Result<std::string> CheckoutURL(std::string_view account_id, std::string_view email,
                                        std::string_view customer, std::string_view success_url,
                                        std::string_view cancel_url) const;
  // A billing-portal session of the customer; the portal's address.
  base::Result<std::string> PortalURL(std::string_view customer, std::string_view return_url) const;

  const StripeConfig& config() const { return config_; }

 private:
  StripeConfig config_;
  std::string origin_;
  std::shared_ptr<platform::outbound::Client> http_;
};

// Whether the signature header ("t=<unix seconds>,v1=<hex>,...") signs body with secret and a
// timestamp within kStripeSignatureTolerance seconds of now.
bool VerifyWebhook(std::string_view body, std::string_view header, std::string_view secret,
                   base::Time now);

}  // namespace zolmer::control
