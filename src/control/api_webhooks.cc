// The automation API's webhook endpoints, their test event and the delivery log.
#include <limits>

#include "base/env.h"
#include "base/strings.h"
#include "control/api.h"
#include "control/routes.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::control {
namespace {

using base::Json;
using base::OrderedJson;
namespace hook = platform::webhooks;

// Each handler below calls this when the store offers no webhook repository. It comes before
// authentication, so the 503 is sent whatever key the request carries.
void WebhooksUnavailable(Response& w, const http::Request& r) {
  APIProblem(w, r, 503, "webhooks_unavailable", "webhook repository unavailable");
}

// Plain HTTP receivers only where the environment says so, read on every call.
bool InsecureWebhooksAllowed() {
  // Case does not matter, so "TRUE" and "True" also count, but "1" or "yes" leaves plain HTTP
  // refused.
  return base::EqualFoldASCII(base::Getenv("ZOLMER_ALLOW_INSECURE_WEBHOOKS"), "true");
}

// Used for listings, so it leaves out the signing secret; only the reply to a successful create
// carries that.
OrderedJson EndpointRecord(const hook::Endpoint& e) {
  return OrderedJson{{"id", e.id},
                     {"accountId", e.account_id},
                     {"url", e.url},
                     {"events", e.events},
                     {"disabled", e.disabled},
                     {"failureCount", e.failure_count},
                     {"createdAt", base::FormatRFC3339Nano(e.created_at)}};
}

OrderedJson DeliveryRecord(const hook::Delivery& d) {
  OrderedJson out{{"id", d.id},
                  {"endpointId", d.endpoint_id},
                  {"accountId", d.account_id},
                  {"eventId", d.event_id},
                  {"eventType", d.event_type},
                  {"status", d.status},
                  {"attempts", d.attempts},
                  {"responseCode", d.response_code},
                  {"nextAttempt", base::FormatRFC3339Nano(d.next_attempt)},
                  {"createdAt", base::FormatRFC3339Nano(d.created_at)},
                  {"deliveredAt", base::FormatRFC3339Nano(d.delivered_at)}};
  // The key is absent, not an empty string, when no error was recorded. The fields above are
  // written for every record, whatever its status.
  if (!d.last_error.empty()) out["lastError"] = d.last_error;
  return out;
}

}  // namespace

