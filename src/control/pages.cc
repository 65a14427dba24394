// The page model, rendering, and the public pages: root, 404, the text pages, the download page,
// downloads and assets.
#include "control/pages.h"

#include <algorithm>

#include "account/rules.h"
#include "base/log.h"
#include "control/server.h"
#include "platform/authorization/authorization.h"
#include "product/tempmail/service.h"
#include "tmpl/funcs.h"

namespace zolmer::control {

namespace {

tmpl::Value Strings(const std::vector<std::string>& list) {
  tmpl::List out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

template <typename T>
tmpl::Value ListOf(const std::vector<T>& items) {
  tmpl::List out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(ToValue(item));
  return out;
}

}  // namespace

Stats StatsOf(const std::vector<Tunnel>& tunnels) {
  Stats s;
  for (const Tunnel& t : tunnels) {
    s.Requests += t.Requests;
    s.Traffic += t.Traffic;
    s.Errors += t.Errors;
    if (t.Status == "live" || t.Status == "ready" || t.Status == "idle") ++s.Online;
    if (t.Status == "down") ++s.Down;
  }
  return s;
}

std::int64_t CappedPercent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return 0;
  // Saturating, so that absurd counters cannot overflow into a negative percentage.
  const long double pct = static_cast<long double>(part) * 100 / static_cast<long double>(whole);
  if (pct >= 100) return 100;
  if (pct <= 0) return 0;
  return static_cast<std::int64_t>(pct);
}

tmpl::Value ToValue(const Tunnel& t) {
  return tmpl::Map{{"Name", t.Name},       {"Route", t.Route},   {"URL", t.URL},
                   {"Target", t.Target},   {"Status", t.Status}, {"Requests", t.Requests},
                   {"Traffic", t.Traffic}, {"Errors", t.Errors}, {"LastActive", t.LastActive},
                   {"Since", t.Since},     {"TCP", t.TCP},       {"UDP", t.UDP},
                   {"PubPort", t.PubPort}};
}

tmpl::Value ToValue(const Client& c) {
  return tmpl::Map{{"Host", c.Host}, {"Remote", c.Remote}, {"Version", c.Version},
                   {"OS", c.OS},     {"Since", c.Since},   {"Routes", Strings(c.Routes)}};
}

tmpl::Value ToValue(const View& v) {
  return tmpl::Map{
      {"Active", v.Active},
      {"CSRF", v.CSRF},
      {"Base", v.Base},
      {"Relay", v.Relay},
      {"Email", v.Email},
      {"Slug", v.Slug},
      {"Plan", v.Plan},
      {"MaxTunnels", v.MaxTunnels},
      {"PlanBytes", v.PlanBytes},
      {"CustomDomains", v.CustomDomains},
      {"TunnelPct", v.TunnelPct},
      {"TrafficPct", v.TrafficPct},
      {"Tunnels", ListOf(v.Tunnels)},
      {"Stats", tmpl::Map{{"Online", v.Stats.Online},
                          {"Down", v.Stats.Down},
                          {"Requests", v.Stats.Requests},
                          {"Traffic", v.Stats.Traffic},
                          {"Errors", v.Stats.Errors}}},
      {"Clients", ListOf(v.Clients)},
      {"Keys", ListOf(v.Keys)},
      {"NewKey", v.NewKey},
      {"Audit", ListOf(v.Audit)},
      {"AuditPage", v.AuditPage},
      {"AuditPrev", v.AuditPrev},
      {"AuditNext", v.AuditNext},
      {"AuditHasNext", v.AuditHasNext},
      {"TheTunnel", ToValue(v.TheTunnel)},
      {"QRSVG", tmpl::TrustedHTML{v.QRSVG}},
      {"Members", ListOf(v.Members)},
      {"InviteLink", v.InviteLink},
      {"InviteEmail", v.InviteEmail},
      {"InviteToken", v.InviteToken},
      {"Role", v.Role},
      {"IdentityID", v.IdentityID},
      {"OwnerEmail", v.OwnerEmail},
      {"CanManage", v.CanManage},
      {"ActionToken", v.ActionToken},
      {"MailDomain", v.MailDomain},
      {"MailActive", v.MailActive},
      {"MailReady", v.MailReady},
      {"Error", v.Error},
      {"Flash", v.Flash},
      {"PrefillEmail", v.PrefillEmail},
      {"PrefillSlug", v.PrefillSlug},
      {"LoggedIn", v.LoggedIn},
      {"MachineName", v.MachineName},
      {"MonthlyUsed", v.MonthlyUsed},
      {"Suspended", v.Suspended},
  };
}

void WriteJSON(Response& w, const base::OrderedJson& value) {
  w.header().Set("Content-Type", "application/json");
  std::string text = base::JsonEncode(value);
  text += '\n';
  w.Write(text);
}

void Server::LoadPages() {
  auto set = ParsePageTemplates(
      tmpl::PageFuncs([clock = options_.clock] { return base::NowFrom(clock); }));
  if (!set) base::FatalLine("control: page templates: " + set.error().message());
  pages_ = std::shared_ptr<const tmpl::Set>(std::move(*set));
}

void Server::Render(Response& w, const http::Request&, std::string_view page,
                    const tmpl::Value& data, int status) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string& body = w.mutable_body();
  const std::size_t start = body.size();
  if (auto r = pages_->Execute(page, data, body); !r) {
    // The answer is still held back, so the half-written page goes and only the error is sent.
    body.resize(start);
    Error(w, r.error().message(), 500);
    return;
  }
  w.WriteHeader(status);
}

