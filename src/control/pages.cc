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

// Copies the texts in order; an empty list gives an empty list value, not a missing one.
tmpl::Value Strings(const std::vector<std::string>& list) {
  tmpl::List out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// The element type picks the ToValue overload, so a record type needs one declared before it can
// be listed here. The records are copied and the source stays usable.
template <typename T>
tmpl::Value ListOf(const std::vector<T>& items) {
  tmpl::List out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(ToValue(item));
  return out;
}

// The page model of a record the caller gives up: its texts and lists are moved, not copied.
tmpl::Value TunnelValue(Tunnel&& t) {
  tmpl::Map m;
  // Matches the 13 entries added below; a new field should raise it too. The keys are the names by
  // which templates reach the values.
  m.Reserve(13);
  m.Add("Name", std::move(t.Name));
  m.Add("Route", std::move(t.Route));
  m.Add("URL", std::move(t.URL));
  m.Add("Target", std::move(t.Target));
  m.Add("Status", std::move(t.Status));
  m.Add("Requests", t.Requests);
  m.Add("Traffic", t.Traffic);
  m.Add("Errors", t.Errors);
  m.Add("LastActive", t.LastActive);
  m.Add("Since", t.Since);
  m.Add("TCP", t.TCP);
  m.Add("UDP", t.UDP);
  m.Add("PubPort", t.PubPort);
  return m;
}

// The page model of a row no page has filled in: made once, since every page but a tunnel's
// own carries one (as TheTunnel) and a map is shared once built.
tmpl::Value RowValue(Tunnel&& t) {
  // A single field that differs from the default sends the record down the moving path; a blank
  // one is left untouched and the shared value is returned.
  if (t != Tunnel{}) return TunnelValue(std::move(t));
  static const tmpl::Value kBlank = TunnelValue(Tunnel());
  return kBlank;
}

// Consumes the view: after the call its texts and tunnels are moved from. A caller that still
// needs the view goes through ToValue, which hands over a copy.
tmpl::Value ViewValue(View&& v) {
  tmpl::List tunnels;
  tunnels.reserve(v.Tunnels.size());
  for (Tunnel& t : v.Tunnels) tunnels.push_back(TunnelValue(std::move(t)));
  tmpl::Map m;
  // One slot for each of the 44 entries added below, with the nested statistics counting as one.
  m.Reserve(44);
  m.Add("Active", std::move(v.Active));
  m.Add("CSRF", std::move(v.CSRF));
  m.Add("Base", std::move(v.Base));
  m.Add("Relay", std::move(v.Relay));
  m.Add("Email", std::move(v.Email));
  m.Add("Slug", std::move(v.Slug));
  m.Add("Plan", std::move(v.Plan));
  m.Add("MaxTunnels", v.MaxTunnels);
  m.Add("PlanBytes", v.PlanBytes);
  m.Add("CustomDomains", v.CustomDomains);
  m.Add("TunnelPct", v.TunnelPct);
  m.Add("TrafficPct", v.TrafficPct);
  m.Add("Tunnels", std::move(tunnels));
  tmpl::Map stats;
  stats.Reserve(5);
  stats.Add("Online", v.Stats.Online);
  stats.Add("Down", v.Stats.Down);
  stats.Add("Requests", v.Stats.Requests);
  stats.Add("Traffic", v.Stats.Traffic);
  stats.Add("Errors", v.Stats.Errors);
  m.Add("Stats", std::move(stats));
  // Clients, keys, audit events and members are converted from const references, so unlike the
  // tunnels they are copied even though the view is being given up.
  m.Add("Clients", ListOf(v.Clients));
  m.Add("Keys", ListOf(v.Keys));
  m.Add("NewKey", std::move(v.NewKey));
  m.Add("Audit", ListOf(v.Audit));
  m.Add("AuditPage", v.AuditPage);
  m.Add("AuditPrev", v.AuditPrev);
  m.Add("AuditNext", v.AuditNext);
  m.Add("AuditHasNext", v.AuditHasNext);
  m.Add("TheTunnel", RowValue(std::move(v.TheTunnel)));
  // The wrapper type exempts this text from escaping, so only markup the program itself generates
  // may be put in this field.
  m.Add("QRSVG", tmpl::TrustedHTML{std::move(v.QRSVG)});
  m.Add("Members", ListOf(v.Members));
  m.Add("InviteLink", std::move(v.InviteLink));
  m.Add("InviteEmail", std::move(v.InviteEmail));
  m.Add("InviteToken", std::move(v.InviteToken));
  m.Add("Role", std::move(v.Role));
  m.Add("IdentityID", std::move(v.IdentityID));
  m.Add("OwnerEmail", std::move(v.OwnerEmail));
  m.Add("CanManage", v.CanManage);
  m.Add("ActionToken", std::move(v.ActionToken));
  m.Add("MailDomain", std::move(v.MailDomain));
  m.Add("MailActive", v.MailActive);
  m.Add("MailReady", v.MailReady);
  m.Add("Error", std::move(v.Error));
  m.Add("Flash", std::move(v.Flash));
  m.Add("PrefillEmail", std::move(v.PrefillEmail));
  m.Add("PrefillSlug", std::move(v.PrefillSlug));
  m.Add("LoggedIn", v.LoggedIn);
  m.Add("MachineName", std::move(v.MachineName));
  m.Add("MonthlyUsed", v.MonthlyUsed);
  m.Add("Suspended", v.Suspended);
  return m;
}

}  // namespace

