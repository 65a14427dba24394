#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/authorization/authorization.h"
#include "platform/entitlements/entitlements.h"

namespace zolmer::product::tempmail {

using Principal = platform::authorization::Principal;

// Who may read a mailbox: only its creator, or every member allowed to read mailboxes.
using Visibility = std::string;
inline constexpr std::string_view kVisibilityPrivate = "private";
inline constexpr std::string_view kVisibilityWorkspace = "workspace";

using Status = std::string;
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusDeleted = "deleted";

// One throwaway inbox.
struct Mailbox {
  std::string id;  // "mbx_" and 26 characters
  std::string account_id;
  std::string creator_identity_id;         // a browser creator
  std::string creator_service_account_id;  // an API creator
  std::string local_part;
  std::string domain;
  std::string address;  // local_part "@" domain, lower case
  Visibility visibility;
  Status status;
  base::Time created_at;
  base::Time expires_at;
  base::Time deleted_at;     // zero until deleted
  bool deliverable = false;  // the mailbox's domain is one this service receives for

  // Active and strictly before its expiry.
  bool Active(base::Time t) const;
  // The principal created it (an empty identity matches nothing).
  bool OwnedBy(const Principal& p) const;
  // The JSON object, keys in their fixed order.
  base::OrderedJson ToJson() const;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// One received message.
struct Message {
  std::string id;  // "msg_" and 26 characters
  std::string mailbox_id;
  std::string account_id;
  std::string envelope_sender;
  std::string envelope_recipient;
  std::string subject;
  std::string text_body;
  bool has_html = false;
  std::int64_t attachment_count = 0;
  std::int64_t size_bytes = 0;
  base::Time received_at;
  base::Time expires_at;

  // The verification code that the message shows, or empty.
  std::string VerificationCode() const;
  // Up to eight distinct links of the text body, in order of first appearance.
  std::vector<std::string> Links() const;
  // The JSON object: the twelve stored fields, then "code" and "links" when not empty.
  base::OrderedJson ToJson() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// The plan limits applied when a message is stored; a limit of 0 or less admits nothing.
struct AdmissionLimits {
  std::int64_t messages_per_hour = 0;
  std::int64_t message_bytes = 0;
  std::int64_t storage_bytes = 0;
};

// What the service hands to its auditor.
struct AuditEvent {
  std::string account_id;
  std::string actor;
  std::string ip;
  std::string action;
  std::string target;
  std::string detail;
  base::Time at;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The context of a service call: deadline and cancellation, and who acts from where for the
// audit log. A plain base::Context converts to one without audit metadata.
struct CallContext {
  CallContext() = default;
  CallContext(const base::Context& c) : ctx(c) {}  // NOLINT: implicit by design

  base::Context ctx;
  std::string actor;
  std::string ip;
};

// ctx carrying the actor and IP address of the request.
CallContext WithAuditMetadata(const base::Context& ctx, std::string actor, std::string ip);

// The event with the context's audit metadata: the actor only when the event has none, the IP
// always.
AuditEvent EnrichAuditEvent(const CallContext& ctx, AuditEvent e);

// Plan entitlements of a workspace.
class EntitlementResolver {
 public:
  virtual ~EntitlementResolver() = default;
  virtual base::Result<platform::entitlements::Snapshot> Snapshot(const base::Context& ctx,
                                                                  std::string_view account_id) = 0;
};

class EntitlementResolverFunc : public EntitlementResolver {
 public:
  using Fn = std::function<base::Result<platform::entitlements::Snapshot>(const base::Context&,
                                                                          std::string_view)>;
  explicit EntitlementResolverFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<platform::entitlements::Snapshot> Snapshot(const base::Context& ctx,
                                                          std::string_view account_id) override {
    return fn_(ctx, account_id);
  }

 private:
  Fn fn_;
};

// Receives the audit events of the service; recording has no result.
class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual void Record(const base::Context& ctx, const AuditEvent& e) = 0;
};

class AuditorFunc : public Auditor {
 public:
  using Fn = std::function<void(const base::Context&, const AuditEvent&)>;
  explicit AuditorFunc(Fn fn) : fn_(std::move(fn)) {}
  void Record(const base::Context& ctx, const AuditEvent& e) override { fn_(ctx, e); }

