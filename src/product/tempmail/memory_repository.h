#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {

// The in-process Repository: everything lives in four maps under one lock and is gone with the
// process. Mailbox records and their addresses are never dropped (deletion and expiry change the
// status), so an address is never given twice; only messages are released. Every operation holds
// the lock throughout, so the quota checks and the write they guard never interleave. Scans are
// linear: meant for development and tests, not production volumes.
class MemoryRepository : public Repository {
 public:
  MemoryRepository() = default;

  base::Result<void> CreateMailbox(const base::Context& ctx, const tempmail::Mailbox& m,
                                   std::int64_t limit, base::Time now) override;
  base::Result<void> DeleteMailbox(const base::Context& ctx, std::string_view account_id,
                                   std::string_view mailbox_id, base::Time now) override;
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override;
  base::Result<tempmail::Mailbox> Mailbox(const base::Context& ctx, std::string_view account_id,
                                          std::string_view mailbox_id) override;
  base::Result<tempmail::Mailbox> MailboxByAddress(const base::Context& ctx,
                                                   std::string_view address,
                                                   base::Time now) override;
  base::Result<std::vector<tempmail::Mailbox>> Mailboxes(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         int limit) override;
  base::Result<std::vector<tempmail::Mailbox>> ActiveMailboxes(const base::Context& ctx,
                                                               std::string_view account_id,
                                                               base::Time now, int limit) override;
  base::Result<std::vector<Message>> Messages(const base::Context& ctx, std::string_view account_id,
                                              std::string_view mailbox_id, base::Time now,
                                              int limit) override;
  base::Result<void> StoreMessage(const base::Context& ctx, const Message& m,
                                  const AdmissionLimits& limits) override;

 private:
  void DropMessages(const std::string& mailbox_id);  // mu_ held
  // The workspace's mailboxes that keep accepts, newest first, at most limit (all for 0); mu_
  // held.
  std::vector<tempmail::Mailbox> ListLocked(
      std::string_view account_id, int limit,
      const std::function<bool(const tempmail::Mailbox&)>& keep) const;

  std::mutex mu_;
  std::map<std::string, tempmail::Mailbox, std::less<>> mailboxes_;
  std::map<std::string, std::string, std::less<>> mailbox_address_;
  std::map<std::string, Message, std::less<>> messages_;
  std::map<std::string, std::vector<std::string>, std::less<>> mailbox_messages_;
};

// A new, empty in-memory repository.
std::shared_ptr<MemoryRepository> NewMemoryRepository();

}  // namespace zolmer::product::tempmail
