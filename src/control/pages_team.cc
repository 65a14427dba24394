// The people and credentials of a workspace: the team page with invitations and removal, the
// public invitation page, API keys, the service-account forms of the settings page, the audit
// log and the API documentation page.
#include <climits>
#include <string>
#include <vector>

#include "account/store.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/rules.h"
#include "control/server.h"
#include "http/form.h"
#include "platform/authorization/authorization.h"

namespace zolmer::control {

namespace {

namespace authz = platform::authorization;

// Audit events per page; one more is read to know whether an older page exists.
constexpr int kAuditPageSize = 30;
// Service tokens issued from the console live this long, whatever the form says.
constexpr base::Duration kServiceTokenLifetime = std::chrono::seconds(7'776'000);
// The longest key lifetime the form can ask for, in days (10,000 years). A larger number, or an
// expiry past the year 9999 (which RFC 3339 times cannot write), reads as no expiry, like a
// number that does not fit 64 bits: all of them mean "keep it".
constexpr std::int64_t kMaxKeyDays = 3'652'425;
constexpr std::int64_t kLastExpiryYear = 9999;

std::string Trimmed(const http::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(FormOf(r).Value(name)));
}

// Every value of a field, the body's first and then the query's.
std::vector<std::string> AllValues(const http::Request& r, std::string_view name) {
  const http::Form& f = FormOf(r);
  std::vector<std::string> out = f.post.All(name);
  for (std::string& v : f.query.All(name)) out.push_back(std::move(v));
  return out;
}

// The networks of the token form: cut at commas and line ends only (a blank separates nothing;
// the store trims each entry and drops the empty ones).
std::vector<std::string> SplitNetworks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '\n' || text[i] == '\r') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The legacy scope of a new key: the three words as they are, anything else read-only.
std::string KeyScope(std::string_view word) {
  if (word == "agent" || word == "publish" || word == "readonly") return std::string(word);
  return "readonly";
}

void JSONError(Response& w, int status, std::string_view message) {
  w.WriteHeader(status);
  WriteJSON(w, base::OrderedJson{{"error", message}});
}

}  // namespace

tmpl::Value ToValue(const account::Member& m) {
  return tmpl::Map{{"ID", m.id},
                   {"AccountID", m.account_id},
                   {"Email", m.email},
                   {"Role", m.role},
                   {"Status", m.status},
                   {"CreatedAt", m.created_at},
                   {"EmailVerifiedAt", m.email_verified_at}};
}

tmpl::Value ToValue(const account::Key& k) {
  tmpl::List scopes;
  for (const std::string& s : k.scopes) scopes.emplace_back(s);
  return tmpl::Map{{"ID", k.id},
                   {"Label", k.label},
                   {"Scope", k.scope},
                   {"Prefix", k.prefix},
                   {"CreatedAt", k.created_at},
                   {"LastUsedAt", k.last_used_at},
                   {"ExpiresAt", k.expires_at},
                   {"Expired", k.Expired()},
                   {"ServiceAccountID", k.service_account_id},
                   {"Scopes", std::move(scopes)}};
}

tmpl::Value ToValue(const account::AuditEvent& e) {
  return tmpl::Map{{"ID", e.id},         {"At", e.at}, {"Actor", e.actor},  {"Action", e.action},
                   {"Target", e.target}, {"IP", e.ip}, {"Detail", e.detail}};
}

void Server::RegisterInviteRoutes(Routes& routes) {
  routes.Handle("/invite",
                AllowMethods([this](Response& w, http::Request& r) { HandleInviteAccept(w, r); },
                             {"GET", "POST"}));
}

void Server::RegisterTeamRoutes(Routes& routes) {
  using Method = void (Server::*)(Response&, http::Request&, const account::Account&);
  auto page = [this](Method h) -> PlainHandler {
    return Guard([this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    });
  };
  auto form = [this](Method h) -> PlainHandler {
    return Guard(WithStepUp([this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    }));
  };
  routes.Handle("/team", AllowMethods(page(&Server::HandleTeam), {"GET", "HEAD"}));
  routes.Handle("/team/invite", AllowMethods(form(&Server::HandleInvite), {"POST"}));
  routes.Handle("/team/remove", AllowMethods(form(&Server::HandleRemoveMember), {"POST"}));
  routes.Handle("/keys", AllowMethods(page(&Server::HandleKeys), {"GET", "HEAD"}));
  routes.Handle("/keys/new", AllowMethods(form(&Server::HandleNewKey), {"POST"}));
  routes.Handle("/keys/revoke", AllowMethods(form(&Server::HandleRevokeKey), {"POST"}));
  routes.Handle("/audit", AllowMethods(page(&Server::HandleAudit), {"GET", "HEAD"}));
  routes.Handle("/settings/service-accounts/create",
                AllowMethods(form(&Server::HandleServiceAccountCreate), {"POST"}));
  routes.Handle("/settings/service-accounts/token",
                AllowMethods(form(&Server::HandleServiceAccountToken), {"POST"}));
  routes.Handle("/settings/service-accounts/disable",
                AllowMethods(form(&Server::HandleServiceAccountDisable), {"POST"}));
}