// The handlers keep a reference to the server, so it must outlive the routes. Collection and item
// paths are registered separately: the one ending in a slash takes the id, and an optional action,
// from the rest of the path.
void RegisterAPIWebhookRoutes(Server& s, Routes& routes) {
  routes.Handle(
      "/api/v1/webhook-endpoints",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto repo = account::As<hook::Repository>(s.store());
            if (!repo) return WebhooksUnavailable(w, r);
            // GET and HEAD share this branch, which needs a valid key but no particular scope.
            // Creating an endpoint needs webhooks:write.
            if (r.method != "POST") {
              auto c = APIAuth(s, w, r);
              if (!c) return;
              auto all = repo->WebhookEndpoints(c->account.id);
              std::vector<hook::Endpoint> list =
                  all ? std::move(*all) : std::vector<hook::Endpoint>{};
              auto [limit, offset] = ParseLimitOffset(r);
              OrderedJson data = OrderedJson::array();
              for (const auto& e : Paginate(list, limit, offset)) data.push_back(EndpointRecord(e));
              // The size passed here is that of the whole list, not of the page. With 45
              // endpoints, limit 20 and offset 40, the page holds 5 records and the envelope is
              // given 45.
              APIWrite(w, PageEnvelope(std::move(data), limit, offset, list.size()));
              return;
            }
            auto c = APIAuthScope(s, w, r, "webhooks:write");
            if (!c) return;
            std::string url;
            std::vector<std::string> events;
            // The callback fills url and events while the body is read. The returned raw text is
            // kept because ExecuteAPIMutation takes it along with the action.
            auto raw = ReadAPIJSON(r, "apiWebhookEndpointRequest", {"url", "events"},
                                   [&](base::JsonFields& f) {
                                     f.String("url", url);
                                     f.StringList("events", events);
                                   });
            if (!raw) return APIProblem(w, r, 400, "invalid_json", raw.error().message());
            // The trimmed form is the one validated, stored and audited, so the three cannot
            // differ by surrounding spaces.
            const std::string trimmed(base::TrimSpace(url));
            if (!hook::ValidateURL(trimmed, InsecureWebhooksAllowed())) {
              return APIProblem(
                  w, r, 400, "invalid_webhook_url",
                  "webhook URL must be a public HTTPS URL without credentials or a fragment");
            }
            // The lambda borrows the handler's locals by reference, so it must run before this
            // handler returns. Validation stays outside it, so a refused URL never reaches the
            // repository.
            ExecuteAPIMutation(s, w, r, c->account.id, *raw, [&]() -> base::Result<APIOutcome> {
              auto made = repo->CreateWebhookEndpoint(c->account.id, trimmed, events);
              if (!made) return base::Fail(made.error());
              const auto& e = made->endpoint;
              // Audited only once the repository has accepted the endpoint, since a failure
              // returns above.
              APIAudit(s, c->account, c->key, r, "webhook_endpoint.created", e.id, trimmed);
              Json out{{"id", e.id},
                       {"url", e.url},
                       {"events", e.events},
                       {"secret", made->secret},
                       {"createdAt", base::FormatRFC3339Nano(e.created_at)}};
              return APIOutcome{201, OrderedJson(out)};
            });
          },
          {"GET", "HEAD", "POST"}));
  routes.Handle(
      "/api/v1/webhook-endpoints/",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto repo = account::As<hook::Repository>(s.store());
            if (!repo) return WebhooksUnavailable(w, r);
            // Checked ahead of the method, so deleting and testing both need the write scope.
            auto c = APIAuthScope(s, w, r, "webhooks:write");
            if (!c) return;
            // For a path ending in "ep1/test" the parts are "ep1" and "test". The substr relies on
            // the route prefix being present in the path.
            auto parts = base::Split(std::string_view(r.path).substr(
                                         std::string_view("/api/v1/webhook-endpoints/").size()),
                                     "/");
            const std::string id(parts.empty() ? "" : parts[0]);
            if (id.empty()) return APIProblem(w, r, 404, "not_found", "endpoint not found");
            if (r.method == "DELETE") {
              ExecuteAPIMutation(s, w, r, c->account.id, "", [&]() -> base::Result<APIOutcome> {
                if (auto gone = repo->DeleteWebhookEndpoint(c->account.id, id); !gone)
                  return base::Fail(gone.error());
                APIAudit(s, c->account, c->key, r, "webhook_endpoint.deleted", id, "");
                return APIOutcome{200, OrderedJson(Json{{"deleted", true}, {"id", id}})};
              });
              return;
            }
            // DELETE has already returned, so what remains is POST, and "test" after the id is its
            // one action.
            if (parts.size() != 2 || parts[1] != "test")
              return APIProblem(w, r, 404, "not_found", "endpoint action not found");
            ExecuteAPIMutation(s, w, r, c->account.id, "", [&]() -> base::Result<APIOutcome> {
              auto all = repo->WebhookEndpoints(c->account.id);
              if (!all) return base::Fail(all.error());
              bool found = false;
              // Only this account's endpoints are searched, so another account's id gets the same
              // not-found error as an unknown or disabled one.
              for (const auto& e : *all) found = found || (e.id == id && !e.disabled);
              if (!found) return base::Fail(hook::kWebhookNotFound);
              // One id goes into the payload, the queue call and the reply, so a caller can match
              // the test to its eventId in the delivery log.
              const std::string event_id = NewEventID();
              OrderedJson payload{{"id", event_id},
                                  {"type", "webhook.test"},
                                  {"version", 1},
                                  {"createdAt", base::FormatRFC3339Nano(s.Now())},
                                  {"accountId", c->account.id},
                                  {"data", {{"message", "Zolmer webhook test"}}}};
              if (auto queued = repo->EnqueueWebhook(c->account.id, event_id, "webhook.test",
                                                     base::JsonEncode(payload));
                  !queued)
                return base::Fail(queued.error());
              // 202 because the event is only queued at this point; the reply says nothing about
              // whether a receiver got it.
              return APIOutcome{202, OrderedJson(Json{{"queued", true}, {"eventId", event_id}})};
            });
          },
          {"POST", "DELETE"}));
  routes.Handle("/api/v1/webhook-deliveries",
                AllowMethods(
                    [&s](Response& w, http::Request& r) {
                      auto repo = account::As<hook::Repository>(s.store());
                      if (!repo) return WebhooksUnavailable(w, r);
                      auto c = APIAuth(s, w, r);
                      if (!c) return;
                      auto [limit, offset] = ParseLimitOffset(r);
                      // The store pages by int: an offset beyond it finds nothing.
                      OrderedJson data = OrderedJson::array();
                      // An offset of 3000000000 exceeds 2147483647, so the query is skipped and
                      // data stays an empty array. Without the test, the cast could turn it into a
                      // negative offset.
                      if (offset <= std::numeric_limits<int>::max()) {
                        auto list = repo->WebhookDeliveries(c->account.id, static_cast<int>(limit),
                                                            static_cast<int>(offset));
                        if (list)
                          for (const auto& d : *list) data.push_back(DeliveryRecord(d));
                      }
                      // Built by hand, without a total: the repository returns just the requested
                      // page, so the full count is not known here.
                      OrderedJson out;
                      out["data"] = std::move(data);
                      out["pagination"] = OrderedJson{{"limit", limit}, {"offset", offset}};
                      APIWrite(w, out);
                    },
                    {"GET", "HEAD"}));
}

}  // namespace zolmer::control
