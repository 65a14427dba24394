/*
 * Translates errors of the mailbox service for the console: the status comes from the API's own
 * error mapping, the text from a table kept here. It also builds the audit context for a mailbox
 * change and converts a requested lifetime to a duration.
 */
#include "control/mail_errors.h"

#include "control/api.h"
#include "control/server.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::control {

namespace tempmail = product::tempmail;

// Taking the status from APIMutationError keeps the bridge and the API in step when a mapping
// changes.
int APIStatusForMailError(const base::Error& err) { return APIMutationError(err).first; }

std::string_view MailErrorMessage(const base::Error& err) {
  struct Row {
    const base::Error* error;
    std::string_view text;
  };
  // The rows point at the service's own error objects, and the first row that matches decides the
  // text. An error without a row falls through to the general sentence.
  static const Row kRows[] = {
      {&tempmail::kMailboxNotFound, "Mailbox not found."},
      {&tempmail::kMailAccessDenied, "You do not have permission for that mailbox action."},
      {&tempmail::kActiveMailboxQuota, "Your active mailbox limit has been reached."},
      {&tempmail::kAddressReserved, "That temporary address is already reserved."},
      {&tempmail::kLocalPartReserved,
       "That address prefix is reserved on this mail domain. Pick another, or leave it blank for "
       "a random one."},
      {&tempmail::kInvalidLocalPart,
       "The custom address must be 3-63 lowercase letters, numbers, or hyphens."},
      {&tempmail::kInvalidMailboxLifetime, "That mailbox lifetime is not allowed by your plan."},
      {&tempmail::kMailboxExpired, "This mailbox has expired."},
      {&tempmail::kMessageTooLarge, "The message exceeds the mailbox size limit."},
      {&tempmail::kMessageRateLimit, "The workspace message rate limit has been reached."},
      {&tempmail::kMailStorageQuota,
       "The workspace temporary-mail storage limit has been reached."},
      {&tempmail::kMalformedMessage, "The message is malformed or uses unsupported MIME nesting."},
  };
  for (const auto& row : kRows) {
    if (err.Is(*row.error)) return row.text;
  }
  // An invalid mail domain, and anything unexpected, get the general text.
  return "Temporary mail could not complete the request.";
}

product::tempmail::CallContext MailRequestContext(const http::Request& r, std::string actor) {
  return tempmail::WithAuditMetadata(RequestContext(r), std::move(actor), ClientIP(r));
}

std::optional<base::Duration> TemporaryMailLifetime(std::int64_t seconds) {
  // The range is checked before multiplying, since the product could overflow: 9223372036 seconds
  // give 9223372036000000000 nanoseconds, which still fits, and one second more would not.
  if (seconds < 1 || seconds > kMaxMailboxLifetimeSeconds) return std::nullopt;
  return base::Duration(seconds * 1'000'000'000);
}

}  // namespace zolmer::control
