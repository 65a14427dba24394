// The automation API's workspace resources: keys, custom domains and route policies.
#include <algorithm>

#include "account/errors.h"
#include "account/rules.h"
#include "base/strings.h"
#include "control/api.h"
#include "control/documents.h"
#include "control/routes.h"

namespace zolmer::control {
namespace {

using base::Json;
using base::OrderedJson;

// Keeps fractions of a second, unlike the key list, which uses FormatRFC3339. A time that was
// never set is still written, as "0001-01-01T00:00:00Z".
std::string JsonTime(base::Time t) { return base::FormatRFC3339Nano(t); }

// The legacy scope the store keeps for a requested word.
std::string_view LegacyScope(std::string_view word) {
  // Any other word, the empty one included, counts as "publish". A request that names no scope is
  // therefore judged, and refused if need be, as one for a publishing key.
  if (word == "agent" || word == "readonly") return word;
  return "publish";
}

// Whether a legacy key of the scope word lies within the caller: every scope it would hold is
// the caller's, and a caller confined to networks cannot mint a key usable from anywhere.
bool WithinCaller(const account::Key& caller, std::string_view legacy) {
  // Comes before any look at scopes, because a legacy key carries no network list: even a caller
  // holding every scope is refused if it is confined.
  if (!caller.allowed_cidrs.empty()) return false;
  account::Key minted;
  // This key exists only in memory, so that HasScope can expand the word into the scopes it stands
  // for.
  minted.scope = std::string(legacy);
  for (auto scope : account::kAllScopes) {
    // A caller with keys:write and api:read may thus mint "readonly", but not "publish", which
    // also needs tunnels:publish.
    if (minted.HasScope(scope) && !caller.HasScope(scope)) return false;
  }
  return true;
}

// The fields go in the order of their names, as they always have been written.
OrderedJson KeyEntry(const account::Key& k) {
  // OrderedJson writes fields in the order they are added, so the order of these lines is the
  // order on the wire. A new field belongs at its alphabetical place.
  OrderedJson e = OrderedJson::object();
  e["created"] = base::FormatRFC3339(k.created_at);
  e["expired"] = k.Expired();
  // Left out when unset, as lastUsed is below, so a client must not expect either field to be
  // there. "expired" is written in every case.
  if (!k.expires_at.IsZero()) e["expires"] = base::FormatRFC3339(k.expires_at);
  e["id"] = k.id;
  e["label"] = k.label;
  if (!k.last_used_at.IsZero()) e["lastUsed"] = base::FormatRFC3339(k.last_used_at);
  // Only the prefix identifies the key here; the full secret is given in the answer to its
  // creation.
  e["prefix"] = k.prefix;
  e["scope"] = k.scope;
  return e;
}

// Serves both the list and the answer to a creation, so the two cannot drift apart. VerifiedAt
// holds the zero time until the domain is verified.
OrderedJson DomainRecord(const account::Domain& d) {
  return OrderedJson{{"ID", d.id},
                     {"AccountID", d.account_id},
                     {"Host", d.host},
                     {"Route", d.route},
                     {"Status", d.status},
                     {"CreatedAt", JsonTime(d.created_at)},
                     {"VerifiedAt", JsonTime(d.verified_at)}};
}

// A stored policy with its secrets left out.
OrderedJson PolicyRecord(const account::RoutePolicy& p) {
  // Only the parts that are set go out, so a policy without OIDC shows an empty object.
  OrderedJson oidc = OrderedJson::object();
  if (!p.oidc.provider.empty()) oidc["provider"] = p.oidc.provider;
  if (!p.oidc.client_id.empty()) oidc["clientId"] = p.oidc.client_id;
  if (!p.oidc.allowed.empty()) oidc["allowed"] = p.oidc.allowed;
  // An empty list is written as null, not as []. PublicPolicy below writes [] for the same fields,
  // so the two forms are not interchangeable for a client.
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? OrderedJson(nullptr) : OrderedJson(v);
  };
  return OrderedJson{{"Name", p.name},
                     {"BasicUser", p.basic_user},
                     {"BasicHash", ""},
                     {"IPAllow", list(p.ip_allow)},
                     {"IPDeny", list(p.ip_deny)},
                     {"RateLimitRPM", p.rate_limit_rpm},
                     {"WebhookProvider", p.webhook_provider},
                     {"WebhookSecret", ""},
                     {"ReqHeaders", p.req_headers},
                     {"RespHeaders", p.resp_headers},
                     {"OIDC", oidc}};
}

// The answer to a PUT, with other field names than the list uses. The password hash is reduced to
// a yes or no, and the provider settings to whether OIDC is on. It is built as Json first, so the
// fields come out sorted by name.
OrderedJson PublicPolicy(const account::RoutePolicy& p) {
  Json out{{"name", p.name},
           {"basicAuth", !p.basic_hash.empty()},
           {"ipAllow", p.ip_allow},
           {"ipDeny", p.ip_deny},
           {"rateLimitRPM", p.rate_limit_rpm},
           {"webhookProvider", p.webhook_provider},
           {"oidcEnabled", p.oidc.On()}};
  return OrderedJson(out);
}

// Takes the whole list and cuts the page from it. With five items, limit 2 and offset 3 the page
// holds the fourth and fifth, while the total stays 5. The record function turns one item into its
// JSON form.
template <typename T, typename F>
OrderedJson Page(const http::Request& r, const std::vector<T>& all, F record) {
  auto [limit, offset] = ParseLimitOffset(r);
  OrderedJson data = OrderedJson::array();
  for (const auto& item : Paginate(all, limit, offset)) data.push_back(record(item));
  return PageEnvelope(std::move(data), limit, offset, all.size());
}

// Returns nothing, so a handler can write the answer and leave in one return statement.
void InvalidJSON(Response& w, const http::Request& r, const base::Error& err) {
  APIProblem(w, r, 400, "invalid_json", err.message());
}

}  // namespace

