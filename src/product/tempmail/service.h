#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {

// A source of random bytes: exactly n bytes or an error.
using RandomSource = std::function<base::Result<std::string>(std::size_t n)>;

// The one way to the throwaway inboxes: it owns the address rules, who may do what, which plan
// features and quotas apply and in which order everything is checked, and leaves storage and
// the checks that must be atomic with a write to the Repository. Configure it (NewService, then
// ReserveLocalParts and the hooks) before sharing it; afterwards it is read only and any number
// of threads may call it.
class Service {
 public:
  std::shared_ptr<tempmail::Repository> repository;
  std::shared_ptr<EntitlementResolver> entitlements;
  std::shared_ptr<tempmail::Auditor> auditor;    // may be absent
  std::shared_ptr<tempmail::Observer> observer;  // may be absent
  std::string domain;                            // the primary receiving domain
  std::vector<std::string> domains;              // lower case, without repeats
  base::Clock now;                               // empty: the system clock
  RandomSource random;                           // empty: the secure random source

  // Adds local parts that no mailbox may take (entries that are no valid local part are
  // ignored).
  void ReserveLocalParts(const std::vector<std::string>& parts);
  std::vector<std::string> ReceivingDomains() const;
  // Whether the domain (any case, blanks around it) is one this service receives for.
  bool Serves(std::string_view domain) const;

  base::Result<tempmail::Mailbox> CreateMailboxOn(const CallContext& ctx,
                                                  std::string_view local_part,
                                                  std::string_view mail_domain,
                                                  base::Duration lifetime, const Principal& p,
                                                  std::string_view visibility);
  base::Result<tempmail::Mailbox> Mailbox(const CallContext& ctx, std::string_view mailbox_id,
                                          const Principal& p);
  base::Result<std::vector<tempmail::Mailbox>> ListMailboxes(const CallContext& ctx,
                                                             const Principal& p, int limit);
  base::Result<std::vector<Message>> Messages(const CallContext& ctx, std::string_view mailbox_id,
                                              int limit, const Principal& p);
  base::Result<void> DeleteMailbox(const CallContext& ctx, std::string_view mailbox_id,
                                   const Principal& p);
  // Whether a message of the declared size (0 when unknown) may be sent to the recipient.
  base::Result<void> Admit(const CallContext& ctx, std::string_view recipient,
                           std::int64_t declared_size);
  // Parses and stores a raw message for the recipient.
  base::Result<Message> Receive(const CallContext& ctx, std::string_view envelope_sender,
                                std::string_view envelope_recipient, std::string_view raw);
  // Marks up to limit due mailboxes expired.
  base::Result<int> Expire(const CallContext& ctx, int limit);

 private:
  friend base::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<tempmail::Repository>,
                                                           std::shared_ptr<EntitlementResolver>,
                                                           const std::vector<std::string>&);

  struct Recipient;
  base::Result<Recipient> Resolve(const CallContext& ctx, std::string_view recipient,
                                  base::Time now);
  base::Time Now() const;
  base::Result<std::string> RandomToken(std::size_t n) const;
  bool IsReservedLocalPart(std::string_view lp) const;
  bool CanRead(const tempmail::Mailbox& m, const Principal& p) const;
  void Audit(const CallContext& ctx, AuditEvent e) const;
  void Observe(std::string_view operation, const std::optional<base::Error>& err) const;

  std::set<std::string, std::less<>> reserved_;
};

// A service over the repository and resolver receiving for the given domains (each text may hold
// several, separated by commas). kInvalidMailDomain when a domain is invalid or none is given;
// "temporary mail: repository and entitlements are required" when either is missing.
base::Result<std::unique_ptr<Service>> NewService(std::shared_ptr<Repository> repository,
                                                  std::shared_ptr<EntitlementResolver> resolver,
                                                  const std::vector<std::string>& domains);

// The bare, lower-case "local@domain" of a recipient, which may carry a display name and angle
// brackets; kInvalidLocalPart when either side does not fit the mailbox patterns.
base::Result<std::string> NormalizeAddress(std::string_view text);
// The envelope sender as kept with a message: normalised, or empty when it is the null sender,
// does not normalise or is longer than 320 characters.
std::string SafeEnvelopeSender(std::string_view text);
// The domain of an address with exactly one "@", neither first nor last.
std::optional<std::string> RecipientDomain(std::string_view address);

}  // namespace zolmer::product::tempmail
