#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zolmer::platform::webhooks {

extern const base::Error kNoDeliveryDue;    // "webhooks: no delivery due"
extern const base::Error kWebhookNotFound;  // "webhooks: not found"
extern const base::Error kInvalidEndpoint;  // "webhooks: invalid endpoint"

// A workspace's receiver of signed event POSTs.
struct Endpoint {
  std::string id;
  std::string account_id;
  std::string url;
  std::string secret;               // signing secret; handed out once, never serialised
  std::vector<std::string> events;  // filters: an event type, or a prefix ending in ".*"
  bool disabled = false;
  int failure_count = 0;  // deliveries failed for good since the last success
  base::Time created_at;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";

// One queued POST of one event to one endpoint.
struct Delivery {
  std::string id;
  std::string endpoint_id;
  std::string account_id;
  std::string event_id;
  std::string event_type;
  std::string payload;    // the JSON body; never serialised
  std::string status;     // kPending, kProcessing, kDelivered or kFailed
  int attempts = 0;       // attempts started so far
  int response_code = 0;  // of the last attempt; 0 when no answer came
  base::Time next_attempt;
  base::Time created_at;
  base::Time delivered_at;  // zero until delivered
  std::string last_error;

  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// A claimed delivery with its endpoint (secret included), for the dispatcher.
struct ClaimedDelivery {
  Delivery delivery;
  Endpoint endpoint;
};

// A new endpoint (without its secret) and the secret, shown once.
struct CreatedEndpoint {
  Endpoint endpoint;
  std::string secret;
};

// Where endpoints and the delivery queue live (both stores implement it). Claims are atomic, so
// several dispatchers may share one store.
class Repository {
 public:
  virtual ~Repository() = default;

  // The due pending delivery with the earliest next attempt, now marked processing with one more
  // attempt; kNoDeliveryDue when none is due. A due delivery of a disabled or missing endpoint is
  // failed on the way and the claim goes on to the next due one.
  virtual base::Result<ClaimedDelivery> ClaimWebhookDelivery(const base::Context& ctx,
                                                             base::Time now) = 0;
  // Records the outcome of the claimed delivery's attempt (error_text empty on success) by the
  // retry rule (ApplyAttempt, UpdateEndpoint). kWebhookNotFound when the delivery is gone.
  virtual base::Result<void> CompleteWebhookDelivery(const Delivery& delivery, int status,
                                                     std::string_view error_text,
                                                     base::Time now) = 0;
  // A new endpoint with normalised filters (kInvalidEndpoint for bad ones); the workspace must
  // exist. The URL is stored as given: callers check it with ValidateURL.
  virtual base::Result<CreatedEndpoint> CreateWebhookEndpoint(
      std::string_view account_id, std::string_view url,
      const std::vector<std::string>& events) = 0;
  // Deletes the workspace's endpoint and all its deliveries; kWebhookNotFound when the workspace
  // has no such endpoint.
  virtual base::Result<void> DeleteWebhookEndpoint(std::string_view account_id,
                                                   std::string_view endpoint_id) = 0;
  // Queues one delivery per enabled endpoint of the workspace whose filters match, at most one per
  // endpoint and event id ever.
  virtual base::Result<void> EnqueueWebhook(std::string_view account_id, std::string_view event_id,
                                            std::string_view event_type,
                                            std::string_view payload) = 0;
  // The workspace's deliveries newest first, without payloads, from offset, at most limit.
  virtual base::Result<std::vector<Delivery>> WebhookDeliveries(std::string_view account_id,
                                                                int limit, int offset) = 0;
  // The workspace's endpoints oldest first, without secrets.
  virtual base::Result<std::vector<Endpoint>> WebhookEndpoints(std::string_view account_id) = 0;
};

// Whether text is an acceptable endpoint URL: it parses, has a host, no user information, no
// fragment, and the scheme "https" (or "http" when allow_http). A query is fine.
base::Result<void> ValidateURL(std::string_view text, bool allow_http);

// The lower-case hexadecimal HMAC-SHA256, keyed with the secret, of timestamp "." payload. The
// request carries it as "X-Zolmer-Signature: v1=<signature>".
std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view payload);

// The wait after a failed attempt: 2^n seconds with n = attempts clamped to 1..12, at most one
// hour.
base::Duration RetryDelay(int attempts);

// The rules both stores apply, inside their atomic operations.

inline constexpr int kMaxAttempts = 8;           // the eighth failed attempt fails the delivery
inline constexpr int kDisableAfterFailures = 5;  // failed deliveries in a row disable an endpoint
inline constexpr std::size_t kMaxFilterBytes = 100;

// Filters trimmed and lower-cased, repeats dropped, sorted; kInvalidEndpoint for an empty list or
// a filter that is empty, longer than 100 bytes or has no ".".
base::Result<std::vector<std::string>> NormalizeEvents(const std::vector<std::string>& events);

// Whether a filter equals the event type, or is "<prefix>.*" and the type begins with "<prefix>.".
bool EventMatches(const std::vector<std::string>& filters, std::string_view event_type);

// The outcome of one attempt (attempts already counts it): delivered on an empty error text,
// failed after the eighth attempt, otherwise pending again after RetryDelay(attempts).
void ApplyAttempt(Delivery& delivery, base::Time now, std::string_view error_text);

// The endpoint after one of its deliveries was completed: a success resets the failure count, a
// delivery that failed for good adds one, and the fifth in a row disables the endpoint.
void UpdateEndpoint(Endpoint& endpoint, const Delivery& completed);

// A signing secret: a fixed prefix and the unpadded base64url text of 32 random bytes.
inline constexpr std::string_view kSecretPrefix = "whsec_";
base::Result<std::string> NewEndpointSecret();

}  // namespace zolmer::platform::webhooks
