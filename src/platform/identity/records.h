#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace zolmer::platform::identity {

// An identity id: the person behind a workspace owner or member (32 lower-case hex characters).
using ID = std::string;

// The purpose of a one-time identity token.
using TokenPurpose = std::string_view;
inline constexpr TokenPurpose kVerifyEmail = "verify_email";
inline constexpr TokenPurpose kResetPassword = "reset_password";

// The person as the security flows see them.
struct Identity {
  ID id;
  std::string email;
  base::Time email_verified_at;  // zero while unverified
  bool mfa_enabled = false;      // TOTP is on
  base::Time created_at;

  bool EmailVerified() const { return !email_verified_at.IsZero(); }

  friend bool operator==(const Identity&, const Identity&) = default;
};

// One identity's second-factor state, as the stores keep it.
struct MFAConfig {
  std::string secret;                        // TOTP secret in base32, empty when none
  std::vector<std::string> recovery_hashes;  // digests of the unused recovery codes
  bool enabled = false;                      // false while an enrolment awaits its first code
  std::int64_t last_used_step = 0;           // a later code must have a strictly greater step

  friend bool operator==(const MFAConfig&, const MFAConfig&) = default;
};

// The attributes of a browser session that the step-up rule reads (the store's session record
// without its token).
struct Session {
  std::string id;
  std::string identity_id;
  std::string account_id;
  std::string email;
  std::string role;
  base::Time created_at;
  base::Time last_seen_at;
  base::Time expires_at;
  base::Time absolute_expires_at;
  base::Time authenticated_at;  // the last full sign-in
  base::Time mfa_at;            // the last second-factor check
  std::string ip_address;
  std::string user_agent;

  // Whether the session signed in (and, when require_mfa, passed a second factor) no longer than
  // max_age before now. An age equal to max_age, or a time in the future, is still fresh.
  bool StepUpFresh(base::Time now, base::Duration max_age, bool require_mfa) const;
};

}  // namespace zolmer::platform::identity