void Server::RegisterAPIDocsRoutes(Routes& routes) {
  routes.Handle("/api-docs",
                AllowMethods(Guard([this](Response& w, http::Request& r,
                                          const account::Account& a) { HandleAPIDocs(w, r, a); }),
                             {"GET", "HEAD"}));
}

void Server::HandleTeam(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "team");
  v.Members = store_->MembersForAccount(account.id);
  Render(w, r, "team", ToValue(v));
}

void Server::HandleInvite(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, authz::kMembersManage)) return Error(w, "your role can't invite members", 403);
  const std::string email = Trimmed(r, "email");
  const std::string role = FormOf(r).Value("role");
  View v = Build(r, account, "team");
  auto member = store_->AddMember(account.id, email, role);
  if (!member) {
    v.Error = Friendly(member.error());
  } else {
    // The plain token exists only here: the store keeps its digest.
    v.InviteLink = "https://" + base_ + "/invite?token=" + member->invite_token;
    // The role the member was given: the store reads any word but "admin" as "member".
    Audit(account, r, "member.invite", email, member->role);
  }
  v.Members = store_->MembersForAccount(account.id);
  Render(w, r, "team", ToValue(v));
}

void Server::HandleRemoveMember(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, authz::kMembersManage)) return Error(w, "your role can't remove members", 403);
  const std::string id = FormOf(r).Value("id");
  if (store_->RemoveMember(account.id, id)) Audit(account, r, "member.remove", id, "");
  Redirect(w, "/team", 303);
}

void Server::HandleInviteAccept(Response& w, http::Request& r) {
  // The form's hidden field for a POST, else (and for a GET) the link's query.
  const std::string token = FormOf(r).Value("token");
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  auto member = store_->MemberByInviteToken(token);
  if (!member) {
    v.Error = "This invite link is invalid or already used.";
    return Render(w, r, "invite", ToValue(v));
  }
  v.InviteEmail = member->email;
  v.InviteToken = token;
  if (r.method != "POST") return Render(w, r, "invite", ToValue(v));

  const std::string password = FormOf(r).Value("password");
  if (password.size() < 12) {
    v.Error = "Password must be at least 12 characters.";
    return Render(w, r, "invite", ToValue(v));
  }
  // Refused here, with the form shown again, because the store would refuse it only after the
  // lookup, leaving the visitor a dead end while the link still works.
  // Refused before the invitation is spent.
  if (auto why = UnstorablePassword(password); !why.empty()) {
    v.Error = "Password " + std::string(why) + ".";
    return Render(w, r, "invite", ToValue(v));
  }
  auto accepted = store_->AcceptInvite(token, password);
  if (!accepted) {
    v.Error = "Could not accept the invite.";
    v.InviteEmail.clear();
    v.InviteToken.clear();
    return Render(w, r, "invite", ToValue(v));
  }
  if (!NewSession(w, r, accepted->account_id, accepted->email, accepted->role)) {
    return Error(w, "could not create session", 500);
  }
  Redirect(w, "/", 303);
}

void Server::HandleKeys(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "keys");
  v.Keys = store_->KeysForAccount(account.id);
  v.NewKey = TakeFlash(r);
  Render(w, r, "keys", ToValue(v));
}