 private:
  Fn fn_;
};

// Receives one outcome label per observed operation.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void TemporaryMail(std::string_view operation, std::string_view outcome) = 0;
};

// Whole-text patterns of a local part (3 to 63 of a-z, 0-9 and "-", no hyphen at either end)
// and of a receiving domain (two or more labels).
bool ValidLocalPart(std::string_view s);
bool ValidDomain(std::string_view s);

extern const base::Error kMailboxNotFound;         // "temporary mail: not found"
extern const base::Error kMailAccessDenied;        // "temporary mail: access denied"
extern const base::Error kActiveMailboxQuota;      // "... active mailbox quota reached"
extern const base::Error kAddressReserved;         // "... address is already reserved"
extern const base::Error kInvalidMailDomain;       // "... invalid mail domain"
extern const base::Error kInvalidLocalPart;        // "... invalid local part"
extern const base::Error kLocalPartReserved;       // "... local part is reserved"
extern const base::Error kInvalidMailboxLifetime;  // "... invalid mailbox lifetime"
extern const base::Error kMailboxExpired;          // "... mailbox expired"
extern const base::Error kMessageTooLarge;         // "... message is too large"
extern const base::Error kMessageRateLimit;        // "... message rate limit reached"
extern const base::Error kMailStorageQuota;        // "... storage quota reached"
extern const base::Error kMalformedMessage;        // "temporary mail: malformed message"

// The outcome label of an error: that of the value it is or wraps, "error" for any other,
// "success" for none.
std::string_view OutcomeLabel(const std::optional<base::Error>& err);

// Where mailboxes and messages live. Every check that must be atomic with a write is made here;
// the limits come already clamped by the service.
class Repository {
 public:
  virtual ~Repository() = default;

  // Stores the mailbox when the workspace has fewer than limit mailboxes active at now and the
  // address was never taken (kActiveMailboxQuota, kAddressReserved).
  virtual base::Result<void> CreateMailbox(const base::Context& ctx, const Mailbox& m,
                                           std::int64_t limit, base::Time now) = 0;
  // Marks the mailbox deleted at now and drops its messages; the address stays taken.
  virtual base::Result<void> DeleteMailbox(const base::Context& ctx, std::string_view account_id,
                                           std::string_view mailbox_id, base::Time now) = 0;
  // Marks at most limit active mailboxes due at now expired and drops their messages.
  virtual base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) = 0;
  // The workspace's mailbox in any status but deleted.
  virtual base::Result<tempmail::Mailbox> Mailbox(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view mailbox_id) = 0;
  // The mailbox with exactly that address, when active at now.
  virtual base::Result<tempmail::Mailbox> MailboxByAddress(const base::Context& ctx,
                                                           std::string_view address,
                                                           base::Time now) = 0;
  // The workspace's mailboxes but the deleted ones, newest first, at most limit.
  virtual base::Result<std::vector<tempmail::Mailbox>> Mailboxes(const base::Context& ctx,
                                                                 std::string_view account_id,
                                                                 int limit) = 0;
  // The workspace's mailboxes active at now, newest first, at most limit. Expired records stay
  // forever, so a list of all cut to limit would soon hold none of the mailboxes still in use.
  virtual base::Result<std::vector<tempmail::Mailbox>> ActiveMailboxes(const base::Context& ctx,
                                                                       std::string_view account_id,
                                                                       base::Time now,
                                                                       int limit) = 0;
  // The unexpired messages of a mailbox active at now, newest first, at most limit.
  virtual base::Result<std::vector<Message>> Messages(const base::Context& ctx,
                                                      std::string_view account_id,
                                                      std::string_view mailbox_id, base::Time now,
                                                      int limit) = 0;
  // Stores the message after the mailbox, size, hourly-rate and storage checks, in that order.
  virtual base::Result<void> StoreMessage(const base::Context& ctx, const Message& m,
                                          const AdmissionLimits& limits) = 0;
};

}  // namespace zolmer::product::tempmail
