// The access page (edge policies of routes), custom domains with their DNS proof, and the
// Traefik provider that routes the proven domains.
#include "control/pages_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "account/errors.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/rules.h"
#include "control/server.h"
#include "platform/authorization/authorization.h"
#include "platform/domains/domains.h"

namespace zolmer::control {

namespace {

// The code serves the access page, the custom-domain pages and a JSON document for Traefik. Form
// text is trimmed and split, the route is checked against the account's names, and the settings
// then go to the store, with an audit entry before the redirect. A domain is first added, then
// proved by its CNAME. Only hosts the store lists as verified reach the Traefik document, which is
// guarded by a token instead of a session. RegisterEdgeRoutes must run before requests arrive,
// since it also picks the resolver used for that proof.
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

// Form values pass through here before they are compared or stored, so " App " and "app" name the
// same route.
std::string TrimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Shared by the three failure exits of the access form, so the user sees one text whichever store
// call refused.
constexpr std::string_view kNotSaved = "could not save the access settings";

// The keys are the names the template looks up, so renaming one needs the same change there.
// Verified is worked out by the domain itself and stands beside the raw status.
tmpl::Value DomainValue(const account::Domain& d) {
  return tmpl::Map{{"ID", d.id},
                   {"Host", d.host},
                   {"Route", d.route},
                   {"Status", d.status},
                   {"Verified", d.Verified()},
                   {"CreatedAt", d.created_at},
                   {"VerifiedAt", d.verified_at}};
}

// The comparison is exact, so callers pass a name already lowercased by TrimLower. It is what
// keeps one account from setting policies or domains on a route it does not hold.
bool Holds(account::Store& store, std::string_view account_id, std::string_view name) {
  const std::vector<std::string> names = store.NamesForAccount(account_id);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The message shown on the domains page for a refused addition.
std::string AddDomainMessage(const base::Error& e) {
  // Only these two refusals are explained to the user. Any other error gets the general text, so
  // its own details stay off the page.
  if (e.Is(account::kInvalidDomain)) return "That doesn't look like a valid domain name.";
  if (e.Is(account::kDomainTaken)) return "That domain is already added.";
  return "Couldn't add that domain.";
}

}  // namespace

// Secrets appear here only as the WebhookSet and OIDCSet flags, which let the page say that one is
// stored without sending it to the browser.
tmpl::Value ToValue(const AccessRow& a) {
  return tmpl::Map{{"Name", a.Name},
                   {"Route", a.Route},
                   {"URL", a.URL},
                   {"Protected", a.Protected},
                   {"BasicUser", a.BasicUser},
                   {"IPAllow", a.IPAllow},
                   {"RateLimit", a.RateLimit},
                   {"WebhookProvider", a.WebhookProvider},
                   {"WebhookSet", a.WebhookSet},
                   {"ReqHeaders", a.ReqHeaders},
                   {"RespHeaders", a.RespHeaders},
                   {"OIDCProvider", a.OIDCProvider},
                   {"OIDCClientID", a.OIDCClientID},
                   {"OIDCAllowed", a.OIDCAllowed},
                   {"OIDCSet", a.OIDCSet}};
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece is cut without a
  // separator after it. The size test comes first in the condition, which keeps text[i] from being
  // read at the end.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != ',' && text[i] != ' ') {
      continue;
    }
    // In "a, b" the comma yields "a", the blank after it yields an empty piece that is dropped,
    // and the end of the text yields "b". A tab is not a separator, so "a\tb" stays one piece.
    std::string_view piece = base::TrimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::string TraefikDynamicDocument(const std::vector<std::string>& hosts,
                                   std::string_view service) {
  // Router names in byte order, as the document lists its keys.
  std::map<std::string, base::OrderedJson> routers;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    // The host is pasted between backquotes in the rule below. A backquote inside it would end
    // that literal early and change what the rule matches.
    if (h.empty() || h.find_first_of("`\n\r\"") != std::string::npos) continue;
    base::OrderedJson router;
    router["rule"] = "Host(`" + h + "`)";
    router["entryPoints"] = base::OrderedJson::array({"websecure"});
    router["service"] = service;
    router["priority"] = 90;
    router["tls"] = base::OrderedJson{{"certResolver", "letsencrypt"}};
    // The number is the position in the list, not a count of routers written. Byte order puts
    // zolmer-cd-10 before zolmer-cd-2.
    routers.emplace(fmt::format("zolmer-cd-{}", i), std::move(router));
  }
  // Created explicitly as an object, so that a list with no usable host still gives "routers" as
  // {} and not as null.
  base::OrderedJson map = base::OrderedJson::object();
  for (auto& [name, router] : routers) map[name] = std::move(router);
  base::OrderedJson doc;
  doc["http"] = base::OrderedJson{{"routers", std::move(map)}};
  return base::JsonEncode(doc) + "\n";
}

void Server::RegisterEdgeRoutes(Routes& routes) {
  // A resolver given in the options replaces the network one, so the CNAME check can run without
  // real DNS. The choice is made once, here, and HandleVerifyDomain reads it on each request.
  domain_resolver_ = options_.domain_resolver ? options_.domain_resolver
                                              : std::make_shared<platform::domains::NetResolver>();
  // Turns a member function into the callable that the wrappers take. It captures this, so the
  // server must outlive the routes registered here.
  auto page = [this](void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    return [this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    };
  };
  // The wrappers nest from the outside in: method check, session guard, step-up, then the handler.
  // The handler gets its account from the guard and so cannot be registered without it.
  routes.Handle("/access",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleAccess))), {"GET", "POST"}));
  routes.Handle("/domains",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleDomains))), {"GET", "POST"}));
  routes.Handle("/domains/verify",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleVerifyDomain))), {"POST"}));
  routes.Handle("/domains/delete",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleDeleteDomain))), {"POST"}));
  // No guard here: the caller is a proxy without a browser session, and HandleTraefikDynamic
  // checks a bearer token itself.
  routes.Handle("/traefik/dynamic",
                AllowMethods([this](Response& w, http::Request& r) { HandleTraefikDynamic(w, r); },
                             {"GET", "HEAD"}));
}

