#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/identity/records.h"
#include "platform/notifications/sender.h"

namespace zolmer::platform::identity {

extern const base::Error kInvalidSecondFactor;  // "identity: invalid second factor"
extern const base::Error kPasswordTooShort;  // "identity: password must be at least 12 characters"

inline constexpr std::size_t kMinPasswordBytes = 12;

// Where identities, one-time tokens and second factors live (both stores implement it). Each
// operation is atomic: a token is consumed once, a TOTP step accepted once.
class SecurityRepository {
 public:
  virtual ~SecurityRepository() = default;
  // The identity of a live token of that purpose, which is deleted; not found otherwise.
  virtual base::Result<Identity> ConsumeIdentityToken(std::string_view token, TokenPurpose purpose,
                                                      base::Time now) = 0;
  // Whether the code was one of the identity's unused recovery codes (now used).
  virtual base::Result<bool> ConsumeRecoveryCode(std::string_view identity_id,
                                                 std::string_view code) = 0;
  // Whether the code matches a TOTP step later than the last one used (now the last one used).
  virtual base::Result<bool> ConsumeTOTP(std::string_view identity_id, std::string_view code,
                                         base::Time now) = 0;
  virtual base::Result<Identity> IdentityByEmail(std::string_view email) = 0;
  virtual base::Result<Identity> IdentityByID(std::string_view identity_id) = 0;
  // A new token (shown once) that replaces every earlier one of the identity and purpose.
  virtual base::Result<std::string> IssueIdentityToken(std::string_view identity_id,
                                                       TokenPurpose purpose,
                                                       base::Time expires_at) = 0;
  virtual base::Result<void> SetEmailVerified(std::string_view identity_id, base::Time at) = 0;
  // The store hashes the password.
  virtual base::Result<void> SetIdentityPassword(std::string_view identity_id,
                                                 std::string_view password) = 0;
  // Replaces the identity's whole second-factor state.
  virtual base::Result<void> SetTOTP(std::string_view identity_id, std::string_view secret,
                                     const std::vector<std::string>& recovery_hashes, bool enabled,
                                     std::int64_t last_used_step) = 0;
  virtual base::Result<MFAConfig> TOTP(std::string_view identity_id) = 0;
};

// A new TOTP secret and the URI that authenticator apps read from a QR code.
struct TOTPEnrollment {
  std::string secret;
  std::string uri;
};

// The account-security flows: one-time links by mail, TOTP enrolment and checks, recovery codes.
// Holds no state of its own; the control plane makes one per request with that request's origin.
struct Service {
  std::shared_ptr<SecurityRepository> repository;
  std::shared_ptr<notifications::Sender> notifications;  // may be absent
  std::string base_url;                                  // the public origin the links start with
  std::string issuer;  // shown in authenticator apps; empty means "Zolmer"
  base::Clock now;     // empty means the system clock

  // Mails a verification link (valid 24 hours) unless the address is already verified.
  base::Result<void> StartEmailVerification(const base::Context& ctx, std::string_view email) const;
  // Consumes a verification link and marks the address verified now.
  base::Result<Identity> VerifyEmail(std::string_view token) const;
  // Mails a password-reset link (valid 1 hour). An unknown address is the repository's error.
  base::Result<void> StartPasswordReset(const base::Context& ctx, std::string_view email) const;
  // Sets a new password through a reset link. A password that could never be stored (under 12
  // bytes, or one bcrypt refuses) fails before the link is consumed, so the link stays usable.
  base::Result<Identity> ResetPassword(std::string_view token, std::string_view password) const;

  // Starts (or restarts) enrolment: a new secret, stored but not enabled.
  base::Result<TOTPEnrollment> BeginTOTP(std::string_view identity_id) const;
  // Enables TOTP with the first code and returns ten recovery codes, shown once.
  base::Result<std::vector<std::string>> ConfirmTOTP(std::string_view identity_id,
                                                     std::string_view code) const;
  // Accepts a TOTP code or a recovery code; every failure is kInvalidSecondFactor.
  base::Result<void> VerifySecondFactor(std::string_view identity_id, std::string_view code) const;
  // Ten new recovery codes; the earlier ones stop working.
  base::Result<std::vector<std::string>> RegenerateRecoveryCodes(
      std::string_view identity_id) const;
  base::Result<void> DisableTOTP(std::string_view identity_id) const;

 private:
  base::Time Now() const;
  base::Result<void> Send(const base::Context& ctx, const Identity& identity,
                          std::string_view template_id, std::string_view path,
                          std::string_view token) const;
};

}  // namespace zolmer::platform::identity
