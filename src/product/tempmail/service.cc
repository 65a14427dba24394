/*
 * Runs temporary mailboxes from creation to expiry, and takes in mail for them. Mailbox calls
 * check the principal's rights, then work through the repository, with plan limits read from an
 * entitlements snapshot. Incoming mail has no principal: the recipient address is normalized and
 * looked up, and the limits come from the account that owns the mailbox. Admit can refuse a
 * message by its declared size, while Receive repeats the recipient lookup, parses the content and
 * stores it. Creation, deletion and receipt write an audit event on success, and these operations,
 * with Admit and Expire, report their outcome to the observer.
 */
#include "product/tempmail/service.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/notifications/mail_address.h"
#include "product/tempmail/parse.h"

namespace zolmer::product::tempmail {
namespace {

namespace authz = platform::authorization;

// The domain pattern bounds each label but not the whole name, so the total length is checked
// separately.
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxSender = 320;
constexpr int kCreateAttempts = 6;
constexpr int kMaxList = 100;
constexpr int kMaxExpire = 1000;

const base::Error kServiceIncomplete =
    base::Error::New("temporary mail: repository and entitlements are required");

constexpr std::string_view kBuiltinReserved[] = {
    "abuse", "admin",      "administrator", "billing", "contact",       "dmarc",
    "help",  "hostmaster", "info",          "mail",    "mailer-daemon", "marketing",
    "news",  "noc",        "no-reply",      "noreply", "postmaster",    "root",
    "sales", "security",   "ssl-admin",     "support", "sysadmin",      "usenet",
    "uucp",  "webmaster",  "www",
};

// Put names through this before validating or comparing them, since the patterns accept lowercase
// only and the comparisons are exact.
std::string Normal(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Gives the form that Observe takes, where an empty optional means success.
std::optional<base::Error> ErrorOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

template <typename T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// Each text may hold several domains separated by commas. The first one kept becomes the default
// for new mailboxes, so {"A.io, b.io", "a.io"} gives the domains a.io and b.io with a.io as
// default.
base::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<Repository> repository,
                                                  std::shared_ptr<EntitlementResolver> resolver,
                                                  const std::vector<std::string>& texts) {
  std::vector<std::string> domains;
  for (const auto& text : texts) {
    for (std::string_view piece : base::Split(text, ",")) {
      std::string d = Normal(piece);
      // Blank pieces and repeats are skipped, but one invalid domain fails the whole construction.
      if (d.empty() || std::find(domains.begin(), domains.end(), d) != domains.end()) continue;
      if (d.size() > kMaxDomain || !ValidDomain(d)) return base::Fail(kInvalidMailDomain);
      domains.push_back(std::move(d));
    }
  }
  if (domains.empty()) return base::Fail(kInvalidMailDomain);
  if (!repository || !resolver) return base::Fail(kServiceIncomplete);
  auto s = std::make_unique<Service>();
  s->repository = std::move(repository);
  s->entitlements = std::move(resolver);
  // Copies the first domain before the list is moved away on the next line.
  s->domain = domains.front();
  s->domains = std::move(domains);
  return s;
}

void Service::ReserveLocalParts(const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    std::string lp = Normal(p);
    // Malformed entries are dropped without an error. Nothing is lost by this, as a request for
    // such a name fails ValidLocalPart before the reserved names are consulted.
    if (!lp.empty() && ValidLocalPart(lp)) reserved_.insert(std::move(lp));
  }
}

std::vector<std::string> Service::ReceivingDomains() const {
  // NewService always fills the list; a Service set up without it may have just the single domain.
  if (domains.empty()) return {domain};
  return domains;
}

bool Service::Serves(std::string_view d) const {
  const std::string n = Normal(d);
  // The extra emptiness check keeps a Service with no domain at all from serving the empty name.
  if (domains.empty()) return !domain.empty() && n == domain;
  return std::find(domains.begin(), domains.end(), n) != domains.end();
}

base::Time Service::Now() const { return base::NowFrom(now); }

// Uses the injected random source when there is one. The argument counts bytes, not characters: 10
// bytes are 80 bits, which Base32 writes as 16 characters of 5 bits each.
base::Result<std::string> Service::RandomToken(std::size_t n) const {
  auto bytes = random ? random(n) : base::RandomBytes(n);
  if (!bytes) return base::Fail(bytes.error());
  // A source that returns too few bytes would yield a more guessable token, so a wrong length is
  // an error.
  if (bytes->size() != n) return base::Fail("temporary mail: short read from the random source");
  return base::ToLowerASCII(base::Base32Encode(*bytes, false));
}

// Matches whole names exactly, so "admin" is reserved while "admin-1" is not. The name must
// already be lowercase.
bool Service::IsReservedLocalPart(std::string_view lp) const {
  return std::find(std::begin(kBuiltinReserved), std::end(kBuiltinReserved), lp) !=
             std::end(kBuiltinReserved) ||
         reserved_.contains(lp);
}

// Being in the same account is required even of the creator. Other members of the account can read
// a mailbox only if it has workspace visibility.
bool Service::CanRead(const tempmail::Mailbox& m, const Principal& p) const {
  return m.account_id == p.account_id && (m.OwnedBy(p) || m.visibility == kVisibilityWorkspace);
}

void Service::Audit(const CallContext& ctx, AuditEvent e) const {
  // The auditor is optional, and so is the observer below.
  if (!auditor) return;
  auditor->Record(ctx.ctx, EnrichAuditEvent(ctx, std::move(e)));
}

void Service::Observe(std::string_view operation, const std::optional<base::Error>& err) const {
  if (!observer) return;
  observer->TemporaryMail(operation, OutcomeLabel(err));
}

// Checks rights and limits first, then tries to store a mailbox under the requested name or a
// random one. An empty local part asks for a random name, an empty domain for the default domain
// and an empty visibility for private.
base::Result<tempmail::Mailbox> Service::CreateMailboxOn(
    const CallContext& ctx, std::string_view local_part, std::string_view mail_domain,
    base::Duration lifetime, const Principal& p, std::string_view visibility) {
  // The work sits in a lambda so that each early return still passes through the single Observe
  // call at the end.
  auto run = [&]() -> base::Result<tempmail::Mailbox> {
    if (!authz::Require(p, authz::kMailboxesCreate) || p.account_id.empty()) {
      return base::Fail(kMailAccessDenied);
    }
    // The two sides are equal when both IDs are set or both are empty, so exactly one kind of
    // creator is accepted.
    if (p.identity_id.empty() == p.service_account_id.empty()) {
      return base::Fail(kMailAccessDenied);
    }
    auto snap = entitlements->Snapshot(ctx.ctx, p.account_id);
    if (!snap) return base::Fail(snap.error());
    if (lifetime <= base::Duration::zero()) return base::Fail(kInvalidMailboxLifetime);
    const std::int64_t max_seconds = snap->Limit("mail.max_lifetime_seconds");
    // A plan maximum of zero or less means no mailbox can be created, not that lifetimes are
    // unlimited.
    if (max_seconds <= 0) return base::Fail(kInvalidMailboxLifetime);
    // Compared in seconds and then nanoseconds, so that a plan maximum beyond what a nanosecond
    // count holds cannot overflow.
    const std::int64_t whole = lifetime.count() / 1'000'000'000;
    // With a maximum of 3600 seconds, a lifetime of exactly 3600 s passes. One of 3600.5 s has the
    // same whole seconds but a remainder, so it is refused.
    if (whole > max_seconds || (whole == max_seconds && lifetime.count() % 1'000'000'000 != 0)) {
      return base::Fail(kInvalidMailboxLifetime);
    }
    std::string vis =
        visibility.empty() ? std::string(kVisibilityPrivate) : std::string(visibility);
    if (vis != kVisibilityPrivate && vis != kVisibilityWorkspace) {
      return base::Fail(kMailAccessDenied);
    }
    if (vis == kVisibilityWorkspace && !snap->Has("mail.workspace_visibility")) {
      return base::Fail(kMailAccessDenied);
    }
    std::string d = Normal(mail_domain);
    if (d.empty()) d = domain;
    if (!Serves(d)) return base::Fail(kInvalidMailDomain);
    const std::string requested = Normal(local_part);
    // These three checks apply to chosen names only. Generated names need no entitlement and,
    // starting with "box-", can't equal a built-in reserved name.
    if (!requested.empty()) {
      if (!snap->Has("mail.custom_local_part")) return base::Fail(kMailAccessDenied);
      if (!ValidLocalPart(requested)) return base::Fail(kInvalidLocalPart);
      if (IsReservedLocalPart(requested)) return base::Fail(kLocalPartReserved);
    }
    // Read once, so the creation time, expiry, repository call and audit event all agree.
    const base::Time t = Now();
    const base::Time expires = t + lifetime;
    if (expires - t != lifetime) return base::Fail(kInvalidMailboxLifetime);  // out of range
    for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
      std::string lp = requested;
      if (lp.empty()) {
        auto token = RandomToken(10);
        if (!token) return base::Fail(token.error());
        // The prefix and 16 token characters make 20 in total, well inside the 63 allowed.
        lp = "box-" + *token;
      }
      // A new ID is drawn for each attempt, along with any generated name.
      auto id = RandomToken(16);
      if (!id) return base::Fail(id.error());
      tempmail::Mailbox m;
      m.id = "mbx_" + *id;
      m.account_id = p.account_id;
      m.creator_identity_id = p.identity_id;
      m.creator_service_account_id = p.service_account_id;
      m.local_part = lp;
      m.domain = d;
      m.address = lp + "@" + d;
      m.visibility = vis;
      m.status = std::string(kStatusActive);
      m.created_at = t;
      m.expires_at = expires;
      m.deliverable = true;
      // The active mailbox limit is handed to the repository, which gets it together with the
      // mailbox to be stored.
      auto created = repository->CreateMailbox(ctx.ctx, m, snap->Limit("mail.active_mailboxes"), t);
      if (created) {
        // The empty third value is the IP, which EnrichAuditEvent fills from the call context.
        Audit(ctx, {p.account_id, p.email, "", "mailbox.create", m.id, vis, t});
        return m;
      }
      // Only a collision on a generated address is worth another try. A requested name would
      // collide again, and errors such as a reached quota are returned at once.
      if (!requested.empty() || !created.error().Is(kAddressReserved)) {
        return base::Fail(created.error());
      }
    }
    // Reached when all six generated addresses were taken.
    return base::Fail(kAddressReserved);
  };
  auto r = run();
  Observe("mailbox_create", ErrorOf(r));
  return r;
}

base::Result<tempmail::Mailbox> Service::Mailbox(const CallContext& ctx,
                                                 std::string_view mailbox_id, const Principal& p) {
  if (!authz::Require(p, authz::kMailboxesRead) || p.account_id.empty()) {
    return base::Fail(kMailAccessDenied);
  }
  auto m = repository->Mailbox(ctx.ctx, p.account_id, mailbox_id);
  if (!m) return base::Fail(m.error());
  // Answers as if the mailbox did not exist, so a caller can't learn that someone else's private
  // mailbox is there. This has to come before the expiry check, which would otherwise give it
  // away.
  if (!CanRead(*m, p)) return base::Fail(kMailboxNotFound);
  if (!m->Active(Now())) return base::Fail(kMailboxExpired);
  // Worked out afresh, because the domains served now may differ from those served when the
  // mailbox was created.
  m->deliverable = Serves(m->domain);
  return m;
}

base::Result<std::vector<tempmail::Mailbox>> Service::ListMailboxes(const CallContext& ctx,
                                                                    const Principal& p, int limit) {
  if (!authz::Require(p, authz::kMailboxesRead) || p.account_id.empty()) {
    return base::Fail(kMailAccessDenied);
  }
  // Zero, negative and oversized limits all become the maximum of 100.
  if (limit < 1 || limit > kMaxList) limit = kMaxList;
  const base::Time t = Now();
  // The limit bounds the rows fetched; the filter below can make the returned list shorter.
  auto list = repository->ActiveMailboxes(ctx.ctx, p.account_id, t, limit);
  if (!list) return base::Fail(list.error());
  std::vector<tempmail::Mailbox> out;
  for (auto& m : *list) {
    if (!m.Active(t) || !CanRead(m, p)) continue;
    m.deliverable = Serves(m.domain);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<Message>> Service::Messages(const CallContext& ctx,
                                                     std::string_view mailbox_id, int limit,
                                                     const Principal& p) {
  // Mailbox does the access and expiry checks for this call, so its errors are returned unchanged.
  auto m = Mailbox(ctx, mailbox_id, p);
  if (!m) return base::Fail(m.error());
  const base::Time t = Now();
  if (limit < 1 || limit > kMaxList) limit = kMaxList;
  return repository->Messages(ctx.ctx, p.account_id, mailbox_id, t, limit);
}

base::Result<void> Service::DeleteMailbox(const CallContext& ctx, std::string_view mailbox_id,
                                          const Principal& p) {
  auto run = [&]() -> base::Result<void> {
    if (p.account_id.empty()) return base::Fail(kMailAccessDenied);
    auto m = repository->Mailbox(ctx.ctx, p.account_id, mailbox_id);
    if (!m) return base::Fail(m.error());
    // Workspace visibility lets others read but not delete: that takes the creator or a role with
    // the manage permission.
    if (!m->OwnedBy(p) && !authz::Allowed(p.role, authz::kMailboxesManage)) {
      return base::Fail(kMailAccessDenied);
    }
    const base::Time t = Now();
    // A failed delete returns here, so the audit event is written only for deletions that went
    // through.
    if (auto r = repository->DeleteMailbox(ctx.ctx, p.account_id, mailbox_id, t); !r) return r;
    Audit(ctx, {p.account_id, p.email, "", "mailbox.delete", std::string(mailbox_id), "", t});
    return {};
  };
  auto r = run();
  Observe("mailbox_delete", ErrorOf(r));
  return r;
}

// What Resolve learns about a recipient: the normalized address, its mailbox, and the limits of
// the account owning it.
struct Service::Recipient {
  std::string address;
  tempmail::Mailbox mailbox;
  platform::entitlements::Snapshot snapshot;
};

// Shared by Admit and Receive so that both judge a recipient by the same rules. A malformed
// address and a domain not served here both come back as not found.
base::Result<Service::Recipient> Service::Resolve(const CallContext& ctx,
                                                  std::string_view recipient, base::Time t) {
  auto address = NormalizeAddress(recipient);
  if (!address) return base::Fail(kMailboxNotFound);
  auto d = RecipientDomain(*address);
  if (!d || !Serves(*d)) return base::Fail(kMailboxNotFound);
  auto m = repository->MailboxByAddress(ctx.ctx, *address, t);
  if (!m) return base::Fail(m.error());
  // The account is known only once the mailbox has been found, so the lookup must come first.
  auto snap = entitlements->Snapshot(ctx.ctx, m->account_id);
  if (!snap) return base::Fail(snap.error());
  return Recipient{std::move(*address), std::move(*m), std::move(*snap)};
}

// Lets a message be refused before its content is processed. Recipient errors take precedence over
// size errors.
base::Result<void> Service::Admit(const CallContext& ctx, std::string_view recipient,
                                  std::int64_t declared_size) {
  auto run = [&]() -> base::Result<void> {
    auto r = Resolve(ctx, recipient, Now());
    if (!r) return base::Fail(r.error());
    if (declared_size < 0) return base::Fail(kMessageTooLarge);
    // A declared size of zero skips the limit here, leaving the real size to be checked in
    // Receive, while a negative one has already been refused.
    if (declared_size > 0 && declared_size > r->snapshot.Limit("mail.max_message_bytes")) {
      return base::Fail(kMessageTooLarge);
    }
    return {};
  };
  auto r = run();
  Observe("admit", ErrorOf(r));
  return r;
}

base::Result<Message> Service::Receive(const CallContext& ctx, std::string_view envelope_sender,
                                       std::string_view envelope_recipient, std::string_view raw) {
  auto run = [&]() -> base::Result<Message> {
    const base::Time t = Now();
    // Looks the recipient up again instead of relying on an earlier Admit, as the mailbox or its
    // plan may have changed since.
    auto r = Resolve(ctx, envelope_recipient, t);
    if (!r) return base::Fail(r.error());
    AdmissionLimits limits{r->snapshot.Limit("mail.messages_per_hour"),
                           r->snapshot.Limit("mail.max_message_bytes"),
                           r->snapshot.Limit("mail.storage_bytes")};
    // The byte limit goes to the parser, and a parse failure ends the call before anything is
    // stored.
    auto parsed = ParseMessage(raw, limits.message_bytes);
    if (!parsed) return base::Fail(parsed.error());
    auto id = RandomToken(16);
    if (!id) return base::Fail(id.error());
    Message m;
    m.id = "msg_" + *id;
    m.mailbox_id = r->mailbox.id;
    m.account_id = r->mailbox.account_id;
    m.envelope_sender = SafeEnvelopeSender(envelope_sender);
    // Stores the normalized address, not the text the sender supplied.
    m.envelope_recipient = r->address;
    m.subject = std::move(parsed->subject);
    m.text_body = std::move(parsed->text_body);
    m.has_html = parsed->has_html;
    m.attachment_count = parsed->attachment_count;
    // Counts the raw message, not just the text kept from it.
    m.size_bytes = static_cast<std::int64_t>(raw.size());
    m.received_at = t;
    // A message lives exactly as long as its mailbox.
    m.expires_at = r->mailbox.expires_at;
    // The hourly, size and storage limits travel with the message, so the repository can apply
    // them when storing it.
    if (auto s = repository->StoreMessage(ctx.ctx, m, limits); !s) return base::Fail(s.error());
    // There is no principal here, so the actor is left empty for the context to supply. The event
    // names the mailbox, not the message.
    Audit(ctx, {m.account_id, "", "", "mail.message_receive", m.mailbox_id, "", t});
    return m;
  };
  auto r = run();
  Observe("receive", ErrorOf(r));
  return r;
}

base::Result<int> Service::Expire(const CallContext& ctx, int limit) {
  const base::Time t = Now();
  // A limit outside 1 to 1000 becomes 1000, which keeps one sweep bounded; a larger backlog takes
  // repeated calls.
  if (limit < 1 || limit > kMaxExpire) limit = kMaxExpire;
  auto r = repository->Expire(ctx.ctx, t, limit);
  Observe("expire", ErrorOf(r));
  return r;
}

base::Result<std::string> NormalizeAddress(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  std::string addr;
  if (auto parsed = platform::notifications::ParseAddress(trimmed)) {
    addr = parsed->address;
  } else {
    addr = std::string(trimmed);
  }
  addr = Normal(addr);
  const auto at = addr.find('@');
  if (at == std::string::npos) return base::Fail(kInvalidLocalPart);
  const std::string_view local = std::string_view(addr).substr(0, at);
  // Splits at the first '@', so a second one ends up in the domain part and ValidDomain refuses
  // it. A bad domain gives the same error as a bad local part.
  const std::string_view dom = std::string_view(addr).substr(at + 1);
  if (!ValidLocalPart(local) || !ValidDomain(dom)) return base::Fail(kInvalidLocalPart);
  return addr;
}

// An unusable sender becomes an empty string instead of an error, so it never stops a message from
// being received. "<>" is the null sender that SMTP uses for bounces.
std::string SafeEnvelopeSender(std::string_view text) {
  if (text.empty() || text == "<>") return {};
  auto n = NormalizeAddress(text);
  if (!n || n->size() > kMaxSender) return {};
  return *n;
}

std::optional<std::string> RecipientDomain(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(address.substr(at + 1));
}

}  // namespace zolmer::product::tempmail