void Server::HandleAccess(Response& w, http::Request& r, const account::Account& account) {
  if (r.method == "GET" || r.method == "HEAD") {
    View v = Build(r, account, "access");
    tmpl::List rows;
    for (const Tunnel& t : v.Tunnels) {
      AccessRow row{.Name = t.Name, .Route = t.Route, .URL = t.URL};
      // A route without a stored policy keeps the defaults of AccessRow, so it still gets a row
      // and shows as unprotected.
      if (auto p = store_->RoutePolicyByName(t.Name)) {
        row.Protected = p->Protected();
        row.BasicUser = p->basic_user;
        row.IPAllow = Joined(p->ip_allow);
        row.RateLimit = p->rate_limit_rpm;
        row.WebhookProvider = p->webhook_provider;
        row.WebhookSet = !p->webhook_secret.empty();
        row.ReqHeaders = p->req_headers;
        row.RespHeaders = p->resp_headers;
        row.OIDCProvider = p->oidc.provider;
        row.OIDCClientID = p->oidc.client_id;
        row.OIDCAllowed = Joined(p->oidc.allowed);
        row.OIDCSet = !p->oidc.client_secret.empty();
      }
      rows.push_back(ToValue(row));
    }
    tmpl::Map data = ToValue(v).as_map();
    data.Set("Access", std::move(rows));
    return Render(w, r, "access", data);
  }

  // The role is asked for only on the writing path, so a member who may not manage policies can
  // still open the page.
  if (!Can(r, platform::authorization::kPoliciesManage)) {
    return Error(w, "your role can't change access", 403);
  }
  const http::Form& f = FormOf(r);
  const std::string route = TrimLower(f.Value("route"));
  // This has to come before the store calls below, because the route name is taken from the form
  // and could be any text.
  if (!Holds(*store_, account.id, route)) return Error(w, "unknown route", 403);

  // Clearing is settled before the other fields are read, so whatever else the form carries has no
  // effect on it.
  if (f.Value("action") == "clear") {
    if (!store_->ClearRoutePolicy(account.id, route)) {
      return Error(w, "could not clear the access settings", 500);
    }
    Audit(account, r, "route.unprotect", route, "");
    return Redirect(w, "/access", 303);
  }

  // Refused before anything is written: the hash could not take it, and the save would otherwise
  // stop half-way while the page reported the route protected.
  const std::string password = f.Value("password");
  if (!password.empty()) {
    if (auto why = UnstorablePassword(password); !why.empty()) {
      return Error(w, "password " + std::string(why), 400);
    }
  }
  // A number that does not parse turns the limit off.
  const std::int64_t rpm = base::ParseNumber(base::TrimSpace(f.Value("rate_limit"))).value_or(0);
  // The saves run one after another, and the first that fails ends the request with a 500. The
  // audit entry at the end is therefore written only when all of them went through.
  if (!store_->SetRoutePolicy(account.id, route, f.Value("basic_user"), password,
                              SplitLines(f.Value("ip_allow")), {}, rpm)) {
    return Error(w, kNotSaved, 500);
  }

  // A blank secret field keeps what is stored, as the page never shows a secret back.
  std::optional<account::RoutePolicy> stored;
  // Loads the policy on first need and hands out the same copy afterwards. A form that fills in
  // both secrets, or switches both checks off, costs no read at all.
  auto stored_policy = [&]() -> const std::optional<account::RoutePolicy>& {
    if (!stored) stored = store_->RoutePolicyByName(route);
    return stored;
  };
  const std::string provider = TrimLower(f.Value("webhook_provider"));
  std::string secret = f.Value("webhook_secret");
  if (provider.empty()) {
    secret.clear();  // "off": no check, so no secret either
  } else if (secret.empty()) {
    // With no stored policy the secret simply stays empty and is passed on like that.
    if (const auto& p = stored_policy()) secret = p->webhook_secret;
  }
  if (!store_->SetRouteWebhook(account.id, route, provider, secret) ||
      !store_->SetRouteHeaders(account.id, route, f.Value("req_headers"),
                               f.Value("resp_headers"))) {
    return Error(w, kNotSaved, 500);
  }

  // The provider is lowercased, while the client ID is only trimmed so that its case survives. The
  // secret is taken exactly as typed, and only a completely empty field falls back to the stored
  // one.
  account::OIDCConfig oidc;
  oidc.provider = TrimLower(f.Value("oidc_provider"));
  oidc.client_id = std::string(base::TrimSpace(f.Value("oidc_client_id")));
  oidc.client_secret = f.Value("oidc_client_secret");
  oidc.allowed = SplitLines(f.Value("oidc_allowed"));
  if (oidc.provider.empty()) {
    oidc = {};  // "off" clears the whole sign-on setting
  } else if (oidc.client_secret.empty()) {
    if (const auto& p = stored_policy()) oidc.client_secret = p->oidc.client_secret;
  }
  if (!store_->SetRouteOIDC(account.id, route, oidc)) return Error(w, kNotSaved, 500);
  Audit(account, r, "route.protect", route, "");
  Redirect(w, "/access", 303);
}

