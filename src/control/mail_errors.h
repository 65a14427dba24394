#pragma once
// What the console's mail endpoints (the pages, the mailbox API and the mail bridge) share: one
// table of statuses, problem codes and texts for people by which errors of the mailbox service
// are answered, the audit context of a mailbox change and the check of a requested lifetime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "http/request.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::control {

// The HTTP status of a mailbox service error (the status of APIMutationError), matched through
// any wrapping; 500 for an error the table does not name.
int APIStatusForMailError(const base::Error& err);

// The text shown to a person for a mailbox service error, matched through any wrapping; a
// general text for an error the table does not name, so no internal detail reaches a page.
std::string_view MailErrorMessage(const base::Error& err);

// The request's context carrying, for the audit events of the mailbox service, the actor and
// the resolved client address.
product::tempmail::CallContext MailRequestContext(const http::Request& r, std::string actor);

// The longest lifetime a mailbox may be asked for: the most whole seconds whose count of
// nanoseconds still fits a signed 64-bit integer.
inline constexpr std::int64_t kMaxMailboxLifetimeSeconds = 9223372036;

// A requested lifetime of whole seconds, valid from 1 to kMaxMailboxLifetimeSeconds; whether
// the plan allows it is for the mailbox service to judge.
std::optional<base::Duration> TemporaryMailLifetime(std::int64_t seconds);

}  // namespace zolmer::control