// The handlers keep a reference to the server, which must outlive the routes.
void RegisterAPIKeyRoutes(Server& s, Routes& routes) {
  routes.Handle(
      "/api/v1/keys",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            // AllowMethods lets only GET, HEAD and POST through, so anything but POST is a read.
            if (r.method != "POST") {
              auto c = APIAuth(s, w, r);
              // An empty result means that the refusal has already been written; the handler must
              // add nothing to it. The same holds for APIAuthScope.
              if (!c) return;
              OrderedJson keys = OrderedJson::array();
              for (const auto& k : s.store()->KeysForAccount(c->account.id))
                keys.push_back(KeyEntry(k));
              APIWrite(w, OrderedJson{{"keys", std::move(keys)}});
              return;
            }
            auto c = APIAuthScope(s, w, r, "keys:write");
            if (!c) return;
            // A field missing from the body leaves its string empty: no label, the publishing
            // scope, and no expiry.
            std::string label, scope, expires;
            // Besides filling the strings, this returns the body text, which goes to
            // ExecuteAPIMutation so that a repeated idempotency key can be matched against the
            // same request. Parsing comes first, so a malformed body does not use up the key.
            auto raw = ReadAPIJSON(r, "apiKeyRequest", {"label", "scope", "expiresAt"},
                                   [&](base::JsonFields& f) {
                                     f.String("label", label);
                                     f.String("scope", scope);
                                     f.String("expiresAt", expires);
                                   });
            if (!raw) return InvalidJSON(w, r, raw.error());
            // The closure runs only when the request is not a replay, so whatever it does happens
            // once per idempotency key. It borrows the handler's locals and must not outlive the
            // call.
            ExecuteAPIMutation(s, w, r, c->account.id, *raw, [&]() -> base::Result<APIOutcome> {
              // Judged inside the closure, so a replay made after the expiry has passed still
              // returns the recorded answer and is not refused.
              auto at = ParseOptionalTime(expires, s.Now());
              if (!at) return base::Fail(at.error());
              // The check sees the mapped word while IssueKey below gets the raw one. LegacyScope
              // must therefore follow the store's own mapping, or a key could be judged by one
              // scope and issued with another.
              if (!WithinCaller(c->key, LegacyScope(scope))) return base::Fail(kBeyondCaller);
              auto issued = s.store()->IssueKey(c->account.id, base::TrimSpace(label), scope, *at);
              if (!issued) return base::Fail(issued.error());
              // Reached only after the key has been issued, so a refused request leaves no entry.
              // The entry names the id, not the secret.
              APIAudit(s, c->account, c->key, r, "api.key.created", issued->key.id, "");
              Json out{{"id", issued->key.id},
                       {"prefix", issued->key.prefix},
                       {"secret", issued->raw},
                       {"createdAt", JsonTime(issued->key.created_at)}};
              return APIOutcome{201, OrderedJson(out)};
            });
          },
          {"GET", "HEAD", "POST"}),
      // A read looks up the caller's key and lists the workspace's keys.
      Waits::kMemoryState);
  routes.Handle(
      "/api/v1/keys/",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto c = APIAuthScope(s, w, r, "keys:write");
            if (!c) return;
            // Everything after the prefix is the id, so it may be empty or contain slashes.
            const std::string id = r.path.substr(std::string_view("/api/v1/keys/").size());
            // No body is read, so an empty one is passed on. The path, which contains the id, is
            // what tells two deletions under the same idempotency key apart.
            ExecuteAPIMutation(s, w, r, c->account.id, "", [&]() -> base::Result<APIOutcome> {
              // A caller may not revoke the key it is using. Both cases here come out as a 400
              // invalid_request.
              if (id.empty() || id == c->key.id) return base::Fail(account::kInvalidTokenPolicy);
              if (auto gone = s.store()->RevokeKey(c->account.id, id); !gone)
                return base::Fail(gone.error());
              APIAudit(s, c->account, c->key, r, "api.key.revoked", id, "");
              return APIOutcome{200, OrderedJson(Json{{"deleted", true}, {"id", id}})};
            });
          },
          {"DELETE"}));
}

