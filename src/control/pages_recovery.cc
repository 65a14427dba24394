// Password recovery and e-mail verification by one-time link, for visitors who are not signed
// in, and the count of the identity mails these pages start.
#include <fmt/format.h>

#include "account/errors.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/rules.h"
#include "control/server.h"
#include "platform/identity/service.h"

namespace zolmer::control {

namespace {

const base::Error kNoIdentityService = base::Error::New("identity service unavailable");

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The kind of a mail failure as a log line may name it: never its message, which can hold an
// address or a token.
std::string_view FailureType(const base::Error& e) {
  if (e.Is(kNoIdentityService)) return "unavailable";
  if (e.code()) return "system";
  return "error";
}

// What a visitor is told when the new password cannot be stored: the link stays usable.
std::string ResetPasswordMessage(const base::Error& e) {
  if (e.Is(platform::identity::kPasswordTooShort))
    return "Password must be at least 12 characters.";
  if (auto why = BcryptRefusal(e); !why.empty()) return "Password " + std::string(why) + ".";
  return "This reset link is invalid or expired.";
}

}  // namespace

void Server::RecordNotificationResult(std::string_view operation,
                                      const base::Result<void>& result) {
  std::string_view outcome = "sent";
  if (!result) {
    outcome = result.error().Is(account::kNotFound) ? "ignored" : "failed";
  }
  if (outcome == "failed") {
    // The request id is not stamped on requests yet, so it stays empty.
    base::LogLine(
        fmt::format("identity notification request_id= operation={} outcome=failed error_type={}",
                    operation, FailureType(result.error())));
  }
  RecordNotificationDelivery(operation, outcome);
}

void Server::RegisterRecoveryRoutes(Routes& routes) {
  auto plain = [this](void (Server::*h)(Response&, http::Request&)) -> PlainHandler {
    return [this, h](Response& w, http::Request& r) { (this->*h)(w, r); };
  };
  routes.Handle("/forgot-password",
                AllowMethods(plain(&Server::HandleForgotPassword), {"GET", "POST"}));
  routes.Handle("/reset-password",
                AllowMethods(plain(&Server::HandleResetPassword), {"GET", "POST"}));
  routes.Handle("/verify-email", AllowMethods(plain(&Server::HandleVerifyEmail), {"GET"}));
  routes.Handle("/verify-email/send",
                AllowMethods(plain(&Server::HandleSendVerification), {"POST"}));
}

void Server::HandleForgotPassword(Response& w, http::Request& r) {
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  if (r.method == "GET") return Render(w, r, "forgot-password", ToValue(v));
  const std::string email = Trimmed(FormOf(r).Value("email"));
  base::Result<void> started = base::Fail(kNoIdentityService);
  if (auto service = IdentityService(r)) {
    started = service->StartPasswordReset(RequestContext(r), email);
  }
  RecordNotificationResult("password_reset", started);
  // The same answer whatever happened, so the page tells nobody which addresses have accounts.
  v.Flash = "If that address belongs to an account, a one-time reset link has been sent.";
  Render(w, r, "forgot-password", ToValue(v));
}

void Server::HandleResetPassword(Response& w, http::Request& r) {
  const http::Form& f = FormOf(r);
  // The posted field, else the link's query parameter.
  const std::string token = f.Value("token");
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  v.ActionToken = Trimmed(token);
  if (r.method == "GET") return Render(w, r, "reset-password", ToValue(v));
  auto service = IdentityService(r);
  if (!service) {
    v.Error = "Password recovery is unavailable.";
    return Render(w, r, "reset-password", ToValue(v));
  }
  auto identity = service->ResetPassword(v.ActionToken, f.Value("password"));
  if (!identity) {
    v.Error = ResetPasswordMessage(identity.error());
    return Render(w, r, "reset-password", ToValue(v));
  }
  // The identity is signed out everywhere: every browser and every workspace.
  if (auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_)) {
    for (const account::Session& s : sec->SessionsForIdentity(identity->id)) {
      (void)sec->RevokeIdentitySession(identity->id, s.id);
    }
  }
  Redirect(w, "/login?reset=1", 303);
}

void Server::HandleVerifyEmail(Response& w, http::Request& r) {
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  const std::string token = Trimmed(FormOf(r).Value("token"));
  if (token.empty()) {
    v.Flash = "Check your inbox for a one-time verification link.";
  } else if (auto service = IdentityService(r); !service) {
    v.Error = "Email verification is unavailable.";
  } else if (service->VerifyEmail(token)) {
    v.Flash = "Email verified. You can sign in now.";
  } else {
    v.Error = "This verification link is invalid or expired.";
  }
  Render(w, r, "verify-email", ToValue(v));
}

void Server::HandleSendVerification(Response& w, http::Request& r) {
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  base::Result<void> started = base::Fail(kNoIdentityService);
  if (auto service = IdentityService(r)) {
    started = service->StartEmailVerification(RequestContext(r), Trimmed(FormOf(r).Value("email")));
  }
  RecordNotificationResult("email_verification", started);
  v.Flash = "If that address is awaiting verification, a fresh link has been sent.";
  Render(w, r, "verify-email", ToValue(v));
}

}  // namespace zolmer::control
