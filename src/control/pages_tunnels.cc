// A workspace's network: the tunnel list, one tunnel's page with its QR code, the connected
// agents, the traffic inspector and the JSON feeds its pages poll (tunnels, recent requests, one
// request's detail and its replay).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "account/store.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "control/pages.h"
#include "control/qr.h"
#include "control/routes.h"
#include "control/server.h"
#include "platform/authorization/authorization.h"

namespace zolmer::control {

namespace {

using base::OrderedJson;

// The most recorded requests one feed answer lists.
constexpr int kRecentRequests = 100;
// HandleAPIRequest tells a replay from a detail lookup by this ending of the path.
constexpr std::string_view kReplaySuffix = "/replay";

std::string JSONTime(base::Time t) { return base::FormatRFC3339Nano(t); }

// These keys are capitalized, unlike those of the request feed, and scripts polling the feed
// depend on the exact spelling.
OrderedJson TunnelJSON(const Tunnel& t) {
  return OrderedJson{{"Name", t.Name},
                     {"Route", t.Route},
                     {"URL", t.URL},
                     {"Target", t.Target},
                     {"Status", t.Status},
                     {"Requests", t.Requests},
                     {"Traffic", t.Traffic},
                     {"Errors", t.Errors},
                     {"LastActive", JSONTime(t.LastActive)},
                     {"Since", JSONTime(t.Since)},
                     {"TCP", t.TCP},
                     {"UDP", t.UDP},
                     {"PubPort", t.PubPort}};
}

// Writes the fields that the list feed and the detail answer share, into an object the caller has
// already made, so both use the same keys.
void AddReqLog(OrderedJson& out, const ReqLog& q) {
  out["id"] = q.ID;
  out["route"] = q.Route;
  out["method"] = q.Method;
  out["path"] = q.Path;
  out["status"] = q.Status;
  out["durationMs"] = q.DurationMs;
  out["remoteIp"] = q.RemoteIP;
  out["at"] = JSONTime(q.At);
  out["ws"] = q.WS;
  out["replayed"] = q.Replayed;
}

// Absent headers become JSON null, while a present but empty list becomes []. Name and value pairs
// in an array, rather than an object keyed by name, keep repeated headers such as Set-Cookie and
// their order.
OrderedJson HeadersJSON(const std::optional<std::vector<HeaderKV>>& headers) {
  if (!headers) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const HeaderKV& h : *headers)
    list.push_back(OrderedJson{{"name", h.Name}, {"value", h.Value}});
  return list;
}

OrderedJson ReqDetailJSON(const ReqDetail& d) {
  OrderedJson out = OrderedJson::object();
  // The summary keys go in first; the captured headers and bodies follow them in the same object.
  AddReqLog(out, d);
  out["reqHeaders"] = HeadersJSON(d.ReqHeaders);
  out["respHeaders"] = HeadersJSON(d.RespHeaders);
  out["reqBody"] = d.ReqBody;
  out["respBody"] = d.RespBody;
  out["reqTrunc"] = d.ReqTrunc;
  out["respTrunc"] = d.RespTrunc;
  return out;
}

// The edits of a replay from the request body: its first JSON value when that is an object whose
// keys have the right types (names matched exactly, else ignoring case; unknown keys ignored).
// Anything else is no spec, so the recorded request goes out unchanged.
std::optional<ReplaySpec> ParseReplaySpec(std::string_view body) {
  const base::JsonScan scan = base::ScanJsonValue(body, true);
  if (scan.state != base::JsonScan::kComplete) return std::nullopt;
  // Parses only the span the scan found, so text after the first value is ignored: {"path":"/x"}
  // tail is read as {"path":"/x"}.
  auto value = base::JsonParse(body.substr(scan.begin, scan.end - scan.begin));
  if (!value || !value->is_object()) return std::nullopt;
  ReplaySpec spec;
  base::JsonFields f(*value, "control.ReplaySpec");
  f.String("method", spec.Method);
  f.String("path", spec.Path);
  f.String("headers", spec.Headers);
  f.String("body", spec.Body);
  // One field of the wrong type drops the whole spec: {"method":"PUT","body":5} loses its method
  // too, so a replay is never half edited.
  if (f.error()) return std::nullopt;
  return spec;
}

std::string JoinList(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    // The test is on the output, not the index, so empty leading items add no separator; "a" and
    // "b" with ", " give "a, b".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The access summary of a tunnel's page: what protects the route, never a secret.
tmpl::Value AccessSummary(const account::RoutePolicy& p) {
  // Fields are copied one by one, so anything added to RoutePolicy later stays off the page until
  // it is listed here.
  return tmpl::Map{{"Name", p.name},
                   {"Protected", p.Protected()},
                   {"BasicUser", p.basic_user},
                   {"IPAllow", JoinList(p.ip_allow, ", ")},
                   {"RateLimit", p.rate_limit_rpm},
                   {"WebhookProvider", p.webhook_provider},
                   {"OIDCProvider", p.oidc.provider}};
}

tmpl::Value DomainValue(const account::Domain& d) {
  return tmpl::Map{{"ID", d.id},
                   {"Host", d.host},
                   {"Route", d.route},
                   {"Status", d.status},
                   {"CreatedAt", d.created_at},
                   {"VerifiedAt", d.verified_at}};
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Registers the pages and feeds of this area. Each handler is wrapped first in Guard, which
// supplies the account it works on, and then in a method filter.
void Server::RegisterTunnelPageRoutes(Routes& routes) {
  using Method = void (Server::*)(Response&, http::Request&, const account::Account&);
  auto page = [this](Method h) -> PlainHandler {
    // Captures the server by plain pointer, so the server must outlive the route table.
    return Guard([this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    });
  };
  routes.Handle("/tunnels", AllowMethods(page(&Server::HandleTunnels), {"GET", "HEAD"}));
  routes.Handle("/tunnels/", AllowMethods(page(&Server::HandleTunnelDetail), {"GET", "HEAD"}));
  routes.Handle("/clients", AllowMethods(page(&Server::HandleClients), {"GET", "HEAD"}));
  routes.Handle("/traffic", AllowMethods(page(&Server::HandleTraffic), {"GET", "HEAD"}));
  routes.Handle("/api/tunnels", AllowMethods(page(&Server::HandleAPITunnels), {"GET", "HEAD"}));
  routes.Handle("/api/requests", AllowMethods(page(&Server::HandleAPIRequests), {"GET", "HEAD"}));
  // POST is let in for replays; HandleAPIRequest itself turns away other methods on a replay path.
  routes.Handle("/api/requests/",
                AllowMethods(page(&Server::HandleAPIRequest), {"GET", "HEAD", "POST"}));
}

// Builds a principal from the browser session's identity, account, e-mail and role; without a
// session there is none.
std::optional<platform::authorization::Principal> Server::BrowserMailPrincipal(
    const http::Request& r) {
  auto s = Session(r);
  if (!s) return std::nullopt;
  return platform::authorization::Principal{.identity_id = s->identity_id,
                                            .account_id = s->account_id,
                                            .email = s->email,
                                            .role = s->role};
}

void Server::HandleTunnels(Response& w, http::Request& r, const account::Account& account) {
  Render(w, r, "tunnels", ToValue(Build(r, account, "tunnels")));
}

// Shows one tunnel by the name in the path. The view has to be complete, tunnel and QR code
// included, before it is converted to template data, because later changes to it wouldn't reach
// the page.
void Server::HandleTunnelDetail(Response& w, http::Request& r, const account::Account& account) {
  std::string_view name = r.path;
  // The min keeps remove_prefix within bounds if the path is shorter than the prefix. Extra
  // slashes are then trimmed at both ends, so "/tunnels//web/" gives "web".
  name.remove_prefix(std::min(name.size(), std::string_view("/tunnels/").size()));
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Nothing left after trimming means no tunnel was named, so the browser is sent to the list.
  if (name.empty()) return Redirect(w, "/tunnels", 303);

  View v = Build(r, account, "tunnels");
  // Searches only the tunnels Build collected for this account, and a live entry wins over the
  // bare claim in the store.
  auto live = std::find_if(v.Tunnels.begin(), v.Tunnels.end(),
                           [&](const Tunnel& t) { return t.Name == name; });
  if (live != v.Tunnels.end()) {
    v.TheTunnel = *live;
  } else {
    // A claimed name with no tunnel up is shown as down; any other name is not this workspace's.
    if (!Contains(store_->NamesForAccount(account.id), name)) return NotFound(w, r);
    v.TheTunnel.Name = std::string(name);
    v.TheTunnel.URL = "https://" + std::string(name) + "." + base_;
    v.TheTunnel.Status = "down";
  }
  const Tunnel& t = v.TheTunnel;
  // TCP tunnels and those without a URL get no QR code.
  if (!t.TCP && !t.URL.empty()) v.QRSVG = QRSVG(t.URL);

  tmpl::Map data = ToValue(v).as_map();
  tmpl::Value access;
  if (auto policy = store_->RoutePolicyByName(t.Name)) access = AccessSummary(*policy);
  // Set even when the route has no policy; the value is then the default one.
  data.Set("TheAccess", std::move(access));
  // Falls back to the tunnel's name when it reports no route, as for a claimed name that is down.
  // Both choices are members of v, so the reference stays valid while v does.
  const std::string& route = t.Route.empty() ? t.Name : t.Route;
  tmpl::List domains;
  for (const account::Domain& d : store_->DomainsForAccount(account.id)) {
    // A domain may be bound to the route or to the tunnel's own name, and the two can differ, so
    // either match lists it.
    if (d.route == route || d.route == t.Name) domains.push_back(DomainValue(d));
  }
  data.Set("Domains", std::move(domains));
  Render(w, r, "tunnel_detail", std::move(data));
}

void Server::HandleClients(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "clients");
  // The client source is optional; without one, the list stays as Build left it.
  if (clients_) v.Clients = clients_->ClientsFor(account.id);
  Render(w, r, "clients", ToValue(v));
}

void Server::HandleTraffic(Response& w, http::Request& r, const account::Account& account) {
  Render(w, r, "traffic", ToValue(Build(r, account, "traffic")));
}

void Server::HandleAPITunnels(Response& w, http::Request&, const account::Account& account) {
  OrderedJson list = OrderedJson::array();
  for (const Tunnel& t : Tunnels(account)) list.push_back(TunnelJSON(t));
  WriteJSON(w, list);
}

void Server::HandleAPIRequests(Response& w, http::Request&, const account::Account& account) {
  OrderedJson list = OrderedJson::array();
  // With no inspector the feed answers an empty array rather than an error, so a polling page
  // still gets valid JSON.
  if (inspector_) {
    const std::vector<std::string> names = store_->NamesForAccount(account.id);
    for (const ReqLog& q : inspector_->Recent(account.id, names, kRecentRequests)) {
      OrderedJson e = OrderedJson::object();
      AddReqLog(e, q);
      list.push_back(std::move(e));
    }
  }
  WriteJSON(w, list);
}

void Server::HandleAPIRequest(Response& w, http::Request& r, const account::Account& account) {
  std::string_view rest = r.path;
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/requests/").size()));
  // Every inspector call is confined to the workspace's names: another workspace's request
  // reads as missing.
  const std::vector<std::string> names = store_->NamesForAccount(account.id);

  // The strict size comparison demands a non-empty id: "abc/replay" replays "abc", while a bare
  // "/replay" falls through to the detail lookup.
  if (rest.size() > kReplaySuffix.size() && rest.ends_with(kReplaySuffix)) {
    const std::string id(rest.substr(0, rest.size() - kReplaySuffix.size()));
    // A wrong method or a missing inspector answers 404, before any permission is checked.
    if (r.method != "POST" || !inspector_) return NotFound(w, r);
    // A replay re-sends a visitor's request, cookies and credentials included, with whatever
    // method and body the caller chooses: only those who manage tunnels may, and it is audited.
    if (!Can(r, platform::authorization::kTunnelsManage)) {
      return Error(w, "your role can't replay requests", 403);
    }
    std::optional<ReplaySpec> spec;
    // The pipeline has already set content_length to the number of bytes it read, so zero really
    // means no body, and the recorded request is replayed as it was.
    if (r.content_length != 0) spec = ParseReplaySpec(BodyOf(r));
    auto replayed = inspector_->Replay(account.id, id, names, spec);
    // A failed replay returns here with the inspector's own message, so only successful ones reach
    // the audit log.
    if (!replayed) return Error(w, replayed.error().message(), 502);
    // Marked "edited" whenever a spec was parsed, even an empty {}.
    Audit(account, r, "request.replay", id, spec ? "edited" : "");
    // Answers with the id Replay returned, not the id in the path.
    return WriteJSON(w, OrderedJson{{"id", *replayed}});
  }

  if (!inspector_) return NotFound(w, r);
  // The names confine this lookup as they do for a replay, so a foreign id and an unknown one both
  // end in the same 404.
  auto detail = inspector_->ByID(account.id, rest, names);
  if (!detail) return NotFound(w, r);
  WriteJSON(w, ReqDetailJSON(*detail));
}

}  // namespace zolmer::control