void RegisterAPIDomainRoutes(Server& s, Routes& routes) {
  routes.Handle(
      "/api/v1/domains",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            if (r.method != "POST") {
              auto c = APIAuth(s, w, r);
              if (!c) return;
              // The whole list is fetched and then cut to the page the query asks for.
              APIWrite(w, Page(r, s.store()->DomainsForAccount(c->account.id), DomainRecord));
              return;
            }
            auto c = APIAuthScope(s, w, r, "domains:write");
            if (!c) return;
            std::string host, route;
            auto raw =
                ReadAPIJSON(r, "apiDomainRequest", {"host", "route"}, [&](base::JsonFields& f) {
                  f.String("host", host);
                  f.String("route", route);
                });
            if (!raw) return InvalidJSON(w, r, raw.error());
            ExecuteAPIMutation(s, w, r, c->account.id, *raw, [&]() -> base::Result<APIOutcome> {
              // The store judges the host, the plan and duplicates, and its error decides the
              // status: 400, 402 or 409.
              auto d = s.store()->AddDomain(c->account.id, host, route);
              if (!d) return base::Fail(d.error());
              // The host is taken from the stored record because the store may change it:
              // "App.Example.com" is kept as "app.example.com".
              APIAudit(s, c->account, c->key, r, "domain.created", d->id, d->host);
              return APIOutcome{201, DomainRecord(*d)};
            });
          },
          {"GET", "HEAD", "POST"}));
  routes.Handle(
      "/api/v1/domains/",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto c = APIAuthScope(s, w, r, "domains:write");
            if (!c) return;
            const std::string id = r.path.substr(std::string_view("/api/v1/domains/").size());
            ExecuteAPIMutation(s, w, r, c->account.id, "", [&]() -> base::Result<APIOutcome> {
              // The workspace goes along with the id, so the store knows on whose behalf it
              // deletes.
              if (auto gone = s.store()->DeleteDomain(c->account.id, id); !gone)
                return base::Fail(gone.error());
              APIAudit(s, c->account, c->key, r, "domain.deleted", id, "");
              return APIOutcome{200, OrderedJson(Json{{"deleted", true}, {"id", id}})};
            });
          },
          {"DELETE"}));
}

