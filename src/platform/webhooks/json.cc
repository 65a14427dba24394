/*
 * Builds the JSON objects for endpoints and deliveries one named field at a time, so a field added
 * to a record stays out until a line for it is added here.
 */
#include "platform/webhooks/json.h"

namespace zolmer::platform::webhooks {

base::OrderedJson EndpointJSON(const Endpoint& e) {
  base::OrderedJson out;
  out["id"] = e.id;
  out["accountId"] = e.account_id;
  out["url"] = e.url;
  // Starting from an array gives an endpoint without filters [] here.
  out["events"] = base::OrderedJson::array();
  for (const auto& f : e.events) out["events"].push_back(f);
  out["disabled"] = e.disabled;
  out["failureCount"] = e.failure_count;
  out["createdAt"] = base::FormatRFC3339Nano(e.created_at);
  return out;
}

base::OrderedJson DeliveryJSON(const Delivery& d) {
  base::OrderedJson out;
  out["id"] = d.id;
  out["endpointId"] = d.endpoint_id;
  out["accountId"] = d.account_id;
  out["eventId"] = d.event_id;
  out["eventType"] = d.event_type;
  out["status"] = d.status;
  out["attempts"] = d.attempts;
  out["responseCode"] = d.response_code;
  out["nextAttempt"] = base::FormatRFC3339Nano(d.next_attempt);
  out["createdAt"] = base::FormatRFC3339Nano(d.created_at);
  // Written for undelivered entries too, as the zero time.
  out["deliveredAt"] = base::FormatRFC3339Nano(d.delivered_at);
  if (!d.last_error.empty()) out["lastError"] = d.last_error;
  return out;
}

}  // namespace zolmer::platform::webhooks
