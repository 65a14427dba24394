// The settings page and its security forms: password, other sessions, TOTP enrolment, passkey
// registration and passkey step-up, and the request to delete the workspace.
#include <fmt/format.h>

#include "account/errors.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "platform/authorization/authorization.h"
#include "platform/identity/oidc.h"
#include "platform/identity/passkey.h"

namespace zolmer::control {

namespace {

// Compared with std::string::size() in HandleChangePassword, so it counts bytes: 11 are refused
// before the current password is checked, 12 go on to that check.
constexpr std::size_t kMinPasswordBytes = 12;

// Views the account store through its identity-security interface. The cast yields null when the
// store's class doesn't implement that interface, so callers must test the result before using it;
// a non-null result shares ownership with the store.
std::shared_ptr<account::IdentitySecurityStore> SecurityStore(
    const std::shared_ptr<account::Store>& store) {
  return std::dynamic_pointer_cast<account::IdentitySecurityStore>(store);
}

// HandleSettings lists these maps under "Sessions" and sets "CurrentSessionID" from the same kind
// of id, so a row can be matched with the browser's own session.
tmpl::Value SessionValue(const account::Session& s) {
  return tmpl::Map{{"ID", s.id},
                   {"Email", s.email},
                   {"Role", s.role},
                   {"IP", s.ip_address},
                   {"UserAgent", s.user_agent},
                   {"CreatedAt", s.created_at},
                   {"LastSeenAt", s.last_seen_at}};
}

}  // namespace

// Builds the service anew on each call, because its origin depends on the request. The store must
// implement both the security and the lookup interface; if either cast fails the result is
// nullopt, which the four passkey handlers answer with 501.
std::optional<platform::identity::PasskeyService> Server::PasskeyService(const http::Request& r) {
  auto sec = SecurityStore(store_);
  auto lookup = std::dynamic_pointer_cast<platform::identity::IdentityLookup>(store_);
  if (!sec || !lookup) return std::nullopt;
  platform::identity::PasskeyService p;
  p.repository = sec;
  p.identities = lookup;
  // WebAuthn binds a credential to its relying party ID, so passkeys registered under one value of
  // base_ stop working if that value changes.
  p.rp_id = base_;
  p.origin = PublicOrigin(r);
  p.now = options_.clock;
  return p;
}

void Server::RegisterSettingsRoutes(Routes& routes) {
  // Turns a member function into an account handler. The inner lambda copies h, since page's own
  // parameter is gone by the time a request arrives, and keeps this, so the server must outlive
  // the routes.
  auto page = [this](void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    return [this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    };
  };
  auto post = [&](std::string path,
                  void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    // Wrappers run from the outside in: the method test, then Guard, which supplies the account,
    // then WithStepUp, then the handler. A form that changes security settings belongs here, not
    // with the plain page route, or it loses the step-up check.
    routes.Handle(std::move(path), AllowMethods(Guard(WithStepUp(page(h))), {"POST"}));
  };
  routes.Handle("/settings", AllowMethods(Guard(page(&Server::HandleSettings)), {"GET", "HEAD"}));
  post("/settings/password", &Server::HandleChangePassword);
  post("/settings/sessions", &Server::HandleSignOutOthers);
  post("/settings/sessions/revoke", &Server::HandleRevokeSession);
  post("/settings/mfa/start", &Server::HandleMFAStart);
  post("/settings/mfa/confirm", &Server::HandleMFAConfirm);
  post("/settings/passkeys/register/begin", &Server::HandlePasskeyRegistrationBegin);
  post("/settings/passkeys/register/finish", &Server::HandlePasskeyRegistrationFinish);
  post("/settings/delete", &Server::HandleDeleteWorkspace);
  // Step-up itself: only the session is needed.
  routes.Handle("/reauth/passkey/begin",
                AllowMethods(Guard(page(&Server::HandlePasskeyAuthenticationBegin)), {"POST"}));
  routes.Handle("/reauth/passkey/finish",
                AllowMethods(Guard(page(&Server::HandlePasskeyAuthenticationFinish)), {"POST"}));
}

// Gathers the page's data from several optional interfaces of the store. Where a cast or a lookup
// fails, that section keeps its empty default and the page still renders.
void Server::HandleSettings(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "settings");
  tmpl::Map data;
  platform::identity::OrganizationOIDCConfig org;
  if (auto repo =
          std::dynamic_pointer_cast<platform::identity::OrganizationOIDCRepository>(store_)) {
    if (auto got = repo->OrganizationOIDC(account.id)) {
      org = *got;
      // org is a local copy, so clearing the secret here leaves the stored configuration alone.
      // Nothing later in the handler can then pass it to the template by mistake.
      org.client_secret.clear();
    }
  }
  tmpl::List sessions, passkeys;
  std::int64_t passkey_count = 0;
  bool mfa_enabled = false;
  std::string current_session;
  // Sessions, passkeys and the TOTP state belong to the identity, not to the workspace, so they
  // are looked up by identity_id and stay empty or false without a session.
  if (auto s = Session(r)) {
    current_session = s->id;
    if (auto sec = SecurityStore(store_)) {
      for (const account::Session& other : sec->SessionsForIdentity(s->identity_id)) {
        sessions.push_back(SessionValue(other));
      }
      if (auto keys = sec->Passkeys(s->identity_id)) {
        for (const auto& k : *keys) {
          // Credential ids are raw bytes; unpadded base64url turns them into text that can stand
          // in a page or a form field.
          passkeys.push_back(tmpl::Map{{"ID", base::Base64URLRaw(k.id)},
                                       {"CreatedAt", k.created_at},
                                       {"LastUsedAt", k.last_used_at}});
        }
        passkey_count = static_cast<std::int64_t>(keys->size());
      }
      if (auto totp = sec->TOTP(s->identity_id)) mfa_enabled = totp->enabled;
    }
  }
  // Picks up the secret that HandleMFAStart left with SetMFASetup before redirecting here; the
  // recovery codes below come from HandleMFAConfirm in the same way.
  const std::string totp_secret = TakeMFASetup(r);
  tmpl::List codes;
  for (const std::string& c : TakeRecoveryCodes(r)) codes.emplace_back(c);
  tmpl::List service_accounts;
  if (auto automation = std::dynamic_pointer_cast<account::AutomationStore>(store_)) {
    for (const auto& sa : automation->ServiceAccountsForAccount(account.id)) {
      service_accounts.push_back(tmpl::Map{{"ID", sa.id},
                                           {"Name", sa.name},
                                           {"Disabled", sa.disabled},
                                           {"CreatedAt", sa.created_at}});
    }
  }
  std::string new_token;
  tmpl::Value privacy_job;
  // One flash string carries several kinds of message, told apart by prefix. The number given to
  // substr must equal the prefix length: 6 for "error:", 14 for "service-token:", 12 for
  // "privacy-job:". So "error:Try again" shows "Try again" as an error, while text without a known
  // prefix is shown whole as an ordinary notice.
  const std::string flash = TakeFlash(r);
  if (flash.starts_with("error:")) {
    v.Error = flash.substr(6);
  } else if (flash.starts_with("service-token:")) {
    // Kept out of v.Flash so that the raw token reaches the template under its own key,
    // "NewServiceToken".
    new_token = flash.substr(14);
  } else if (flash.starts_with("privacy-job:")) {
    if (auto privacy = std::dynamic_pointer_cast<account::PrivacyRepository>(store_)) {
      // The flash holds just the job id, so the status is read afresh for each rendering. The
      // lookup also takes the account id, and if it fails privacy_job stays at its default with no
      // error shown.
      if (auto job = privacy->PrivacyJob(RequestContext(r), account.id, flash.substr(12))) {
        privacy_job = tmpl::Map{{"ID", job->id}, {"Kind", job->kind}, {"Status", job->status}};
      }
    }
  } else {
    v.Flash = flash;
  }
  // Must come after v.Error and v.Flash are set: the map is built from v at this point, and later
  // changes to v would not reach the page.
  data = ToValue(v).as_map();
  data.Set("OrganizationOIDC",
           tmpl::Map{{"Issuer", org.issuer},
                     {"ClientID", org.client_id},
                     {"Enabled", org.enabled},
                     {"AllowedDomains", fmt::format("{}", fmt::join(org.allowed_domains, ", "))}});
  // The slug is escaped so that it stays a single path segment of the login address.
  data.Set("SSOLoginURL", PublicOrigin(r) + "/sso/" + base::PathEscape(account.slug));
  data.Set("CurrentSessionID", current_session);
  data.Set("Sessions", std::move(sessions));
  data.Set("Passkeys", std::move(passkeys));
  data.Set("PasskeyCount", passkey_count);
  data.Set("MFAEnabled", mfa_enabled);
  data.Set("TOTPSecret", totp_secret);
  data.Set("RecoveryCodes", std::move(codes));
  data.Set("ServiceAccounts", std::move(service_accounts));
  data.Set("NewServiceToken", new_token);
  data.Set("PrivacyJob", privacy_job);
  // Export is offered under the same permission that HandleDeleteWorkspace demands.
  data.Set("CanExport", Can(r, platform::authorization::kWorkspaceDelete));
  Render(w, r, "settings", data);
}

