/*
 * Keeps mailboxes and their messages in maps, with every public operation holding one mutex from
 * start to end, so each check and the write that follows it are a single step. A mailbox record is
 * never erased: expiry and deletion change its status and drop its messages, while its address
 * stays taken. The current time comes from the caller, or from the message's receipt time when
 * storing, and no clock is read here.
 */
#include "product/tempmail/memory_repository.h"

#include <algorithm>

namespace zolmer::product::tempmail {

std::shared_ptr<MemoryRepository> NewMemoryRepository() {
  return std::make_shared<MemoryRepository>();
}

// Both checks come before the first write, so a refused creation leaves neither a record nor a
// reserved address.
base::Result<void> MemoryRepository::CreateMailbox(const base::Context&, const tempmail::Mailbox& m,
                                                   std::int64_t limit, base::Time now) {
  std::lock_guard lock(mu_);
  // Address entries are never removed, so the address of an expired or deleted mailbox is refused
  // as well, in whichever workspace it is asked for.
  if (mailbox_address_.contains(m.address)) return base::Fail(kAddressReserved);
  // Counted by time and not by status alone, so a mailbox past its expiry frees its place before
  // Expire has marked it. With a limit of 2 the third active mailbox is refused; a limit of 0
  // refuses the first.
  std::int64_t active = 0;
  for (const auto& [id, mb] : mailboxes_) {
    if (mb.account_id == m.account_id && mb.Active(now)) ++active;
  }
  if (limit <= 0 || active >= limit) return base::Fail(kActiveMailboxQuota);
  mailboxes_[m.id] = m;
  mailbox_address_[m.address] = m.id;
  return {};
}

// Takes no lock, so the caller must hold mu_. The ID list goes last because the loop still reads
// from it.
void MemoryRepository::DropMessages(const std::string& mailbox_id) {
  auto it = mailbox_messages_.find(mailbox_id);
  if (it == mailbox_messages_.end()) return;
  for (const auto& id : it->second) messages_.erase(id);
  mailbox_messages_.erase(it);
}

base::Result<void> MemoryRepository::DeleteMailbox(const base::Context&,
                                                   std::string_view account_id,
                                                   std::string_view mailbox_id, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = mailboxes_.find(mailbox_id);
  // A mailbox of another workspace gives the same error as a missing one. An expired mailbox may
  // still be deleted, but a second deletion fails.
  if (it == mailboxes_.end() || it->second.account_id != account_id ||
      it->second.status == kStatusDeleted) {
    return base::Fail(kMailboxNotFound);
  }
  it->second.status = std::string(kStatusDeleted);
  it->second.deleted_at = now;
  DropMessages(it->first);
  return {};
}

// Returns how many mailboxes were marked, so a caller can repeat until it gets 0: 2500 due
// mailboxes with a limit of 1000 give 1000, 1000, 500 and 0. A limit of 0 or less sweeps them all.
base::Result<int> MemoryRepository::Expire(const base::Context&, base::Time now, int limit) {
  std::lock_guard lock(mu_);
  // The map is ordered by ID, so the due mailboxes come smallest ID first.
  int expired = 0;
  for (auto& [id, mb] : mailboxes_) {
    if (limit > 0 && expired >= limit) break;
    // A mailbox is due at the very instant of expires_at. Those already expired or deleted are
    // passed over and do not use up the limit.
    if (mb.status != kStatusActive || now < mb.expires_at) continue;
    mb.status = std::string(kStatusExpired);
    DropMessages(id);
    ++expired;
  }
  return expired;
}

// Takes no time, so a mailbox past its expiry is still returned, with status active until Expire
// has run and expired afterwards.
base::Result<tempmail::Mailbox> MemoryRepository::Mailbox(const base::Context&,
                                                          std::string_view account_id,
                                                          std::string_view mailbox_id) {
  std::lock_guard lock(mu_);
  auto it = mailboxes_.find(mailbox_id);
  if (it == mailboxes_.end() || it->second.account_id != account_id ||
      it->second.status == kStatusDeleted) {
    return base::Fail(kMailboxNotFound);
  }
  return it->second;
}

base::Result<tempmail::Mailbox> MemoryRepository::MailboxByAddress(const base::Context&,
                                                                   std::string_view address,
                                                                   base::Time now) {
  std::lock_guard lock(mu_);
  auto a = mailbox_address_.find(address);
  if (a == mailbox_address_.end()) return base::Fail(kMailboxNotFound);
  auto it = mailboxes_.find(a->second);
  // The address entry outlives the mailbox's active time, so finding one is not enough and the
  // record must be checked too.
  if (it == mailboxes_.end() || !it->second.Active(now)) return base::Fail(kMailboxNotFound);
  return it->second;
}

base::Result<std::vector<tempmail::Mailbox>> MemoryRepository::Mailboxes(
    const base::Context&, std::string_view account_id, int limit) {
  std::lock_guard lock(mu_);
  return ListLocked(account_id, limit,
                    [](const tempmail::Mailbox& mb) { return mb.status != kStatusDeleted; });
}

base::Result<std::vector<tempmail::Mailbox>> MemoryRepository::ActiveMailboxes(
    const base::Context&, std::string_view account_id, base::Time now, int limit) {
  std::lock_guard lock(mu_);
  return ListLocked(account_id, limit,
                    [now](const tempmail::Mailbox& mb) { return mb.Active(now); });
}

// Must be called with mu_ held. Gives the newest first; the stable sort leaves mailboxes created
// at the same instant in ID order.
std::vector<tempmail::Mailbox> MemoryRepository::ListLocked(
    std::string_view account_id, int limit,
    const std::function<bool(const tempmail::Mailbox&)>& keep) const {
  std::vector<tempmail::Mailbox> out;
  for (const auto& [id, mb] : mailboxes_) {
    if (mb.account_id == account_id && keep(mb)) out.push_back(mb);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  // Cut only after sorting, or the limit would keep the smallest IDs instead of the newest
  // mailboxes.
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

base::Result<std::vector<Message>> MemoryRepository::Messages(const base::Context&,
                                                              std::string_view account_id,
                                                              std::string_view mailbox_id,
                                                              base::Time now, int limit) {
  std::lock_guard lock(mu_);
  auto it = mailboxes_.find(mailbox_id);
  if (it == mailboxes_.end() || it->second.account_id != account_id || !it->second.Active(now)) {
    return base::Fail(kMailboxNotFound);
  }
  std::vector<Message> out;
  if (auto list = mailbox_messages_.find(mailbox_id); list != mailbox_messages_.end()) {
    for (const auto& id : list->second) {
      auto m = messages_.find(id);
      // A message is also held to its own expiry, whatever that of its mailbox.
      if (m != messages_.end() && now < m->second.expires_at) out.push_back(m->second);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.received_at > b.received_at; });
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

// The order of the checks decides which error is reported when several apply: mailbox, size,
// hourly rate, then storage.
base::Result<void> MemoryRepository::StoreMessage(const base::Context&, const Message& m,
                                                  const AdmissionLimits& limits) {
  std::lock_guard lock(mu_);
  auto it = mailboxes_.find(m.mailbox_id);
  if (it == mailboxes_.end() || it->second.account_id != m.account_id ||
      !it->second.Active(m.received_at)) {
    return base::Fail(kMailboxExpired);
  }
  if (limits.message_bytes <= 0 || m.size_bytes > limits.message_bytes) {
    return base::Fail(kMessageTooLarge);
  }
  // The window includes its start: a message received at 12:00 still counts at 13:00, but not a
  // microsecond later.
  const base::Time window_start = m.received_at - std::chrono::hours(1);
  std::int64_t recent = 0, stored = 0;
  // Both totals cover the whole workspace, not just this mailbox. They are recounted from the
  // stored messages each time, so dropping a mailbox's messages frees its share at once.
  for (const auto& [id, other] : messages_) {
    if (other.account_id != m.account_id) continue;
    if (!(other.received_at < window_start)) ++recent;
    if (other.expires_at > m.received_at) stored += other.size_bytes;
  }
  if (limits.messages_per_hour <= 0 || recent >= limits.messages_per_hour) {
    return base::Fail(kMessageRateLimit);
  }
  // Compared without adding, so that sizes near the 64-bit limit cannot overflow.
  if (limits.storage_bytes <= 0 || m.size_bytes > limits.storage_bytes ||
      stored > limits.storage_bytes - m.size_bytes) {
    // With 2000 of 2500 bytes stored, a message of 501 is refused because 2000 > 1999, while one
    // of 500 just fits.
    return base::Fail(kMailStorageQuota);
  }
  // The two maps are written together, since DropMessages finds a mailbox's messages only through
  // its ID list.
  messages_[m.id] = m;
  mailbox_messages_[m.mailbox_id].push_back(m.id);
  return {};
}

}  // namespace zolmer::product::tempmail
