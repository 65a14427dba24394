/*
 * Creates the single object behind each account error, which store methods hand back through
 * base::Fail. Including the header matters here: a namespace-scope const has internal linkage by
 * default, and the extern declarations there are what let other files link to these objects.
 */
#include "account/errors.h"

namespace zolmer::account {

const base::Error kNotFound = base::Error::New("account: not found");
const base::Error kInvalidAPIKey = base::Error::New("account: invalid api key");
const base::Error kSlugTaken = base::Error::New("account: slug already taken");
const base::Error kInvalidSlug =
    base::Error::New("account: slug must be 3-30 chars, lowercase letters/digits/hyphens");
const base::Error kEmailTaken = base::Error::New("account: email already registered");
const base::Error kInvalidEmail = base::Error::New("account: invalid email");
const base::Error kBadLogin = base::Error::New("account: wrong email or password");
// CreateServiceAccount also returns this when the name is already used by a service account of the
// same workspace.
const base::Error kNameTaken = base::Error::New("account: name already claimed by another account");
const base::Error kTunnelLimit = base::Error::New("account: plan tunnel limit reached");
const base::Error kDomainTaken = base::Error::New("account: domain already added");
const base::Error kInvalidDomain = base::Error::New("account: not a valid domain name");
const base::Error kPlanFeature = base::Error::New("account: your plan does not include this");
// Completing or failing a reservation that does not exist gives this error too, not only a changed
// request hash.
const base::Error kIdempotencyConflict =
    base::Error::New("account: idempotency key reused with different payload");
const base::Error kIdempotencyInProgress =
    base::Error::New("account: idempotent request is already in progress");
// Also the answer to a service account name that is empty or too long.
const base::Error kInvalidTokenPolicy = base::Error::New("account: invalid service token policy");
const base::Error kServiceAccountDisabled = base::Error::New("account: service account disabled");
const base::Error kNoPrivacyJob = base::Error::New("account: no privacy job due");
const base::Error kInvalidRetentionPolicy = base::Error::New("account: invalid retention policy");

}  // namespace zolmer::account
