#pragma once

#include "base/error.h"

namespace zolmer::account {

// The fixed errors of the account records and of every store, compared by identity (Is).
extern const base::Error kNotFound;                // "account: not found"
extern const base::Error kInvalidAPIKey;           // "account: invalid api key"
extern const base::Error kSlugTaken;               // "account: slug already taken"
extern const base::Error kInvalidSlug;             // "account: slug must be 3-30 chars, ..."
extern const base::Error kEmailTaken;              // "account: email already registered"
extern const base::Error kInvalidEmail;            // "account: invalid email"
extern const base::Error kBadLogin;                // "account: wrong email or password"
extern const base::Error kNameTaken;               // "account: name already claimed by ..."
extern const base::Error kTunnelLimit;             // "account: plan tunnel limit reached"
extern const base::Error kDomainTaken;             // "account: domain already added"
extern const base::Error kInvalidDomain;           // "account: not a valid domain name"
extern const base::Error kPlanFeature;             // "account: your plan does not include this"
extern const base::Error kIdempotencyConflict;     // "account: idempotency key reused ..."
extern const base::Error kIdempotencyInProgress;   // "account: idempotent request is ..."
extern const base::Error kInvalidTokenPolicy;      // "account: invalid service token policy"
extern const base::Error kServiceAccountDisabled;  // "account: service account disabled"
extern const base::Error kNoPrivacyJob;            // "account: no privacy job due"
extern const base::Error kInvalidRetentionPolicy;  // "account: invalid retention policy"

}  // namespace zolmer::account