// A policy is addressed by its route name in the path, not by an id. PUT sets it and DELETE clears
// it, both under policies:write.
void RegisterAPIPolicyRoutes(Server& s, Routes& routes) {
  routes.Handle(
      "/api/v1/policies",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto c = APIAuth(s, w, r);
            if (!c) return;
            APIWrite(w, Page(r, s.store()->RoutePoliciesForAccount(c->account.id), PolicyRecord));
          },
          {"GET", "HEAD"}));
  routes.Handle(
      "/api/v1/policies/",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto c = APIAuthScope(s, w, r, "policies:write");
            if (!c) return;
            const std::string route = r.path.substr(std::string_view("/api/v1/policies/").size());
            // Checked before the method, the body and the idempotency key, so an empty name is
            // reported even when the request has other faults.
            if (route.empty()) return APIProblem(w, r, 400, "invalid_route", "route is required");
            // Only a name the workspace holds takes a policy: any other would bind the traffic
            // of whoever claims it later.
            auto held = [&] {
              // The name is normalised before it is compared with the names the workspace holds,
              // so another spelling of the same name still matches. Only PUT asks this.
              auto names = s.store()->NamesForAccount(c->account.id);
              return std::find(names.begin(), names.end(), account::NormalizeName(route)) !=
                     names.end();
            };
            // Handled before the body is read, since a deletion has none and would otherwise be
            // refused as bad JSON.
            if (r.method == "DELETE") {
              ExecuteAPIMutation(s, w, r, c->account.id, "", [&]() -> base::Result<APIOutcome> {
                if (auto gone = s.store()->ClearRoutePolicy(c->account.id, route); !gone)
                  return base::Fail(gone.error());
                APIAudit(s, c->account, c->key, r, "policy.deleted", route, "");
                return APIOutcome{200, OrderedJson(Json{{"deleted", true}, {"route", route}})};
              });
              return;
            }
            // Fields missing from the body reach the store as empty or zero, so it cannot tell a
            // field left out from one sent empty.
            std::string user, password;
            std::vector<std::string> allow, deny;
            std::int64_t rpm = 0;
            auto raw =
                ReadAPIJSON(r, "apiPolicyRequest",
                            {"basicUser", "basicPassword", "ipAllow", "ipDeny", "rateLimitRPM"},
                            [&](base::JsonFields& f) {
                              f.String("basicUser", user);
                              f.String("basicPassword", password);
                              f.StringList("ipAllow", allow);
                              f.StringList("ipDeny", deny);
                              f.Int("rateLimitRPM", rpm);
                            });
            if (!raw) return InvalidJSON(w, r, raw.error());
            ExecuteAPIMutation(s, w, r, c->account.id, *raw, [&]() -> base::Result<APIOutcome> {
              // Runs inside the mutation, so the names are read when the policy is about to be
              // set, and the refusal is recorded and replayed like any other 4xx.
              if (!held()) return base::Fail(account::kNotFound);
              auto p =
                  s.store()->SetRoutePolicy(c->account.id, route, user, password, allow, deny, rpm);
              if (!p) return base::Fail(p.error());
              APIAudit(s, c->account, c->key, r, "policy.updated", route, "");
              // Answers with the reduced form, so neither the password nor its hash is echoed.
              return APIOutcome{200, PublicPolicy(*p)};
            });
          },
          {"PUT", "DELETE"}));
}

// The single place where the automation routes are put together; a new group of them has to be
// added here to be served.
void Server::RegisterAutomationRoutes(Routes& routes) {
  RegisterAPIWorkspaceRoutes(*this, routes);
  RegisterAPIKeyRoutes(*this, routes);
  RegisterAPIDomainRoutes(*this, routes);
  RegisterAPIPolicyRoutes(*this, routes);
  RegisterAPIServiceAccountRoutes(*this, routes);
  RegisterAPIWebhookRoutes(*this, routes);
  RegisterSCIMRoutes(routes);
  // The document is public: no key.
  routes.Handle("/api/v1/openapi.json",
                AllowMethods([this](Response& w, http::Request& r) { APIOpenAPI(*this, w, r); },
                             {"GET", "HEAD"}));
  RegisterAPIDocsRoutes(routes);
}

}  // namespace zolmer::control