std::vector<Tunnel> Server::Tunnels(const account::Account& account) {
  std::vector<std::string> names = store_->NamesForAccount(account.id);
  if (metrics_) return metrics_->TunnelsFor(names);
  std::vector<Tunnel> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    Tunnel t;
    t.URL = "https://" + name + "." + base_;
    t.Name = std::move(name);
    t.Status = "live";
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(),
            [](const Tunnel& a, const Tunnel& b) { return a.Name < b.Name; });
  return out;
}

View Server::Build(const http::Request& r, const account::Account& account,
                   std::string_view active) {
  View v;
  v.Active = std::string(active);
  v.Plan = account.Plan().name;
  const platform::entitlements::Snapshot ent = account.Entitlements();
  v.MaxTunnels = ent.Limit("tunnels.active");
  v.PlanBytes = ent.Limit("tunnels.monthly_bytes");
  v.CustomDomains = ent.Has("tunnels.custom_domains");
  v.Tunnels = Tunnels(account);
  v.Base = base_;
  v.Relay = relay_;
  v.Email = account.email;
  v.Slug = account.slug;
  v.OwnerEmail = account.email;
  const account::Session s = Ident(r);
  if (!s.email.empty()) v.Email = s.email;
  v.Role = s.role.empty() ? "owner" : s.role;
  v.IdentityID = s.identity_id;
  v.CanManage = platform::authorization::Allowed(v.Role, "tunnels.manage");
  v.Stats = StatsOf(v.Tunnels);
  v.MonthlyUsed = store_->UsageForMonth(account.id, account::MonthOf(Now()));
  v.TunnelPct = CappedPercent(v.Stats.Online, v.MaxTunnels);
  v.TrafficPct = CappedPercent(v.MonthlyUsed, v.PlanBytes);
  v.Suspended = account.suspended;
  v.CSRF = CSRFToken(r);
  return v;
}

void Server::HandleRoot(Response& w, http::Request& r) {
  if (auto account = Current(r)) return HandleOverview(w, r, *account);
  if (r.path != "/") return NotFound(w, r);
  View v;
  v.Base = base_;
  v.Relay = relay_;
  v.CSRF = CSRFToken(r);
  Render(w, r, "landing", ToValue(v));
}

void Server::NotFound(Response& w, http::Request& r) {
  View v;
  v.Base = base_;
  v.LoggedIn = Current(r).has_value();
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(404);
  // The status is set, so a failure can only cut the page short.
  (void)pages_->Execute("notfound", ToValue(v), w.mutable_body());
}

void Server::Legal(Response& w, http::Request& r, std::string_view page) {
  View v;
  v.Base = base_;
  v.LoggedIn = Current(r).has_value();
  Render(w, r, page, ToValue(v));
}

void Server::HandleDownload(Response& w, http::Request& r) {
  View v;
  v.Base = base_;
  v.Relay = relay_;
  v.CSRF = CSRFToken(r);
  if (auto account = Current(r)) {
    v.LoggedIn = true;
    v.Email = account->email;
    v.Slug = account->slug;
  }
  Render(w, r, "download", ToValue(v));
}

void Server::HandleOverview(Response& w, http::Request& r, const account::Account& account) {
  if (r.path != "/") return NotFound(w, r);
  View v = Build(r, account, "overview");
  if (clients_) v.Clients = clients_->ClientsFor(account.id);
  std::vector<std::string> hosts;
  for (const Client& c : v.Clients) {
    if (!c.Host.empty() && std::find(hosts.begin(), hosts.end(), c.Host) == hosts.end()) {
      hosts.push_back(c.Host);
    }
  }
  if (hosts.size() == 1) {
    v.MachineName = hosts[0];
  } else if (hosts.size() > 1) {
    v.MachineName = std::to_string(hosts.size()) + " machines";
  } else {
    v.MachineName = "your machine";
  }
  if (temp_mail_) {
    v.MailReady = true;
    if (auto domains = temp_mail_->ReceivingDomains(); !domains.empty()) v.MailDomain = domains[0];
    if (auto principal = BrowserMailPrincipal(r)) {
      // The count is a hint on the page: an error leaves it at 0.
      if (auto boxes = temp_mail_->ListMailboxes(RequestContext(r), *principal, 100)) {
        v.MailActive = static_cast<std::int64_t>(boxes->size());
      }
    }
  }
  Render(w, r, "overview", ToValue(v));
}

std::map<std::string, std::string> Server::DLManifest() const {
  return control::DLManifest(dl_sums_);
}

net::Task<void> Server::HandleDL(http::Request& r, http::ResponseWriter& w) {
  auto tree = http::DirTree(dl_dir_);
  co_await ServeDownload(r, w, *tree, dl_sums_);
}

net::Task<void> Server::HandleAssets(http::Request& r, http::ResponseWriter& w) {
  static const http::Handler assets = AssetsHandler();
  co_await assets(r, w);
}

}  // namespace zolmer::control
