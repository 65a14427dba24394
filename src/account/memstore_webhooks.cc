// MemStore: outbound webhook endpoints and their delivery queue.
#include <algorithm>
#include <cstddef>
#include <mutex>

#include "account/errors.h"
#include "account/memstore_state.h"
#include "account/rules.h"

namespace zolmer::account {

namespace webhooks = platform::webhooks;

// The event filters are normalized before the lock is taken, so a bad list fails without holding
// up other callers. The account check and the insert share one exclusive lock, and each failure
// returns before the insert, so a failed call stores nothing.
base::Result<webhooks::CreatedEndpoint> MemStore::CreateWebhookEndpoint(
    std::string_view account_id, std::string_view url, const std::vector<std::string>& events) {
  auto filters = webhooks::NormalizeEvents(events);
  if (!filters) return base::Fail(filters.error());
  std::unique_lock lock(s_->mu);
  if (s_->FindAccountLocked(account_id) == nullptr) return base::Fail(kNotFound);
  auto id = RandID();
  if (!id) return base::Fail(id.error());
  auto secret = webhooks::NewEndpointSecret();
  if (!secret) return base::Fail(secret.error());
  // The secret is copied here, not moved, because the return statement still needs it.
  webhooks::Endpoint e{.id = std::move(*id),
                       .account_id = std::string(account_id),
                       .url = std::string(url),
                       .secret = *secret,
                       .events = std::move(*filters),
                       .created_at = s_->Now()};
  s_->webhook_endpoints.emplace(e.id, e);
  // The secret is handed out this once; the endpoint record never carries it out of the store.
  e.secret.clear();
  return webhooks::CreatedEndpoint{.endpoint = std::move(e), .secret = std::move(*secret)};
}

// Copies the account's endpoints under a shared lock and sorts them after releasing it, so that
// sorting does not hold up writers. The order is oldest first, with the id deciding between equal
// times.
base::Result<std::vector<webhooks::Endpoint>> MemStore::WebhookEndpoints(
    std::string_view account_id) {
  std::vector<webhooks::Endpoint> out;
  {
    std::shared_lock lock(s_->mu);
    for (const auto& [id, e] : s_->webhook_endpoints) {
      if (e.account_id != account_id) continue;
      out.push_back(e);
      // Only the copy is blanked; the stored endpoint keeps its secret for ClaimWebhookDelivery to
      // hand out.
      out.back().secret.clear();
    }
  }
  std::sort(out.begin(), out.end(), [](const webhooks::Endpoint& a, const webhooks::Endpoint& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

base::Result<void> MemStore::DeleteWebhookEndpoint(std::string_view account_id,
                                                   std::string_view endpoint_id) {
  std::unique_lock lock(s_->mu);
  auto it = s_->webhook_endpoints.find(endpoint_id);
  // Another account's endpoint gives the same error as an unknown id, so the answer does not
  // reveal that it exists.
  if (it == s_->webhook_endpoints.end() || it->second.account_id != account_id) {
    return base::Fail(webhooks::kWebhookNotFound);
  }
  // Erasing the entry destroys its key, and the removal of the deliveries below still compares
  // against it.
  const std::string id = it->first;
  s_->webhook_endpoints.erase(it);
  // Deliveries go whatever their status. If one of them is being sent at this moment, its
  // CompleteWebhookDelivery finds no entry and returns kWebhookNotFound.
  std::erase_if(s_->webhook_deliveries,
                [&](const auto& entry) { return entry.second.endpoint_id == id; });
  return {};
}

// Queues one pending delivery for each enabled endpoint of the account whose filters match the
// event type. No match is a success, and so is an unknown account, which simply has no endpoints.
base::Result<void> MemStore::EnqueueWebhook(std::string_view account_id, std::string_view event_id,
                                            std::string_view event_type, std::string_view payload) {
  std::unique_lock lock(s_->mu);
  for (const auto& [id, e] : s_->webhook_endpoints) {
    if (e.account_id != account_id || e.disabled || !webhooks::EventMatches(e.events, event_type)) {
      continue;
    }
    // An event is queued at most once per endpoint, whatever became of the first delivery.
    std::string key = JoinKey(id, event_id);
    if (s_->webhook_deliveries.contains(key)) continue;
    auto delivery_id = RandID();
    // Deliveries queued earlier in the loop stay. Repeating the call with the same event id skips
    // those and adds the rest.
    if (!delivery_id) return base::Fail(delivery_id.error());
    const base::Time now = s_->Now();
    s_->webhook_deliveries.emplace(std::move(key),
                                   webhooks::Delivery{.id = std::move(*delivery_id),
                                                      .endpoint_id = id,
                                                      .account_id = std::string(account_id),
                                                      .event_id = std::string(event_id),
                                                      .event_type = std::string(event_type),
                                                      .payload = std::string(payload),
                                                      .status = std::string(webhooks::kPending),
                                                      .next_attempt = now,
                                                      .created_at = now});
  }
  return {};
}

// Scans the whole queue for the pending delivery with the earliest next_attempt not after now, the
// smaller id winning a tie. With attempts due at 10:00 and 10:05 and now at 10:10, the 10:00 one
// is claimed. Marking it as processing under the exclusive lock keeps a second caller from
// claiming it too.
base::Result<webhooks::ClaimedDelivery> MemStore::ClaimWebhookDelivery(const base::Context&,
                                                                       base::Time now) {
  std::unique_lock lock(s_->mu);
  // Both point into the maps and hold only under the lock; the loop changes values but adds and
  // removes no entries.
  webhooks::Delivery* due = nullptr;
  const webhooks::Endpoint* endpoint = nullptr;
  for (auto& [key, d] : s_->webhook_deliveries) {
    if (d.status != webhooks::kPending || d.next_attempt.After(now)) continue;
    auto ep = s_->webhook_endpoints.find(d.endpoint_id);
    if (ep == s_->webhook_endpoints.end() || ep->second.disabled) {
      // Nothing will ever send it (a disabled endpoint stays disabled). Failing it and going on
      // keeps a dead endpoint from ending the dispatcher's burst while other deliveries are due.
      d.status = std::string(webhooks::kFailed);
      continue;
    }
    if (due == nullptr || d.next_attempt < due->next_attempt ||
        (d.next_attempt == due->next_attempt && d.id < due->id)) {
      due = &d;
      endpoint = &ep->second;
    }
  }
  if (due == nullptr) return base::Fail(webhooks::kNoDeliveryDue);
  due->status = std::string(webhooks::kProcessing);
  // The attempt counts from the claim, before its outcome is known.
  ++due->attempts;
  // Copies leave the store, so the caller can send without the lock. The endpoint's copy includes
  // its secret.
  return webhooks::ClaimedDelivery{.delivery = *due, .endpoint = *endpoint};
}

// Finds the entry by the same key that EnqueueWebhook built, then compares the delivery id as
// well, so an outcome is recorded only on the delivery it belongs to.
base::Result<void> MemStore::CompleteWebhookDelivery(const webhooks::Delivery& delivery, int status,
                                                     std::string_view error_text, base::Time now) {
  const std::string key = JoinKey(delivery.endpoint_id, delivery.event_id);
  std::unique_lock lock(s_->mu);
  auto it = s_->webhook_deliveries.find(key);
  if (it == s_->webhook_deliveries.end() || it->second.id != delivery.id) {
    return base::Fail(webhooks::kWebhookNotFound);
  }
  webhooks::Delivery& stored = it->second;
  stored.response_code = status;
  // The attempt is applied to the delivery first, because UpdateEndpoint works from the delivery
  // as it stands afterwards.
  webhooks::ApplyAttempt(stored, now, error_text);
  if (auto ep = s_->webhook_endpoints.find(stored.endpoint_id); ep != s_->webhook_endpoints.end()) {
    webhooks::UpdateEndpoint(ep->second, stored);
  }
  return {};
}

base::Result<std::vector<webhooks::Delivery>> MemStore::WebhookDeliveries(
    std::string_view account_id, int limit, int offset) {
  std::vector<webhooks::Delivery> page;
  if (limit <= 0) return page;
  // A negative offset counts as zero, which also keeps the cast from producing a huge number.
  const std::size_t from = static_cast<std::size_t>(std::max(offset, 0));
  std::shared_lock lock(s_->mu);
  // Only the page is copied: the queue keeps every delivery ever made.
  std::vector<const webhooks::Delivery*> all;
  for (const auto& [key, d] : s_->webhook_deliveries) {
    if (d.account_id == account_id) all.push_back(&d);
  }
  // This must come before the page size is computed: with from beyond the end, to - from would
  // wrap around. With 7 deliveries, offset 5 and limit 3, from is 5 and to is min(7, 8) = 7, which
  // leaves two entries.
  if (from >= all.size()) return page;
  const std::size_t to = std::min(all.size(), from + static_cast<std::size_t>(limit));
  const auto newest_first = [](const webhooks::Delivery* a, const webhooks::Delivery* b) {
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
  };
  // Only the first to entries need their final order; what lies beyond the page stays unsorted.
  // The pointers remain valid because the shared lock is held until the return.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(to), all.end(),
                    newest_first);
  page.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    page.push_back(*all[i]);
    page.back().payload.clear();
  }
  return page;
}

}  // namespace zolmer::account