// The checks form one chain, so a request leaves exactly one flash before the final redirect. The
// length test comes first because it needs no store access, and the session test precedes the use
// of s->email.
void Server::HandleChangePassword(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kIdentityManage)) return Redirect(w, "/settings", 303);
  const std::string current = FormOf(r).Value("current");
  const std::string next = FormOf(r).Value("new");
  auto s = Session(r);
  auto sec = SecurityStore(store_);
  if (next.size() < kMinPasswordBytes) {
    SetFlash(r, "error:New password must be at least 12 characters.");
  } else if (!s || !VerifyCredential(s->email, current)) {
    SetFlash(r, "error:Current password is incorrect.");
  } else if (sec && sec->SetIdentityPassword(s->identity_id, next)) {
    (void)store_->DeleteSessionsForAccount(account.id, SessionToken(r));
    // Reached only once the store has accepted the new password, so the audit log holds no entry
    // for a refused attempt.
    Audit(account, r, "account.password_changed", account.email, "");
    SetFlash(r, "Password updated — other sessions were signed out.");
  } else {
    // Covers both a store without the security interface and a store that refused the password.
    SetFlash(r, "error:Couldn't update password.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleSignOutOthers(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kIdentityManage)) return Redirect(w, "/settings", 303);
  // The token passed is that of the session to keep, which is why this browser stays signed in.
  if (store_->DeleteSessionsForAccount(account.id, SessionToken(r))) {
    Audit(account, r, "account.sessions_revoked", account.email, "");
    SetFlash(r, "Signed out everywhere else — only this browser stays logged in.");
  } else {
    SetFlash(r, "error:Couldn't sign out the other sessions. Try again.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleRevokeSession(Response& w, http::Request& r, const account::Account& account) {
  auto s = Session(r);
  auto sec = SecurityStore(store_);
  if (!s || !sec) return Redirect(w, "/settings", 303);
  const std::string id = FormOf(r).Value("id");
  // Ending one's own session goes through ClearSession and on to the login page, since /settings
  // is guarded and needs the session that has just ended.
  if (id == s->id) {
    ClearSession(w, r);
    return Redirect(w, "/login", 303);
  }
  if (sec->RevokeIdentitySession(s->identity_id, id)) {
    Audit(account, r, "identity.session_revoke", id, "");
  }
  Redirect(w, "/settings", 303);
}

// Begins enrolment only; the factor is confirmed later in HandleMFAConfirm. The current password
// is asked for on top of the step-up check, and it is tested first, so a wrong password gets the
// same message whether or not TOTP is on.
void Server::HandleMFAStart(Response& w, http::Request& r, const account::Account& account) {
  auto s = Session(r);
  auto service = IdentityService(r);
  bool enabled = false;
  if (auto sec = SecurityStore(store_); sec && s) {
    if (auto totp = sec->TOTP(s->identity_id)) enabled = totp->enabled;
  }
  if (!s || !VerifyCredential(s->email, FormOf(r).Value("current"))) {
    SetFlash(r, "error:Current password is incorrect.");
  } else if (!service) {
    SetFlash(r, "error:MFA is not available.");
  } else if (enabled) {
    // Starting over would switch the working factor off, and an abandoned enrolment would then
    // leave the identity with none.
    SetFlash(r,
             "error:Two-factor authentication is already on. Turn it off before setting up a "
             "new authenticator.");
  } else if (auto begun = service->BeginTOTP(s->identity_id); !begun) {
    SetFlash(r, "error:Could not start MFA setup.");
  } else {
    // The secret has to survive the redirect, as it is HandleSettings that displays it.
    SetMFASetup(r, begun->secret);
    Audit(account, r, "identity.mfa_begin", s->email, "");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleMFAConfirm(Response& w, http::Request& r, const account::Account& account) {
  auto s = Session(r);
  auto service = IdentityService(r);
  if (!s || !service) return Redirect(w, "/settings", 303);
  auto codes = service->ConfirmTOTP(s->identity_id, FormOf(r).Value("code"));
  if (!codes) {
    SetFlash(r, "error:That authenticator code is not valid.");
    return Redirect(w, "/settings", 303);
  }
  // Stored for the settings page that the redirect below leads to, because this response has no
  // body to show them in.
  SetRecoveryCodes(r, *codes);
  if (auto sec = SecurityStore(store_)) {
    // Read once and passed for both arguments, so the two times recorded on the session cannot
    // differ.
    const base::Time now = Now();
    (void)sec->UpdateSessionAuthentication(s->id, now, now);
  }
  Audit(account, r, "identity.mfa_enable", s->email, "");
  Redirect(w, "/settings", 303);
}

// First half of a two-step exchange: the browser gets the options as JSON, creates the credential
// and posts it to the finish handler. A missing session or service gives 501, a refusal by the
// service 400.
void Server::HandlePasskeyRegistrationBegin(Response& w, http::Request& r,
                                            const account::Account&) {
  auto s = Session(r);
  auto passkeys = PasskeyService(r);
  if (!s || !passkeys) return Error(w, "passkeys unavailable", 501);
  auto options = passkeys->BeginRegistration(s->identity_id);
  if (!options) return Error(w, "could not begin passkey registration", 400);
  w.header().Set("Content-Type", "application/json");
  w.Write(options->JSON() + "\n");
}

void Server::HandlePasskeyRegistrationFinish(Response& w, http::Request& r,
                                             const account::Account& account) {
  auto s = Session(r);
  auto passkeys = PasskeyService(r);
  if (!s || !passkeys) return Error(w, "passkeys unavailable", 501);
  // The ceremony id travels in a header because the body is handed over whole as the
  // authenticator's response.
  if (!passkeys->FinishRegistration(s->identity_id, r.header.Get("X-Zolmer-Ceremony"), BodyOf(r))) {
    return Error(w, "passkey registration was not valid", 400);
  }
  Audit(account, r, "identity.passkey_add", s->email, "");
  w.WriteHeader(204);
}

void Server::HandlePasskeyAuthenticationBegin(Response& w, http::Request& r,
                                              const account::Account&) {
  auto s = Session(r);
  auto passkeys = PasskeyService(r);
  if (!s || !passkeys) return Error(w, "passkeys unavailable", 501);
  auto options = passkeys->BeginAuthentication(s->identity_id);
  if (!options) return Error(w, "no usable passkey", 400);
  w.header().Set("Content-Type", "application/json");
  w.Write(options->JSON() + "\n");
}

void Server::HandlePasskeyAuthenticationFinish(Response& w, http::Request& r,
                                               const account::Account& account) {
  auto s = Session(r);
  auto passkeys = PasskeyService(r);
  if (!s || !passkeys) return Error(w, "passkeys unavailable", 501);
  auto done =
      passkeys->FinishAuthentication(s->identity_id, r.header.Get("X-Zolmer-Ceremony"), BodyOf(r));
  if (!done) {
    // A signature counter that fails to advance can mean that the authenticator was copied, so
    // these two errors leave an audit entry. The client still gets the same 401 as for any other
    // failure.
    if (done.error().Is(platform::identity::kAuthenticatorCloneWarning) ||
        done.error().Is(platform::identity::kCounterNotAdvanced)) {
      Audit(account, r, "identity.passkey_rejected", s->email, "authenticator counter anomaly");
    }
    return Error(w, "passkey authentication was not valid", 401);
  }
  if (auto sec = SecurityStore(store_)) {
    const base::Time now = Now();
    // A failure here must stop the request: the passkey was valid, but without the new times the
    // session would not count as stepped up, and a 204 would mislead the page.
    if (!sec->UpdateSessionAuthentication(s->id, now, now)) {
      return Error(w, "could not refresh session", 500);
    }
  }
  Audit(account, r, "identity.passkey_stepup", s->email, "");
  w.WriteHeader(204);
}

// Deletes nothing itself: it files a privacy job and sends the visitor to that job's page.
// Permission, typed confirmation and store support are checked in that order, before the job is
// requested.
void Server::HandleDeleteWorkspace(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kWorkspaceDelete)) return Redirect(w, "/settings", 303);
  // Outer blanks are ignored but the comparison is exact: for the slug "acme", " acme " is
  // accepted and "Acme" is not.
  if (base::TrimSpace(FormOf(r).Value("confirm")) != account.slug) {
    SetFlash(r, "error:Type the workspace name exactly to confirm deletion.");
    return Redirect(w, "/settings", 303);
  }
  auto privacy = std::dynamic_pointer_cast<account::PrivacyRepository>(store_);
  if (!privacy) {
    SetFlash(r, "error:Workspace deletion is temporarily unavailable.");
    return Redirect(w, "/settings", 303);
  }
  auto job = privacy->RequestPrivacyJob(RequestContext(r), account.id, account::kPrivacyDelete);
  if (!job) {
    SetFlash(r, "error:Couldn't delete the workspace. Try again.");
    return Redirect(w, "/settings", 303);
  }
  Audit(account, r, "privacy.delete_requested", job->id, "");
  // Comes after the audit entry and only once the job exists, so a failed request leaves the
  // visitor signed in to try again. The job id then travels in the redirect's path.
  ClearSession(w, r);
  Redirect(w, "/privacy/jobs/" + job->id, 303);
}

}  // namespace zolmer::control
