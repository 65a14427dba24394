/*
 * Holds the value side of temporary mail: the error values that operations return, the checks for
 * local parts and domains, and the JSON form of mailboxes and messages. It also carries caller
 * metadata from a call context into audit events, and turns an operation's error into a short
 * outcome label. The label lookup compares errors by identity, not by text, so an error has to be
 * one of the constants defined here, or wrap one, to get a specific label.
 */
#include <re2/re2.h>

#include "base/time.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {

const base::Error kMailboxNotFound = base::Error::New("temporary mail: not found");
const base::Error kMailAccessDenied = base::Error::New("temporary mail: access denied");
const base::Error kActiveMailboxQuota =
    base::Error::New("temporary mail: active mailbox quota reached");
const base::Error kAddressReserved =
    base::Error::New("temporary mail: address is already reserved");
const base::Error kInvalidMailDomain = base::Error::New("temporary mail: invalid mail domain");
const base::Error kInvalidLocalPart = base::Error::New("temporary mail: invalid local part");
const base::Error kLocalPartReserved = base::Error::New("temporary mail: local part is reserved");
const base::Error kInvalidMailboxLifetime =
    base::Error::New("temporary mail: invalid mailbox lifetime");
const base::Error kMailboxExpired = base::Error::New("temporary mail: mailbox expired");
const base::Error kMessageTooLarge = base::Error::New("temporary mail: message is too large");
const base::Error kMessageRateLimit =
    base::Error::New("temporary mail: message rate limit reached");
const base::Error kMailStorageQuota = base::Error::New("temporary mail: storage quota reached");
const base::Error kMalformedMessage = base::Error::New("temporary mail: malformed message");

namespace {

const RE2& LocalPartPattern() {
  // One leading character, 1 to 61 in the middle and one trailing give a length of 3 to 63, and a
  // hyphen can't come first or last. Being a function-local static, the pattern is compiled once,
  // on first use.
  static const RE2 re("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$");
  return re;
}

const RE2& DomainPattern() {
  // Needs at least one dot. Labels before the last may be a single character, but the last needs
  // two, so "a.io" passes and "example.c" does not. Uppercase fails, so callers must lowercase
  // first.
  static const RE2 re(
      "^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])$");
  return re;
}

}  // namespace

bool ValidLocalPart(std::string_view s) { return RE2::FullMatch(s, LocalPartPattern()); }
bool ValidDomain(std::string_view s) { return RE2::FullMatch(s, DomainPattern()); }

// The expiry instant itself is already outside the lifetime.
bool Mailbox::Active(base::Time t) const { return status == kStatusActive && t < expires_at; }

// The emptiness checks stop an unset creator field from matching a principal whose own ID is also
// empty.
bool Mailbox::OwnedBy(const Principal& p) const {
  return (!creator_identity_id.empty() && creator_identity_id == p.identity_id) ||
         (!creator_service_account_id.empty() &&
          creator_service_account_id == p.service_account_id);
}

base::OrderedJson Mailbox::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = id;
  j["accountId"] = account_id;
  // Unset creators are left out instead of being written as empty strings, as is a zero deletion
  // time below.
  if (!creator_identity_id.empty()) j["creatorIdentityId"] = creator_identity_id;
  if (!creator_service_account_id.empty()) {
    j["creatorServiceAccountId"] = creator_service_account_id;
  }
  j["localPart"] = local_part;
  j["domain"] = domain;
  j["address"] = address;
  j["visibility"] = visibility;
  j["status"] = status;
  j["createdAt"] = base::FormatRFC3339Nano(created_at);
  j["expiresAt"] = base::FormatRFC3339Nano(expires_at);
  if (!deleted_at.IsZero()) j["deletedAt"] = base::FormatRFC3339Nano(deleted_at);
  j["deliverable"] = deliverable;
  return j;
}

base::OrderedJson Message::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = id;
  j["mailboxId"] = mailbox_id;
  j["accountId"] = account_id;
  j["envelopeSender"] = envelope_sender;
  j["envelopeRecipient"] = envelope_recipient;
  j["subject"] = subject;
  j["textBody"] = text_body;
  j["hasHtml"] = has_html;
  j["attachmentCount"] = attachment_count;
  j["sizeBytes"] = size_bytes;
  j["receivedAt"] = base::FormatRFC3339Nano(received_at);
  j["expiresAt"] = base::FormatRFC3339Nano(expires_at);
  // The code and links are worked out when the message is serialized, and their keys are absent
  // when nothing is found.
  if (auto code = VerificationCode(); !code.empty()) j["code"] = code;
  if (auto links = Links(); !links.empty()) j["links"] = links;
  return j;
}

CallContext WithAuditMetadata(const base::Context& ctx, std::string actor, std::string ip) {
  CallContext c(ctx);
  c.actor = std::move(actor);
  c.ip = std::move(ip);
  return c;
}

// An actor already set on the event wins over the context's actor, but the IP is always replaced,
// even by an empty one.
AuditEvent EnrichAuditEvent(const CallContext& ctx, AuditEvent e) {
  if (e.actor.empty()) e.actor = ctx.actor;
  e.ip = ctx.ip;
  return e;
}

std::string_view OutcomeLabel(const std::optional<base::Error>& err) {
  if (!err) return "success";
  // Several validation errors share the label "invalid". An error constant missing from this table
  // falls through to "error".
  static const std::pair<const base::Error*, std::string_view> kLabels[] = {
      {&kMailboxNotFound, "not_found"},  {&kMailAccessDenied, "denied"},
      {&kActiveMailboxQuota, "quota"},   {&kAddressReserved, "address_taken"},
      {&kInvalidMailDomain, "invalid"},  {&kInvalidLocalPart, "invalid"},
      {&kLocalPartReserved, "invalid"},  {&kInvalidMailboxLifetime, "invalid"},
      {&kMailboxExpired, "expired"},     {&kMessageTooLarge, "too_large"},
      {&kMessageRateLimit, "rate"},      {&kMailStorageQuota, "storage"},
      {&kMalformedMessage, "malformed"},
  };
  for (const auto& [value, label] : kLabels) {
    // Is also matches when the constant has been wrapped with more context.
    if (err->Is(*value)) return label;
  }
  return "error";
}

}  // namespace zolmer::product::tempmail