// A tunnel with any other status adds to neither count, but its requests, traffic and errors still
// enter the totals. Online and Down together can therefore be less than the number of tunnels.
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

// The fraction is cut off, not rounded: 1 of 3 gives 33 and 199 of 200 gives 99.
std::int64_t CappedPercent(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return 0;
  // Saturating, so that absurd counters cannot overflow into a negative percentage.
  const long double pct = static_cast<long double>(part) * 100 / static_cast<long double>(whole);
  // Both bounds are tested before the cast, because converting a floating value outside the
  // integer's range is undefined. A negative part ends up as 0.
  if (pct >= 100) return 100;
  if (pct <= 0) return 0;
  return static_cast<std::int64_t>(pct);
}

tmpl::Value ToValue(const Tunnel& t) { return TunnelValue(Tunnel(t)); }

tmpl::Value ToValue(const Client& c) {
  return tmpl::Map{{"Host", c.Host}, {"Remote", c.Remote}, {"Version", c.Version},
                   {"OS", c.OS},     {"Since", c.Since},   {"Routes", Strings(c.Routes)}};
}

// Copies the whole view so that the caller's stays intact; a handler that is finished with its
// view can move it into ViewValue instead.
tmpl::Value ToValue(const View& v) { return ViewValue(View(v)); }

void WriteJSON(Response& w, const base::OrderedJson& value) {
  w.header().Set("Content-Type", "application/json");
  std::string text = base::JsonEncode(value);
  text += '\n';
  w.Write(text);
}

void Server::LoadPages() {
  // The clock is captured by value, so the page functions hold their own copy and ask it for the
  // time whenever they are called.
  auto set = ParsePageTemplates(
      tmpl::PageFuncs([clock = options_.clock] { return base::NowFrom(clock); }));
  // This has to end the process, because the next line dereferences the result.
  if (!set) base::FatalLine("control: page templates: " + set.error().message());
  pages_ = std::shared_ptr<const tmpl::Set>(std::move(*set));
}

void Server::Render(Response& w, const http::Request&, std::string_view page,
                    const tmpl::Value& data, int status) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  std::string& body = w.mutable_body();
  // Remembers where this page begins, so that undoing a failed render keeps whatever the body held
  // before.
  const std::size_t start = body.size();
  if (auto r = pages_->Execute(page, data, body); !r) {
    // The answer is still held back, so the half-written page goes and only the error is sent.
    body.resize(start);
    Error(w, r.error().message(), 500);
    return;
  }
  // The status is written only after the template has succeeded; written earlier, it would stand
  // in the way of the 500 above.
  w.WriteHeader(status);
}

// With a metrics source the rows come from there; without one they are built from the stored names
// alone, with counters left at their defaults.
std::vector<Tunnel> Server::Tunnels(const account::Account& account) {
  std::vector<std::string> names = store_->NamesForAccount(account.id);
  if (metrics_) return metrics_->TunnelsFor(names);
  std::vector<Tunnel> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    Tunnel t;
    t.URL.reserve(8 + name.size() + 1 + base_.size());
    t.URL.append("https://").append(name).append(".").append(base_);
    // The name is moved only after the URL has been built from it.
    t.Name = std::move(name);
    // StatsOf counts "live" as online, so without metrics every stored name counts towards the
    // plan's tunnel limit.
    t.Status = "live";
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(),
            [](const Tunnel& a, const Tunnel& b) { return a.Name < b.Name; });
  return out;
}

