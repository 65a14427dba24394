/*
 * Pins down how a temporary-mail failure becomes the status, code and text that callers see. One
 * test runs a table of known errors through the three lookups, bare and then wrapped twice, and
 * another shows that an error outside the table gets a 500 and a general text. The last test
 * covers the conversion of a requested lifetime from seconds, where a bad value gives no result at
 * all. No state is shared between the tests.
 */
#include "control/mail_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "control/api.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::control {
namespace {

namespace tempmail = product::tempmail;

TEST(MailErrorsTest, TableOfStatusesCodesAndTexts) {
  struct Case {
    const base::Error* error;
    int status;
    std::string code;
    std::string text;
  };
  // kInvalidMailDomain is the row whose text is the general one, the same text an unknown error
  // gets. Only its 400 and its code tell the two apart.
  const Case cases[] = {
      {&tempmail::kMailboxNotFound, 404, "not_found", "Mailbox not found."},
      {&tempmail::kMailAccessDenied, 403, "forbidden",
       "You do not have permission for that mailbox action."},
      {&tempmail::kActiveMailboxQuota, 409, "conflict",
       "Your active mailbox limit has been reached."},
      {&tempmail::kAddressReserved, 409, "conflict", "That temporary address is already reserved."},
      {&tempmail::kLocalPartReserved, 400, "invalid_request",
       "That address prefix is reserved on this mail domain. Pick another, or leave it blank for a "
       "random one."},
      {&tempmail::kInvalidLocalPart, 400, "invalid_request",
       "The custom address must be 3-63 lowercase letters, numbers, or hyphens."},
      {&tempmail::kInvalidMailDomain, 400, "invalid_request",
       "Temporary mail could not complete the request."},
      {&tempmail::kInvalidMailboxLifetime, 400, "invalid_request",
       "That mailbox lifetime is not allowed by your plan."},
      {&tempmail::kMailboxExpired, 410, "expired", "This mailbox has expired."},
      {&tempmail::kMessageTooLarge, 413, "message_too_large",
       "The message exceeds the mailbox size limit."},
      {&tempmail::kMessageRateLimit, 429, "rate_limited",
       "The workspace message rate limit has been reached."},
      {&tempmail::kMailStorageQuota, 507, "storage_quota",
       "The workspace temporary-mail storage limit has been reached."},
      {&tempmail::kMalformedMessage, 400, "invalid_request",
       "The message is malformed or uses unsupported MIME nesting."},
  };
  for (const auto& c : cases) {
    const std::string name = c.error->message();
    EXPECT_EQ(APIStatusForMailError(*c.error), c.status) << name;
    EXPECT_EQ(APIMutationError(*c.error).second, c.code) << name;
    EXPECT_EQ(MailErrorMessage(*c.error), c.text) << name;
    // Context added around the error changes nothing.
    const auto wrapped = base::Error::Wrap("parse part 2: " + name, *c.error);
    // Two layers now surround the original, so its text is no longer the whole message. The lookup
    // has to find the wrapped error itself; comparing only the outermost error or the full text
    // would fail here.
    const auto twice = base::Error::Prefix("receive", wrapped);
    EXPECT_EQ(APIStatusForMailError(twice), c.status) << name;
    EXPECT_EQ(MailErrorMessage(twice), c.text) << name;
  }
}

TEST(MailErrorsTest, AnyOtherErrorIsAGeneralFailureWithoutItsText) {
  const auto other = base::Error::New("pq: connection refused to db.internal");
  EXPECT_EQ(APIStatusForMailError(other), 500);
  EXPECT_EQ(APIMutationError(other).second, "internal_error");
  EXPECT_EQ(MailErrorMessage(other), "Temporary mail could not complete the request.");
  // An error with the same text is another value and does not match.
  const auto lookalike = base::Error::New(tempmail::kMailboxExpired.message());
  EXPECT_EQ(APIStatusForMailError(lookalike), 500);
  EXPECT_EQ(MailErrorMessage(lookalike), "Temporary mail could not complete the request.");
}

TEST(MailErrorsTest, LifetimeOfWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    bool valid;
  };
  // The upper limit is where a signed 64-bit count of nanoseconds ends: 9223372036 seconds times
  // 1000000000 still fits below 9223372036854775807, and one second more does not. Zero and
  // negative values are refused as well.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), false},
      {-1, false},
      {0, false},
      {1, true},
      {86400, true},
      {9223372036, true},
      {9223372037, false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    const auto lifetime = TemporaryMailLifetime(c.seconds);
    ASSERT_EQ(lifetime.has_value(), c.valid) << c.seconds;
    if (lifetime) {
      // Converting back has to give the same seconds, so nothing may be rounded or clamped on the
      // way. The sign check after it would catch a multiplication that wrapped around.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*lifetime).count(), c.seconds);
      EXPECT_GT(lifetime->count(), 0) << c.seconds;
    }
  }
}

}  // namespace
}  // namespace zolmer::control