void Server::HandleDomains(Response& w, http::Request& r, const account::Account& account) {
  // Without the feature the page still opens but lists no domains, even if the store holds some,
  // and a post is refused further down.
  const bool feature = account.Entitlements().Has("tunnels.custom_domains");
  if (r.method == "GET" || r.method == "HEAD") {
    View v = Build(r, account, "domains");
    // The add and verify steps report failure by redirecting here with the text in "err", so a
    // reload of the page does not post the form again.
    v.Error = FormOf(r).Value("err");
    tmpl::List domains;
    if (feature) {
      for (const account::Domain& d : store_->DomainsForAccount(account.id)) {
        domains.push_back(DomainValue(d));
      }
    }
    tmpl::Map data = ToValue(v).as_map();
    data.Set("Domains", std::move(domains));
    return Render(w, r, "domains", data);
  }
  if (!feature) return Error(w, "custom domains require the Pro plan", 403);
  if (!Can(r, platform::authorization::kDomainsManage)) {
    return Error(w, "your role can't change domains", 403);
  }
  const http::Form& f = FormOf(r);
  const std::string host = TrimLower(f.Value("host"));
  const std::string route = TrimLower(f.Value("route"));
  if (!Holds(*store_, account.id, route)) return Error(w, "unknown route", 403);
  // The host has only been trimmed and lowercased so far. Whether it is a valid and free name is
  // the store's decision, and its error selects the message.
  auto added = store_->AddDomain(account.id, host, route);
  if (!added) {
    return Redirect(w, "/domains?err=" + base::QueryEscape(AddDomainMessage(added.error())), 303);
  }
  Audit(account, r, "domain.add", host, "→ " + route);
  Redirect(w, "/domains", 303);
}