// Fills the account's values first and then lets the session override some of them. The statistics
// need the tunnels, and the percentages need both the statistics and the plan's limits, so the
// order matters.
View Server::Build(const http::Request& r, const account::Account& account,
                   std::string_view active) {
  View v;
  v.Active = std::string(active);
  // The catalog's figures of the plan (Plan reads the same snapshot Entitlements does).
  account::Plan plan = account.Plan();
  v.Plan = std::move(plan.name);
  v.MaxTunnels = plan.max_tunnels;
  v.PlanBytes = plan.monthly_bytes;
  v.CustomDomains = plan.custom_domains;
  v.Tunnels = Tunnels(account);
  v.Base = base_;
  v.Relay = relay_;
  v.Email = account.email;
  v.Slug = account.slug;
  v.OwnerEmail = account.email;
  // The session pointer may refer into this object, so it has to outlive the block that reads the
  // session.
  std::optional<account::Session> scratch;
  if (const account::Session* s = LookUpSession(r, scratch)) {
    // Email becomes that of the signed-in person when the session has one, while OwnerEmail keeps
    // the account's address.
    if (!s->email.empty()) v.Email = s->email;
    if (!s->role.empty()) v.Role = s->role;
    v.IdentityID = s->identity_id;
  }
  // Must come before the permission check: a missing session or an empty role is treated as the
  // owner.
  if (v.Role.empty()) v.Role = "owner";
  v.CanManage = platform::authorization::Allowed(v.Role, "tunnels.manage");
  v.Stats = StatsOf(v.Tunnels);
  v.MonthlyUsed = store_->UsageForMonth(account.id, account::MonthOf(Now()));
  // Three tunnels online under a limit of 10 give 30; a limit of 0 gives 0.
  v.TunnelPct = CappedPercent(v.Stats.Online, v.MaxTunnels);
  v.TrafficPct = CappedPercent(v.MonthlyUsed, v.PlanBytes);
  v.Suspended = account.suspended;
  v.CSRF = CSRFToken(r);
  return v;
}

void Server::HandleRoot(Response& w, http::Request& r) {
  // Signed-in requests are handed over before the path is looked at, so HandleOverview has to make
  // the same path check itself.
  if (auto account = Current(r)) return HandleOverview(w, r, *account);
  if (r.path != "/") return NotFound(w, r);
  View v;
  v.Base = base_;
  v.Relay = relay_;
  v.CSRF = CSRFToken(r);
  Render(w, r, "landing", ToValue(v));
}

// Writes the page directly instead of through Render, which would turn a template failure into a
// 500.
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
  // Without a client source the list stays empty, and the machine name falls through to "your
  // machine".
  if (clients_) v.Clients = clients_->ClientsFor(account.id);
  std::vector<std::string> hosts;
  for (const Client& c : v.Clients) {
    // Counts each host once and ignores clients without one: two clients on "mac" and one with an
    // empty host show "mac", while "mac" and "pc" show "2 machines".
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
    // The first receiving domain is the one shown; with none, MailReady is still true and
    // MailDomain stays empty.
    if (auto domains = temp_mail_->ReceivingDomains(); !domains.empty()) v.MailDomain = domains[0];
    if (auto principal = BrowserMailPrincipal(r)) {
      // The count is a hint on the page: an error leaves it at 0.
      if (auto boxes = temp_mail_->ListMailboxes(RequestContext(r), *principal, 100)) {
        v.MailActive = static_cast<std::int64_t>(boxes->size());
      }
    }
  }
  // The view is not used again, so its contents are moved into the model.
  Render(w, r, "overview", ViewValue(std::move(v)));
}

std::map<std::string, std::string> Server::DLManifest() const {
  // The qualifier is needed because the member function of the same name hides the free one.
  return control::DLManifest(dl_sums_);
}

net::Task<void> Server::HandleDL(http::Request& r, http::ResponseWriter& w) {
  // The tree is held in the coroutine's frame, so it stays alive until the awaited download has
  // finished.
  auto tree = http::DirTree(dl_dir_);
  co_await ServeDownload(r, w, *tree, dl_sums_);
}

net::Task<void> Server::HandleAssets(http::Request& r, http::ResponseWriter& w) {
  // Built on the first request and shared by later ones; being static, it also outlives each
  // coroutine that awaits it.
  static const http::Handler assets = AssetsHandler();
  co_await assets(r, w);
}

}  // namespace zolmer::control
