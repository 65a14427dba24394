// Organisation sign-on: the settings form, the start of a sign-on at a workspace's own address,
// and the provider's way back, which opens a browser session for a provisioned person.
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "control/routes.h"
#include "control/server.h"
#include "http/form.h"
#include "platform/authorization/authorization.h"
#include "platform/identity/oidc.h"

namespace zolmer::control {
namespace {

namespace identity = platform::identity;

constexpr std::string_view kStartPrefix = "/sso/";

std::shared_ptr<identity::OrganizationOIDCRepository> OIDCRepository(
    const std::shared_ptr<account::Store>& store) {
  return std::dynamic_pointer_cast<identity::OrganizationOIDCRepository>(store);
}

// The allowed domains of the form: split on line ends, blanks, commas, semicolons and tabs, with
// the empty pieces dropped.
std::vector<std::string> SplitDomains(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';' || c == '\t') {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// The workspace slug of a start path: the escaped path after "/sso/", trimmed of "/" at both
// ends and unescaped once; nullopt unless that works and leaves a non-empty slug without "/".
std::optional<std::string> StartSlug(const http::Request& r) {
  std::string_view rest = r.raw_path;
  if (!rest.starts_with(kStartPrefix)) return std::nullopt;
  rest.remove_prefix(kStartPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slug = base::PathUnescape(rest);
  if (!slug || slug->empty() || slug->find('/') != std::string::npos) return std::nullopt;
  return *slug;
}

void PageNotFound(Response& w) { Error(w, "404 page not found", 404); }

}  // namespace

std::optional<std::string> ProvisionedRole(account::Store& store, const account::Account& account,
                                           std::string_view identity_id, std::string_view email) {
  if (account.identity_id == identity_id && base::EqualFoldASCII(account.email, email)) {
    return std::string("owner");
  }
  for (const account::Member& m : store.MembersForAccount(account.id)) {
    if (m.status == "active" && m.identity_id == identity_id &&
        base::EqualFoldASCII(m.email, email)) {
      return m.role;
    }
  }
  return std::nullopt;
}

void Server::RegisterOrganizationSSOPublicRoutes(Routes& routes) {
  routes.Handle(
      "/sso/callback",
      AllowMethods([this](Response& w, http::Request& r) { HandleOrganizationOIDCCallback(w, r); },
                   {"GET"}));
  routes.Handle(
      "/sso/",
      AllowMethods([this](Response& w, http::Request& r) { HandleOrganizationOIDCStart(w, r); },
                   {"GET"}));
}

void Server::RegisterOrganizationSSOSettingsRoutes(Routes& routes) {
  routes.Handle("/settings/sso", AllowMethods(Guard(WithStepUp([this](Response& w, http::Request& r,
                                                                      const account::Account& a) {
                                                HandleOrganizationOIDCSettings(w, r, a);
                                              })),
                                              {"POST"}));
}

void Server::HandleOrganizationOIDCSettings(Response& w, http::Request& r,
                                            const account::Account& account) {
  if (!Can(r, platform::authorization::kIdentityManage)) return Error(w, "forbidden", 403);
  auto repo = OIDCRepository(store_);
  if (!repo) return Error(w, "organization SSO is unavailable", 501);
  const http::Form& form = FormOf(r);
  identity::OrganizationOIDCConfig config;
  config.account_id = account.id;
  config.issuer = std::string(base::TrimSpace(form.Value("issuer")));
  config.client_id = std::string(base::TrimSpace(form.Value("client_id")));
  config.client_secret = form.Value("client_secret");
  config.allowed_domains = SplitDomains(form.Value("allowed_domains"));
  const std::string enabled = form.Value("enabled");
  config.enabled = enabled == "on";
  if (config.client_secret.empty()) {
    // A blank secret keeps the stored one only for the same provider and client: the secret is
    // sent to the issuer at every code exchange, so a new issuer or client must come with its
    // own secret.
    if (auto stored = repo->OrganizationOIDC(account.id);
        stored &&
        identity::NormalizeIssuer(stored->issuer) == identity::NormalizeIssuer(config.issuer) &&
        base::TrimSpace(stored->client_id) == config.client_id) {
      config.client_secret = stored->client_secret;
    }
  }
  if (auto saved = repo->SaveOrganizationOIDC(config); !saved) {
    SetFlash(r, "error:Check the issuer URL, client credentials, and allowed domains.");
    return Redirect(w, "/settings", 303);
  }
  Audit(account, r, "identity.oidc.update", account.slug, "enabled=" + enabled);
  SetFlash(r, "Organization SSO settings saved.");
  Redirect(w, "/settings", 303);
}

void Server::HandleOrganizationOIDCStart(Response& w, http::Request& r) {
  auto slug = StartSlug(r);
  if (!slug) return PageNotFound(w);
  auto account = store_->AccountBySlug(*slug);
  auto repo = OIDCRepository(store_);
  if (!account || !repo) return PageNotFound(w);
  auto config = repo->OrganizationOIDC(account->id);
  if (!config || !config->enabled) return PageNotFound(w);
  identity::OIDCService service{.repository = repo, .now = options_.clock, .http_client = {}};
  auto location = service.Begin(RequestContext(r), PublicOrigin(r) + "/sso/callback", *config);
  if (!location) return Error(w, "single sign-on is temporarily unavailable", 502);
  w.header().Set("Cache-Control", "no-store");
  Redirect(w, *location, 302);
}

void Server::HandleOrganizationOIDCCallback(Response& w, http::Request& r) {
  if (!http::FirstQueryValue(r.raw_query, "error").empty()) {
    return Error(w, "identity provider denied sign-in", 401);
  }
  auto repo = OIDCRepository(store_);
  if (!repo) return PageNotFound(w);
  identity::OIDCService service{.repository = repo, .now = options_.clock, .http_client = {}};
  auto who = service.Finish(RequestContext(r), http::FirstQueryValue(r.raw_query, "state"),
                            http::FirstQueryValue(r.raw_query, "code"));
  if (!who) {
    const base::Error& e = who.error();
    const bool refused = e.Is(identity::kInvalidOIDCState) ||
                         e.Is(identity::kUntrustedOIDCClaims) ||
                         e.Is(identity::kEmailDomainNotAllowed);
    return Error(w, "single sign-on failed", refused ? 401 : 502);
  }
  auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_);
  if (!sec) return Error(w, "single sign-on is unavailable", 500);
  auto person = sec->IdentityByEmail(who->email);
  if (!person || !person->EmailVerified()) {
    return Error(w, "this identity has not been provisioned", 403);
  }
  auto account = store_->AccountByID(who->account_id);
  if (!account) return Error(w, "this workspace is unavailable", 403);
  auto role = ProvisionedRole(*store_, *account, person->id, who->email);
  if (!role) return Error(w, "this identity has not been provisioned", 403);
  if (!NewSessionWithMFA(w, r, account->id, who->email, false, *role)) {
    return Error(w, "could not create session", 500);
  }
  // The request carries no session of its own yet (or one of another sign-in), so the entry is
  // written for the workspace's address.
  store_->AddAudit(account->id, account->email, "auth.oidc.login", who->subject, ClientIP(r), "");
  EmitWebhook(account->id, account->email, "auth.oidc.login", who->subject);
  w.header().Set("Cache-Control", "no-store");
  Redirect(w, "/", 303);
}

}  // namespace zolmer::control