void Server::HandleVerifyDomain(Response& w, http::Request& r, const account::Account& account) {
  if (r.method != "POST" || !Can(r, platform::authorization::kDomainsManage)) {
    return Error(w, "not allowed", 403);
  }
  const std::string id = FormOf(r).Value("id");
  std::optional<account::Domain> found;
  // The search covers only this account's domains, so another account's id ends in the same 404 as
  // an unknown one. The match is moved out because the list is gone after the loop.
  for (account::Domain& d : store_->DomainsForAccount(account.id)) {
    if (d.id == id) {
      found = std::move(d);
      break;
    }
  }
  if (!found) return NotFound(w, r);
  // With route "app" and base "b.test" the CNAME must point at "app.b.test". The proof is thus
  // tied to the route chosen when the domain was added.
  const std::string target = found->route + "." + base_;
  // Ownership is proved by the CNAME alone: every public name shares the relay's addresses, so
  // a shared address would let any workspace claim any host pointed at the service.
  platform::domains::Verifier verifier{domain_resolver_};
  // A failed lookup leaves the stored status alone, so the user can simply try again once DNS has
  // caught up.
  if (!verifier.CNAMEPointsAt(RequestContext(r), found->host, target)) {
    return Redirect(
        w,
        "/domains?err=" + base::QueryEscape("CNAME not found yet — it can take a few minutes to "
                                            "propagate. Point " +
                                            found->host + " at " + target + "."),
        303);
  }
  if (!store_->SetDomainStatus(account.id, found->id, account::kDomainVerified)) {
    return Redirect(
        w, "/domains?err=" + base::QueryEscape("Couldn't record the verification. Try again."),
        303);
  }
  Audit(account, r, "domain.verify", found->host, "→ " + target);
  Redirect(w, "/domains", 303);
}

void Server::HandleDeleteDomain(Response& w, http::Request& r, const account::Account& account) {
  if (r.method != "POST" || !Can(r, platform::authorization::kDomainsManage)) {
    return Error(w, "not allowed", 403);
  }
  const std::string id = FormOf(r).Value("id");
  // The audit entry depends on the store reporting a deletion, but the redirect does not. Posting
  // the same id twice just leads back to the list.
  if (store_->DeleteDomain(account.id, id)) Audit(account, r, "domain.delete", id, "");
  Redirect(w, "/domains", 303);
}

void Server::HandleTraefikDynamic(Response& w, http::Request& r) {
  // An empty token means the provider is switched off. Without this test the header "Bearer "
  // followed by nothing would equal the empty token and be accepted.
  if (tfk_token_.empty()) return Error(w, "404 page not found", 404);
  std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A missing or wrong token gets the same 404 as a disabled provider, so the answer does not
  // reveal that the address exists. The prefix is case-sensitive, and the comparison takes
  // constant time so that its duration tells nothing about the token.
  if (!auth.starts_with(kBearer) ||
      !base::ConstantTimeEqual(auth.substr(kBearer.size()), tfk_token_)) {
    return Error(w, "404 page not found", 404);
  }
  w.header().Set("Content-Type", "application/json");
  // Keeps caches from serving an old list of hosts after a domain was added or removed.
  w.header().Set("Cache-Control", "no-store");
  w.Write(TraefikDynamicDocument(store_->VerifiedDomainHosts(), tfk_service_));
}

}  // namespace zolmer::control