void Server::HandleNewKey(Response& w, http::Request& r, const account::Account& account) {
  const bool json = WantsJSON(r);
  if (!Can(r, authz::kKeysManage)) {
    if (json) return JSONError(w, 403, "your role can't manage keys");
    return Error(w, "your role can't manage keys", 403);
  }
  const std::string label = Trimmed(r, "label");
  const std::string scope = KeyScope(FormOf(r).Value("scope"));
  base::Time expires;
  if (auto days = FormNumber(r, "expires_days"); days && *days > 0 && *days <= kMaxKeyDays) {
    const base::Time now = Now();
    const base::CivilTime c = now.Civil();
    expires = base::Time::Date(c.year, c.month, c.day + static_cast<int>(*days), c.hour, c.minute,
                               c.second, c.nanosecond);
    if (expires.Civil().year > kLastExpiryYear) expires = base::Time();
  }
  auto issued = store_->IssueKey(account.id, label, scope, expires);
  if (issued) Audit(account, r, "key.create", label.empty() ? "unnamed" : label, scope);
  if (json) {
    if (!issued) return JSONError(w, 500, "could not mint key");
    return WriteJSON(w, base::OrderedJson{{"key", issued->raw}});
  }
  if (issued) SetFlash(r, issued->raw);
  Redirect(w, "/keys", 303);
}

void Server::HandleRevokeKey(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, authz::kKeysManage)) return Error(w, "your role can't manage keys", 403);
  const std::string id = FormOf(r).Value("id");
  if (store_->RevokeKey(account.id, id)) Audit(account, r, "key.revoke", id, "");
  if (WantsJSON(r)) return WriteJSON(w, base::OrderedJson{{"ok", "1"}});
  Redirect(w, "/keys", 303);
}

void Server::HandleServiceAccountCreate(Response& w, http::Request& r,
                                        const account::Account& account) {
  auto svc = std::dynamic_pointer_cast<account::AutomationStore>(store_);
  if (!svc || !Can(r, authz::kKeysManage)) return Error(w, "forbidden", 403);
  auto created = svc->CreateServiceAccount(account.id, FormOf(r).Value("name"));
  if (!created) {
    SetFlash(r, "error:Could not create service account.");
  } else {
    Audit(account, r, "service_account.created", created->id, created->name);
    SetFlash(r, "Service account created. Issue its first scoped token below.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleServiceAccountToken(Response& w, http::Request& r,
                                       const account::Account& account) {
  auto svc = std::dynamic_pointer_cast<account::AutomationStore>(store_);
  if (!svc || !Can(r, authz::kKeysManage)) return Error(w, "forbidden", 403);
  auto issued = svc->IssueServiceToken(account.id, FormOf(r).Value("service_account_id"),
                                       FormOf(r).Value("label"), AllValues(r, "scopes"),
                                       SplitNetworks(FormOf(r).Value("allowed_cidrs")),
                                       Now() + kServiceTokenLifetime);
  if (!issued) {
    SetFlash(r,
             "error:Could not issue token. Select at least one valid scope and check network "
             "restrictions.");
  } else {
    Audit(account, r, "service_token.issued", issued->key.id, Join(issued->key.scopes, ","));
    SetFlash(r, "service-token:" + issued->raw);
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleServiceAccountDisable(Response& w, http::Request& r,
                                         const account::Account& account) {
  auto svc = std::dynamic_pointer_cast<account::AutomationStore>(store_);
  if (!svc || !Can(r, authz::kKeysManage)) return Error(w, "forbidden", 403);
  const std::string id = FormOf(r).Value("service_account_id");
  if (!svc->DisableServiceAccount(account.id, id)) {
    SetFlash(r, "error:Could not disable service account.");
  } else {
    Audit(account, r, "service_account.disabled", id, "all tokens revoked");
    SetFlash(r, "Service account disabled and all of its tokens revoked.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleAudit(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "audit");
  std::int64_t page = 1;
  if (auto n = FormNumber(r, "page"); n && *n >= 2) page = *n;
  // A page whose offset does not fit the store's argument lies past any log there can be.
  if (page - 1 > INT_MAX / kAuditPageSize) return Redirect(w, "/audit", 303);
  const int offset = static_cast<int>(page - 1) * kAuditPageSize;
  std::vector<account::AuditEvent> events =
      store_->AuditForAccount(account.id, kAuditPageSize + 1, offset);
  v.AuditHasNext = events.size() > static_cast<std::size_t>(kAuditPageSize);
  if (v.AuditHasNext) events.resize(kAuditPageSize);
  if (page > 1 && events.empty()) return Redirect(w, "/audit", 303);
  v.Audit = std::move(events);
  v.AuditPage = page;
  v.AuditPrev = page - 1;
  v.AuditNext = page + 1;
  Render(w, r, "audit", ToValue(v));
}

void Server::HandleAPIDocs(Response& w, http::Request& r, const account::Account& account) {
  Render(w, r, "apidocs", ToValue(Build(r, account, "apidocs")));
}

}  // namespace zolmer::control
