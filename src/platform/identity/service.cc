/*
 * Runs the account-security flows on top of a repository that holds all lasting state. Link flows
 * issue a token with a purpose and an expiry, mail it inside a URL, and later consume it before
 * changing the identity. Second-factor flows go from a stored but disabled secret, through a first
 * correct code, to an enabled one with recovery digests. Each change replaces the whole
 * second-factor record, so a method must pass along the parts that it wants to keep.
 */
#include "platform/identity/service.h"

#include "base/bcrypt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/identity/secrets.h"
#include "platform/notifications/message.h"

namespace zolmer::platform::identity {

const base::Error kInvalidSecondFactor = base::Error::New("identity: invalid second factor");
const base::Error kPasswordTooShort =
    base::Error::New("identity: password must be at least 12 characters");

namespace {

using namespace std::chrono_literals;

constexpr auto kVerifyLifetime = 24h;
constexpr auto kResetLifetime = 1h;

// Reported by the link flows and BeginTOTP; the other second-factor methods answer
// kInvalidSecondFactor when there is no repository.
const base::Error kNoRepository = base::Error::New("identity: repository is not configured");

}  // namespace

base::Time Service::Now() const { return base::NowFrom(now); }

base::Result<void> Service::Send(const base::Context& ctx, const Identity& identity,
                                 std::string_view template_id, std::string_view path,
                                 std::string_view token) const {
  if (notifications == nullptr)
    return base::Fail("identity: notification sender is not configured");
  // Trailing slashes go because path starts with one: a base ending in "//" still gives a single
  // slash before "verify-email". A base of slashes only becomes empty and is refused.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return base::Fail("identity: base URL is not configured");
  notifications::Message message;
  message.to = identity.email;
  message.template_id = template_id;
  message.data["url"] =
      std::string(base) + std::string(path) + "?token=" + base::QueryEscape(token);
  return notifications->Send(ctx, message);
}

base::Result<void> Service::StartEmailVerification(const base::Context& ctx,
                                                   std::string_view email) const {
  if (repository == nullptr) return base::Fail(kNoRepository);
  auto identity = repository->IdentityByEmail(email);
  if (!identity) return base::Fail(identity.error());
  // An address that is already verified counts as success, with no token issued and no mail sent.
  if (identity->EmailVerified()) return {};
  auto token = repository->IssueIdentityToken(identity->id, kVerifyEmail, Now() + kVerifyLifetime);
  if (!token) return base::Fail(token.error());
  return Send(ctx, *identity, notifications::kVerifyEmailTemplate, "/verify-email", *token);
}

base::Result<Identity> Service::VerifyEmail(std::string_view token) const {
  if (repository == nullptr) return base::Fail(kNoRepository);
  // One reading of the clock serves the expiry check, the stored time and the returned identity,
  // so they agree.
  const base::Time at = Now();
  auto identity = repository->ConsumeIdentityToken(token, kVerifyEmail, at);
  if (!identity) return base::Fail(identity.error());
  if (auto ok = repository->SetEmailVerified(identity->id, at); !ok) return base::Fail(ok.error());
  // The identity was read before the update, so the returned copy has to be brought up to date by
  // hand.
  identity->email_verified_at = at;
  return identity;
}

base::Result<void> Service::StartPasswordReset(const base::Context& ctx,
                                               std::string_view email) const {
  if (repository == nullptr) return base::Fail(kNoRepository);
  auto identity = repository->IdentityByEmail(email);
  if (!identity) return base::Fail(identity.error());
  // The purpose is stored with the token and must match on use, so a verification link cannot
  // reset a password.
  auto token = repository->IssueIdentityToken(identity->id, kResetPassword, Now() + kResetLifetime);
  if (!token) return base::Fail(token.error());
  return Send(ctx, *identity, notifications::kResetPasswordTemplate, "/reset-password", *token);
}

base::Result<Identity> Service::ResetPassword(std::string_view token,
                                              std::string_view password) const {
  // Both password checks come before any use of the repository, and a short password is reported
  // even when none is configured.
  if (password.size() < kMinPasswordBytes) return base::Fail(kPasswordTooShort);
  // The store will hash the password with bcrypt; one it would refuse must not use up the link.
  if (auto ok = base::BcryptCheckPassword(password); !ok) return base::Fail(ok.error());
  if (repository == nullptr) return base::Fail(kNoRepository);
  auto identity = repository->ConsumeIdentityToken(token, kResetPassword, Now());
  if (!identity) return base::Fail(identity.error());
  if (auto ok = repository->SetIdentityPassword(identity->id, password); !ok) {
    return base::Fail(ok.error());
  }
  return identity;
}

base::Result<TOTPEnrollment> Service::BeginTOTP(std::string_view identity_id) const {
  if (repository == nullptr) return base::Fail(kNoRepository);
  // Loaded before anything is written, so an unknown id fails without a change; its email also
  // labels the entry in the app.
  auto identity = repository->IdentityByID(identity_id);
  if (!identity) return base::Fail(identity.error());
  auto secret = GenerateTOTPSecret();
  if (!secret) return base::Fail(secret.error());
  if (auto ok = repository->SetTOTP(identity_id, *secret, {}, false, 0); !ok) {
    return base::Fail(ok.error());
  }
  const std::string name = issuer.empty() ? std::string("Zolmer") : issuer;
  TOTPEnrollment out;
  out.secret = *secret;
  // The algorithm, digits and period must match what TOTPCodeForStep and TOTPMatchStep compute, or
  // the app would show codes that do not match.
  out.uri = "otpauth://totp/" + base::PathEscape(name + ":" + identity->email) +
            "?algorithm=SHA1&digits=6&issuer=" + base::QueryEscape(name) +
            "&period=30&secret=" + base::QueryEscape(*secret);
  return out;
}

base::Result<std::vector<std::string>> Service::ConfirmTOTP(std::string_view identity_id,
                                                            std::string_view code) const {
  if (repository == nullptr) return base::Fail(kInvalidSecondFactor);
  auto config = repository->TOTP(identity_id);
  // Confirmation works only on a pending enrolment; once enabled, a repeated call fails and leaves
  // the recovery codes as they are.
  if (!config || config->enabled) return base::Fail(kInvalidSecondFactor);
  auto step = TOTPMatchStep(config->secret, base::TrimSpace(code), Now());
  if (!step) return base::Fail(kInvalidSecondFactor);
  auto codes = GenerateRecoveryCodes();
  if (!codes) return base::Fail(codes.error());
  // Storing the matched step uses up the enrolment code: confirmed at step 100, the next TOTP code
  // must come from step 101 or later. The plain recovery codes are returned only after their
  // digests are stored.
  if (auto ok = repository->SetTOTP(identity_id, config->secret, codes->digests, true, *step);
      !ok) {
    return base::Fail(ok.error());
  }
  return codes->codes;
}

base::Result<void> Service::VerifySecondFactor(std::string_view identity_id,
                                               std::string_view code) const {
  if (repository == nullptr) return base::Fail(kInvalidSecondFactor);
  auto config = repository->TOTP(identity_id);
  if (!config || !config->enabled) return base::Fail(kInvalidSecondFactor);
  const std::string_view trimmed = base::TrimSpace(code);
  auto totp = repository->ConsumeTOTP(identity_id, trimmed, Now());
  // The first test asks whether the call succeeded, the second whether the code matched. An error
  // and a mismatch both fall through to the recovery codes, and if those fail too the caller sees
  // one and the same error.
  if (totp && *totp) return {};
  auto recovery = repository->ConsumeRecoveryCode(identity_id, trimmed);
  if (recovery && *recovery) return {};
  return base::Fail(kInvalidSecondFactor);
}

base::Result<std::vector<std::string>> Service::RegenerateRecoveryCodes(
    std::string_view identity_id) const {
  if (repository == nullptr) return base::Fail(kInvalidSecondFactor);
  auto config = repository->TOTP(identity_id);
  if (!config || !config->enabled) return base::Fail(kInvalidSecondFactor);
  auto codes = GenerateRecoveryCodes();
  if (!codes) return base::Fail(codes.error());
  // Secret and last step are carried over, so the authenticator app keeps working. Passing 0 for
  // the step would let a code that was just used pass again while it is still within the window.
  if (auto ok = repository->SetTOTP(identity_id, config->secret, codes->digests, true,
                                    config->last_used_step);
      !ok) {
    return base::Fail(ok.error());
  }
  return codes->codes;
}

base::Result<void> Service::DisableTOTP(std::string_view identity_id) const {
  if (repository == nullptr) return base::Fail(kInvalidSecondFactor);
  auto config = repository->TOTP(identity_id);
  if (!config || !config->enabled) return base::Fail(kInvalidSecondFactor);
  // Clears the secret, the recovery digests and the last step together, so the old recovery codes
  // end with TOTP. Using it again needs a new enrolment through BeginTOTP.
  return repository->SetTOTP(identity_id, "", {}, false, 0);
}

}  // namespace zolmer::platform::identity
