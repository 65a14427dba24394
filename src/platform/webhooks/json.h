#pragma once

#include "base/json.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::platform::webhooks {

// The JSON forms the API shows: never the secret or the payload; times in RFC 3339 with
// nanoseconds; "lastError" only when set.
base::OrderedJson EndpointJSON(const Endpoint& endpoint);
base::OrderedJson DeliveryJSON(const Delivery& delivery);

}  // namespace zolmer::platform::webhooks
