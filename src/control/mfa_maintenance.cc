// Looking after the second factors of one's own identity: turning the authenticator off,
// replacing the recovery codes and removing a passkey. The identity acted on is always the one of
// the request's session, never one named in the form.
#include "account/store.h"
#include "base/encoding.h"
#include "control/routes.h"
#include "control/server.h"
#include "platform/authorization/authorization.h"

namespace zolmer::control {
namespace {

// Owners and admins look after their factors; a member's are the owner's to manage.
bool MayManageIdentity(Server& s, const http::Request& r) {
  return s.Can(r, platform::authorization::kIdentityManage);
}

}  // namespace

void Server::RegisterMFAMaintenanceRoutes(Routes& routes) {
  auto post = [&](std::string path,
                  void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    routes.Handle(
        std::move(path),
        AllowMethods(
            Guard(WithStepUp([this, h](Response& w, http::Request& r, const account::Account& a) {
              (this->*h)(w, r, a);
            })),
            {"POST"}));
  };
  post("/settings/mfa/disable", &Server::HandleMFADisable);
  post("/settings/mfa/recovery/regenerate", &Server::HandleMFARecoveryRegenerate);
  post("/settings/passkeys/delete", &Server::HandlePasskeyDelete);
}

void Server::HandleMFADisable(Response& w, http::Request& r, const account::Account& account) {
  if (!MayManageIdentity(*this, r)) return Error(w, "forbidden", 403);
  auto s = Session(r);
  auto service = IdentityService(r);
  if (s && service && service->DisableTOTP(s->identity_id)) {
    Audit(account, r, "identity.mfa_disable", s->email, "");
    SetFlash(r, "Multi-factor authentication disabled.");
  } else {
    SetFlash(r, "error:Could not disable MFA.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandleMFARecoveryRegenerate(Response& w, http::Request& r,
                                         const account::Account& account) {
  if (!MayManageIdentity(*this, r)) return Error(w, "forbidden", 403);
  auto s = Session(r);
  auto service = IdentityService(r);
  if (!s || !service) {
    SetFlash(r, "error:Could not regenerate recovery codes.");
    return Redirect(w, "/settings", 303);
  }
  if (auto codes = service->RegenerateRecoveryCodes(s->identity_id)) {
    SetRecoveryCodes(r, std::move(*codes));
    Audit(account, r, "identity.recovery_regenerate", s->email, "");
  } else {
    SetFlash(r, "error:Could not regenerate recovery codes.");
  }
  Redirect(w, "/settings", 303);
}

void Server::HandlePasskeyDelete(Response& w, http::Request& r, const account::Account& account) {
  if (!MayManageIdentity(*this, r)) return Error(w, "forbidden", 403);
  auto s = Session(r);
  auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_);
  // Only the unpadded URL-safe form the settings page lists: "+", "/" and "=" are refused.
  auto id = base::Base64Decode(FormOf(r).Value("id"), base::Base64Alphabet::kURL, false);
  if (!s || !sec || !id || id->empty()) return Error(w, "invalid passkey", 400);
  if (sec->DeletePasskey(s->identity_id, *id)) {
    Audit(account, r, "identity.passkey_delete", s->email, "");
    SetFlash(r, "Passkey removed.");
  } else {
    SetFlash(r, "error:Could not remove that passkey.");
  }
  Redirect(w, "/settings", 303);
}

}  // namespace zolmer::control
