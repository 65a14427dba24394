// The automation API's workspace summary, tunnels and usage, and the service accounts with their
// tokens.
#include <algorithm>

#include "account/errors.h"
#include "account/rules.h"
#include "base/netip.h"
#include "base/strings.h"
#include "control/api.h"
#include "control/routes.h"

namespace zolmer::control {
namespace {

using base::Json;
using base::OrderedJson;

// An IPv4-mapped IPv6 network of /96 or longer as the IPv4 network it covers.
std::optional<base::IPPrefix> PlainPrefix(std::string_view text) {
  // Text that does not parse yields nullopt, and NetworkWithin counts that as lying in no network,
  // so a malformed entry leads to a refusal, not a wider grant.
  auto p = base::IPPrefix::Parse(text);
  if (!p) return std::nullopt;
  if (p->addr().Is4In6() && p->bits() >= 96) {
    auto v4 =
        base::IPPrefix::Parse(p->addr().Unmap().String() + "/" + std::to_string(p->bits() - 96));
    if (v4) return v4->Masked();
  }
  return p->Masked();
}

// Whether every address of the network lies in one of the caller's networks.
bool NetworkWithin(std::string_view network, const std::vector<std::string>& caller) {
  auto n = PlainPrefix(network);
  if (!n) return false;
  for (const auto& c : caller) {
    auto p = PlainPrefix(c);
    if (p && p->bits() <= n->bits() && p->Contains(n->addr())) return true;
  }
  return false;
}

// Whether a token of these (normalised) scopes and networks lies within the calling key: each
// scope is the caller's ("*" only for a caller holding all of them) and, for a caller confined to
// networks, each network lies inside the caller's and there is at least one.
bool TokenWithinCaller(const account::Key& caller, const std::vector<std::string>& scopes,
                       const std::vector<std::string>& networks) {
  for (const auto& scope : scopes) {
    if (scope == "*") {
      // The wildcard is expanded against the known scopes, so a caller that was given each of them
      // by name may also grant "*". A single one missing refuses it.
      for (auto s : account::kAllScopes) {
        if (!caller.HasScope(s)) return false;
      }
    } else if (!caller.HasScope(scope)) {
      return false;
    }
  }
  // An empty list on the caller means no confinement, so the scope check above is then the whole
  // decision.
  if (caller.allowed_cidrs.empty()) return true;
  // This must come before all_of, which is true for an empty range: a token without networks is
  // unconfined and would otherwise pass for a confined caller.
  if (networks.empty()) return false;
  return std::all_of(networks.begin(), networks.end(),
                     [&](const std::string& n) { return NetworkWithin(n, caller.allowed_cidrs); });
}

OrderedJson ServiceAccountRecord(const account::ServiceAccount& a) {
  return OrderedJson{{"ID", a.id},
                     {"AccountID", a.account_id},
                     {"Name", a.name},
                     {"Disabled", a.disabled},
                     {"CreatedAt", base::FormatRFC3339Nano(a.created_at)}};
}

// Shared by issuing and rotating. Besides the key's stored fields it carries the raw secret from
// IssuedKey, so it suits the answer to a new token and not a listing of existing ones.
OrderedJson TokenObject(const account::IssuedKey& t) {
  Json out{{"id", t.key.id},
           {"prefix", t.key.prefix},
           {"secret", t.raw},
           {"scopes", t.key.scopes},
           {"allowedCIDRs", t.key.allowed_cidrs},
           {"expiresAt", base::FormatRFC3339Nano(t.key.expires_at)}};
  return OrderedJson(out);
}

// Returns void so that handlers can write the reply and leave in one return statement.
void AutomationUnavailable(Response& w, const http::Request& r) {
  APIProblem(w, r, 503, "automation_unavailable", "automation store unavailable");
}

}  // namespace

// The handlers hold the server by reference, so it must outlive the routes. Each one lets APIAuth
// write the refusal and simply returns when no caller comes back.
void RegisterAPIWorkspaceRoutes(Server& s, Routes& routes) {
  routes.Handle("/api/v1/account",
                AllowMethods(
                    [&s](Response& w, http::Request& r) {
                      auto c = APIAuth(s, w, r);
                      if (!c) return;
                      // The account stores just the plan's name; the limits are looked up on each
                      // request, so the answer follows the current plan table.
                      const account::Plan plan = account::PlanByName(c->account.plan_name);
                      // The namespace is the host pattern of the workspace's tunnels: slug "acme"
                      // with base "example.com" gives "*-acme.example.com".
                      Json out{{"slug", c->account.slug},
                               {"plan", plan.name},
                               {"namespace", "*-" + c->account.slug + "." + s.base()},
                               {"maxTunnels", plan.max_tunnels},
                               {"monthlyBytes", plan.monthly_bytes},
                               {"customDomains", plan.custom_domains},
                               {"suspended", c->account.suspended}};
                      APIWrite(w, OrderedJson(out));
                    },
                    {"GET", "HEAD"}));
  routes.Handle("/api/v1/tunnels", AllowMethods(
                                       [&s](Response& w, http::Request& r) {
                                         auto c = APIAuth(s, w, r);
                                         if (!c) return;
                                         // Created as an array up front, so a workspace without
                                         // tunnels answers with an empty list and not null.
                                         Json list = Json::array();
                                         for (const auto& t : s.Tunnels(c->account)) {
                                           Json e{{"name", t.Name},       {"url", t.URL},
                                                  {"status", t.Status},   {"requests", t.Requests},
                                                  {"traffic", t.Traffic}, {"errors", t.Errors}};
                                           // The tcp and port members are added for TCP tunnels
                                           // alone; for the others they are absent, not false or
                                           // zero.
                                           if (t.TCP) {
                                             e["tcp"] = true;
                                             e["port"] = t.PubPort;
                                           }
                                           list.push_back(std::move(e));
                                         }
                                         APIWrite(w, OrderedJson(Json{{"tunnels", list}}));
                                       },
                                       {"GET", "HEAD"}));
  routes.Handle("/api/v1/usage",
                AllowMethods(
                    [&s](Response& w, http::Request& r) {
                      auto c = APIAuth(s, w, r);
                      if (!c) return;
                      // Read once and used for both the query and the answer, so the label and the
                      // figure agree even when the month turns during the request.
                      const std::string month = account::CurrentMonth();
                      const std::int64_t bytes = s.store()->UsageForMonth(c->account.id, month);
                      const std::int64_t limit =
                          account::PlanByName(c->account.plan_name).monthly_bytes;
                      // The remainder is clamped at zero: a limit of 1000 with 1200 bytes used
                      // reports 0, not -200, while bytes still shows the overrun.
                      Json out{{"month", month},
                               {"bytes", bytes},
                               {"limit", limit},
                               {"remaining", std::max<std::int64_t>(0, limit - bytes)}};
                      APIWrite(w, OrderedJson(out));
                    },
                    {"GET", "HEAD"}));
}

void RegisterAPIServiceAccountRoutes(Server& s, Routes& routes) {
  routes.Handle(
      "/api/v1/service-accounts",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            // The automation calls are an optional capability of the store. Without it the pointer
            // is null and the request ends with 503 before authentication.
            auto svc = account::As<account::AutomationStore>(s.store());
            if (!svc) return AutomationUnavailable(w, r);
            // AllowMethods admits GET, HEAD and POST here, so anything but POST is a read and
            // needs "api:read" instead of the write scope.
            if (r.method != "POST") {
              auto c = APIAuth(s, w, r);
              if (!c) return;
              auto all = svc->ServiceAccountsForAccount(c->account.id);
              // The total in the envelope is the size before paging. With 120 accounts, limit 50
              // and offset 100, the page holds min(50, 20) = 20 records and the total stays 120.
              auto [limit, offset] = ParseLimitOffset(r);
              OrderedJson data = OrderedJson::array();
              for (const auto& a : Paginate(all, limit, offset))
                data.push_back(ServiceAccountRecord(a));
              APIWrite(w, PageEnvelope(std::move(data), limit, offset, all.size()));
              return;
            }
            auto c = APIAuthScope(s, w, r, "automation:write");
            if (!c) return;
            std::string name;
            // The body is parsed before the mutation starts because ExecuteAPIMutation takes its
            // raw bytes; a malformed body therefore answers 400 without the mutation being run.
            auto raw = ReadAPIJSON(r, "apiServiceAccountRequest", {"name"},
                                   [&](base::JsonFields& f) { f.String("name", name); });
            if (!raw) return APIProblem(w, r, 400, "invalid_json", raw.error().message());
            ExecuteAPIMutation(s, w, r, c->account.id, *raw, [&]() -> base::Result<APIOutcome> {
              auto a = svc->CreateServiceAccount(c->account.id, name);
              if (!a) return base::Fail(a.error());
              // Audited after the store has succeeded and inside the mutation, so a failed
              // creation leaves no entry and a repeated request that gets the recorded answer adds
              // no second one.
              APIAudit(s, c->account, c->key, r, "service_account.created", a->id, "");
              return APIOutcome{201, ServiceAccountRecord(*a)};
            });
          },
          {"GET", "HEAD", "POST"}));
  routes.Handle(
      "/api/v1/service-accounts/",
      AllowMethods(
          [&s](Response& w, http::Request& r) {
            auto svc = account::As<account::AutomationStore>(s.store());
            if (!svc) return AutomationUnavailable(w, r);
            auto c = APIAuthScope(s, w, r, "automation:write");
            if (!c) return;
            // What follows the prefix must be an account id and an action: "sa1/tokens" is
            // accepted, while "sa1" and "sa1/tokens/x" have the wrong number of parts and answer
            // 404.
            auto parts = base::Split(std::string_view(r.path).substr(
                                         std::string_view("/api/v1/service-accounts/").size()),
                                     "/");
            if (parts.size() != 2 || parts[0].empty())
              return APIProblem(w, r, 404, "not_found", "resource not found");
            const std::string id(parts[0]), action(parts[1]);
            std::string label, expires, key_id;
            std::vector<std::string> scopes, cidrs;
            std::string raw;
            // Other actions take no body and pass an empty raw string on. An unknown action also
            // gets that far and ends as kNotFound inside the mutation.
            if (action == "tokens" || action == "rotate") {
              // Both actions share one body shape: "tokens" uses the label, scopes, networks and
              // expiry, "rotate" just keyId. Fields left out keep their empty defaults.
              auto read = ReadAPIJSON(r, "apiServiceTokenRequest",
                                      {"label", "scopes", "allowedCIDRs", "expiresAt", "keyId"},
                                      [&](base::JsonFields& f) {
                                        f.String("label", label);
                                        f.StringList("scopes", scopes);
                                        f.StringList("allowedCIDRs", cidrs);
                                        f.String("expiresAt", expires);
                                        f.String("keyId", key_id);
                                      });
              if (!read) return APIProblem(w, r, 400, "invalid_json", read.error().message());
              raw = std::move(*read);
            }
            ExecuteAPIMutation(s, w, r, c->account.id, raw, [&]() -> base::Result<APIOutcome> {
              const std::string& ws = c->account.id;
              if (action == "tokens") {
                auto at = ParseOptionalTime(expires, s.Now());
                if (!at) return base::Fail(at.error());
                // Normalising comes before the comparison with the caller, since TokenWithinCaller
                // expects normalised lists, and the same lists go to the store, so what was
                // checked is what is issued.
                auto policy = account::NormalizeTokenPolicy(scopes, cidrs);
                if (!policy) return base::Fail(policy.error());
                // A confined caller's networks carry over to a token that names none.
                if (policy->networks.empty()) policy->networks = c->key.allowed_cidrs;
                if (!TokenWithinCaller(c->key, policy->scopes, policy->networks))
                  return base::Fail(kBeyondCaller);
                auto t =
                    svc->IssueServiceToken(ws, id, label, policy->scopes, policy->networks, *at);
                if (!t) return base::Fail(t.error());
                return APIOutcome{201, TokenObject(*t)};
              }
              if (action == "rotate") {
                auto keys = s.store()->KeysForAccount(ws);
                // The key must belong to the account in the path as well as to the workspace, so
                // another account's keyId answers like an unknown one. The id is never empty here,
                // so keys without a service account cannot match.
                auto it = std::find_if(keys.begin(), keys.end(), [&](const account::Key& k) {
                  return k.id == key_id && k.service_account_id == id;
                });
                if (it == keys.end()) return base::Fail(account::kNotFound);
                // Rotation hands the caller a new secret, so the existing key's rights are held to
                // the same bound as a new token's. A confined caller cannot rotate a key that has
                // no networks.
                if (!TokenWithinCaller(c->key, it->scopes, it->allowed_cidrs))
                  return base::Fail(kBeyondCaller);
                auto t = svc->RotateServiceToken(ws, key_id);
                if (!t) return base::Fail(t.error());
                return APIOutcome{201, TokenObject(*t)};
              }
              if (action == "disable") {
                // A key may not disable the service account it belongs to. A calling key without a
                // service account has an empty id there and never matches.
                if (id == c->key.service_account_id)
                  return base::Fail(account::kInvalidTokenPolicy);
                if (auto done = svc->DisableServiceAccount(ws, id); !done)
                  return base::Fail(done.error());
                return APIOutcome{200, OrderedJson(Json{{"disabled", true}, {"id", id}})};
              }
              return base::Fail(account::kNotFound);
            });
          },
          {"POST"}));
}

}  // namespace zolmer::control
