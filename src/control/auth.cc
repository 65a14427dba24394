// Browser sign-up, sign-in, re-authentication and sign-out.
#include <string>

#include "account/errors.h"
#include "account/rules.h"
#include "account/store.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/pages.h"
#include "control/rules.h"
#include "control/server.h"
#include "http/form.h"

namespace zolmer::control {

namespace {

// HEAD is treated like GET so that it stops at the branches that only render a page. Counted as
// anything else, it would run on into the code that reads the form and creates accounts or
// sessions.
bool IsGet(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

std::string Trimmed(const http::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(FormOf(r).Value(name)));
}

// Creates the session of a successful password check: the result is the message to show, empty
// on success (and then the session cookie is set).
std::string CompleteLogin(Server& s, Response& w, const http::Request& r,
                          std::string_view account_id, std::string_view email,
                          std::string_view role) {
  bool mfa = false;
  // A store that does not implement this interface skips both checks below, and its session is
  // created with mfa false.
  if (auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(s.store())) {
    auto identity = sec->IdentityByEmail(email);
    // A missing identity gets the same answer as an unverified one, even when verification is not
    // required.
    if (!identity || (s.options().require_email_verification && !identity->EmailVerified())) {
      return "Verify your email before signing in.";
    }
    if (identity->mfa_enabled) {
      auto service = s.IdentityService(r);
      // Without an identity service the code counts as wrong, so an identity with a second factor
      // is never let in on the password alone.
      if (!service || !service->VerifySecondFactor(identity->id, FormOf(r).Value("mfa_code"))) {
        return "Enter a valid authenticator or recovery code.";
      }
      mfa = true;
    }
  }
  if (!s.NewSessionWithMFA(w, r, account_id, email, mfa, role)) return "Could not create session.";
  return "";
}

}  // namespace

// Turns store errors into text for the form. A code not listed here gets the general sentence, so
// the internal error text does not reach the page.
std::string Friendly(const base::Error& e) {
  if (e.Is(account::kSlugTaken)) return "That workspace name is taken — pick another.";
  if (e.Is(account::kEmailTaken)) return "That email is already registered — log in instead.";
  if (e.Is(account::kInvalidSlug)) {
    return "Workspace name: 3–30 chars, lowercase letters, digits, or hyphens.";
  }
  return "Something went wrong, try again.";
}

void Server::HandleRegister(Response& w, http::Request& r) {
  if (Current(r)) return Redirect(w, "/", 303);
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  if (IsGet(r)) return Render(w, r, "register", ToValue(v));

  const std::string email = Trimmed(r, "email");
  const std::string slug = Trimmed(r, "slug");
  const std::string password = FormOf(r).Value("password");
  // Shows the form again with the email and slug filled in. The password is left out on purpose
  // and has to be typed again.
  auto fail = [&](std::string message) {
    v.Error = std::move(message);
    v.PrefillEmail = email;
    v.PrefillSlug = slug;
    Render(w, r, "register", ToValue(v));
  };
  if (email.find('@') == std::string::npos) return fail("Enter a valid email.");
  if (password.size() < 12) return fail("Password must be at least 12 characters.");
  // Checked before the workspace exists: a password the hash cannot take would otherwise leave a
  // workspace nobody can sign in to.
  if (auto why = UnstorablePassword(password); !why.empty()) {
    return fail("Password " + std::string(why) + ".");
  }
  auto created = store_->CreateAccount(email, slug, account::FreePlan().name);
  // The slug's format and both uniqueness rules are checked by the store, not here; its error
  // decides the message.
  if (!created) return fail(Friendly(created.error()));
  if (!store_->SetPassword(created->id, password)) {
    return fail("Could not set password, try again.");
  }
  Audit(*created, r, "account.create", created->slug, "");

  if (!options_.require_email_verification) return Redirect(w, "/login?registered=1", 303);
  if (auto service = IdentityService(r)) {
    // Logged by kind only: the mail error's text can hold the address (a refused recipient).
    RecordNotificationResult("email_verification",
                             service->StartEmailVerification(RequestContext(r), created->email));
  } else {
    base::Logf("email verification for new workspace {} not sent: identity service unavailable",
               created->id);
    // A failed mail is recorded but does not undo the registration: the browser goes on to the
    // pending page either way.
    RecordNotificationDelivery("email_verification", "failed");
  }
  Redirect(w, "/verify-email?pending=1", 303);
}

void Server::HandleLogin(Response& w, http::Request& r) {
  if (Current(r)) return Redirect(w, "/", 303);
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  if (IsGet(r)) {
    // The value must be exactly "1", and reset wins when both parameters are present.
    if (http::FirstQueryValue(r.raw_query, "reset") == "1") {
      v.Flash = "Password reset. Sign in with your new password.";
    } else if (http::FirstQueryValue(r.raw_query, "registered") == "1") {
      v.Flash = "Workspace created. Sign in to continue.";
    }
    return Render(w, r, "login", ToValue(v));
  }

  const std::string email = Trimmed(r, "email");
  const std::string password = FormOf(r).Value("password");
  std::string message;
  // The owner check comes first, and the member check runs only if it fails. An owner whose
  // password matches but who is stopped by CompleteLogin gets that message and is not tried as a
  // member.
  if (auto owner = store_->VerifyLogin(email, password)) {
    message = CompleteLogin(*this, w, r, owner->id, owner->email, "owner");
    if (message.empty()) {
      Audit(*owner, r, "auth.login", "", "");
      return Redirect(w, "/", 303);
    }
  } else if (auto member = store_->VerifyMemberLogin(email, password)) {
    message = CompleteLogin(*this, w, r, member->account_id, member->email, member->role);
    if (message.empty()) {
      if (auto workspace = store_->AccountByID(member->account_id)) {
        Audit(*workspace, r, "auth.login", "", "");
      }
      return Redirect(w, "/", 303);
    }
  } else {
    // One message covers an unknown address and a wrong password, so the page does not tell which
    // addresses are registered.
    message = "Wrong email or password.";
  }
  v.Error = std::move(message);
  v.PrefillEmail = email;
  Render(w, r, "login", ToValue(v));
}

void Server::HandleReauthenticate(Response& w, http::Request& r) {
  const std::optional<account::Session> s = Session(r);
  if (!s) return Redirect(w, "/login", 303);
  const bool get = IsGet(r);
  // The path comes from the query on GET and from the form on POST. It passes through SafeNext
  // both times, because the form value comes back from the browser and may have changed.
  const std::string next =
      SafeNext(get ? http::FirstQueryValue(r.raw_query, "next") : FormOf(r).Value("next"));
  View v;
  v.Base = base_;
  v.CSRF = CSRFToken(r);
  v.ActionToken = next;
  v.PrefillEmail = s->email;
  if (get) return Render(w, r, "reauth", ToValue(v));

  // The address comes from the session, not the form, so the credentials of another account cannot
  // refresh this session.
  if (!VerifyCredential(s->email, FormOf(r).Value("password"))) {
    v.Error = "Password is incorrect.";
    return Render(w, r, "reauth", ToValue(v));
  }
  if (auto sec = std::dynamic_pointer_cast<account::IdentitySecurityStore>(store_)) {
    // Stays the zero time when no second factor is enabled, and is stored that way.
    base::Time mfa_at;
    auto identity = sec->IdentityByID(s->identity_id);
    if (identity && identity->mfa_enabled) {
      auto service = IdentityService(r);
      if (!service || !service->VerifySecondFactor(s->identity_id, FormOf(r).Value("mfa_code"))) {
        v.Error = "Authenticator or recovery code is invalid.";
        return Render(w, r, "reauth", ToValue(v));
      }
      mfa_at = Now();
    }
    // Refused with a 500 instead of redirecting, since the session would still carry its old
    // authentication time.
    if (!sec->UpdateSessionAuthentication(s->id, Now(), mfa_at)) {
      return Error(w, "could not refresh authentication", 500);
    }
  }
  Redirect(w, next, 303);
}

void Server::HandleLogout(Response& w, http::Request& r) {
  // Runs without looking for a session first, so a browser holding a stale cookie gets it cleared
  // too.
  ClearSession(w, r);
  Redirect(w, "/login", 303);
}

}  // namespace zolmer::control
