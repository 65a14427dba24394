/*
 * An in-memory webhook store kept in three maps: workspace ids, endpoints by id, and deliveries by
 * endpoint and event. One mutex guards all three, and each method that touches them holds it until
 * it returns, so no caller sees a half-made change. EnqueueWebhook queues a delivery,
 * ClaimWebhookDelivery hands it out, and CompleteWebhookDelivery settles it or puts it back in the
 * queue through ApplyAttempt and UpdateEndpoint. Results are copies, so nothing handed out points
 * into the maps.
 */
#include "platform/webhooks/testing/memory_repository.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"

namespace zolmer::platform::webhooks::testing {

const base::Error MemoryRepository::kNoWorkspace = base::Error::New("test: workspace not found");

namespace {
std::string NewID() { return base::HexEncode(*base::RandomBytes(16)); }
}  // namespace

// The NUL byte keeps apart pairs that would otherwise join to the same text, such as "ab" with "c"
// and "a" with "bc". Endpoint ids come from NewID as hexadecimal, so the first NUL in a key always
// ends the endpoint id, whatever the event id holds.
std::string MemoryRepository::Key(std::string_view endpoint_id, std::string_view event_id) {
  std::string key(endpoint_id);
  key += '\0';
  key += event_id;
  return key;
}

std::string MemoryRepository::NewWorkspace() {
  std::lock_guard lock(mu_);
  std::string id = NewID();
  workspaces_.insert(id);
  return id;
}

std::optional<Delivery> MemoryRepository::Stored(std::string_view endpoint_id,
                                                 std::string_view event_id) const {
  std::lock_guard lock(mu_);
  auto it = deliveries_.find(Key(endpoint_id, event_id));
  if (it == deliveries_.end()) return std::nullopt;
  return it->second;
}

std::optional<Endpoint> MemoryRepository::StoredEndpoint(std::string_view endpoint_id) const {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(std::string(endpoint_id));
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

base::Result<ClaimedDelivery> MemoryRepository::ClaimWebhookDelivery(const base::Context&,
                                                                     base::Time now) {
  std::lock_guard lock(mu_);
  // Each pass either returns or turns one pending delivery into a failed one, so the loop ends.
  for (;;) {
    Delivery* due = nullptr;
    for (auto& [key, d] : deliveries_) {
      // A delivery whose next attempt equals now is already due. The strict comparison below lets
      // the first key in map order win a tie.
      if (d.status != kPending || d.next_attempt.After(now)) continue;
      if (due == nullptr || d.next_attempt < due->next_attempt) due = &d;
    }
    if (due == nullptr) return base::Fail(kNoDeliveryDue);
    auto ep = endpoints_.find(due->endpoint_id);
    if (ep == endpoints_.end() || ep->second.disabled) {
      // No request was made, so neither the attempt count nor the endpoint's failure count changes
      // here.
      due->status = std::string(kFailed);
      continue;
    }
    due->status = std::string(kProcessing);
    // The count goes up before the copy is taken, so the dispatcher's copy and the stored record
    // agree. A first claim yields 1, which ApplyAttempt later turns into a two-second wait.
    ++due->attempts;
    return ClaimedDelivery{*due, ep->second};
  }
}

base::Result<void> MemoryRepository::CompleteWebhookDelivery(const Delivery& delivery, int status,
                                                             std::string_view error_text,
                                                             base::Time now) {
  std::lock_guard lock(mu_);
  auto it = deliveries_.find(Key(delivery.endpoint_id, delivery.event_id));
  // The id must match as well as the key; a record with the right endpoint and event but another
  // id changes nothing.
  if (it == deliveries_.end() || it->second.id != delivery.id) return base::Fail(kWebhookNotFound);
  it->second.response_code = status;
  // This must come before UpdateEndpoint, which reads the status set here: an eighth failed
  // attempt becomes kFailed first and only then adds to the endpoint's failure count.
  ApplyAttempt(it->second, now, error_text);
  if (auto ep = endpoints_.find(it->second.endpoint_id); ep != endpoints_.end()) {
    UpdateEndpoint(ep->second, it->second);
  }
  return {};
}

base::Result<CreatedEndpoint> MemoryRepository::CreateWebhookEndpoint(
    std::string_view account_id, std::string_view url, const std::vector<std::string>& events) {
  // Filters are checked before the lock and the workspace lookup, so a bad filter list is reported
  // even for an unknown workspace.
  auto filters = NormalizeEvents(events);
  if (!filters) return base::Fail(filters.error());
  std::lock_guard lock(mu_);
  if (!workspaces_.contains(std::string(account_id))) return base::Fail(kNoWorkspace);
  auto secret = NewEndpointSecret();
  if (!secret) return base::Fail(secret.error());
  Endpoint e{.id = NewID(),
             .account_id = std::string(account_id),
             .url = std::string(url),
             .secret = *secret,
             .events = *filters,
             .created_at = clock_()};
  // The stored copy must be taken before the secret is cleared; otherwise later claims would carry
  // an empty signing key.
  endpoints_[e.id] = e;
  e.secret.clear();
  return CreatedEndpoint{e, *secret};
}

base::Result<void> MemoryRepository::DeleteWebhookEndpoint(std::string_view account_id,
                                                           std::string_view endpoint_id) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(std::string(endpoint_id));
  // An endpoint of another workspace gets the same answer as a missing one, so the caller can't
  // learn that the id exists.
  if (it == endpoints_.end() || it->second.account_id != account_id) {
    return base::Fail(kWebhookNotFound);
  }
  endpoints_.erase(it);
  // Deliveries being processed go too, so completing one afterwards returns kWebhookNotFound.
  std::erase_if(deliveries_, [&](const auto& kv) { return kv.second.endpoint_id == endpoint_id; });
  return {};
}

base::Result<void> MemoryRepository::EnqueueWebhook(std::string_view account_id,
                                                    std::string_view event_id,
                                                    std::string_view event_type,
                                                    std::string_view payload) {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : endpoints_) {
    if (e.account_id != account_id || e.disabled || !EventMatches(e.events, event_type)) continue;
    const std::string key = Key(id, event_id);
    // An existing delivery blocks a repeat whatever its status, even delivered or failed, and
    // keeps its first payload.
    if (deliveries_.contains(key)) continue;
    // One clock reading serves both times, so a new delivery is due from the moment it was
    // created.
    const base::Time at = clock_();
    deliveries_[key] = Delivery{.id = NewID(),
                                .endpoint_id = id,
                                .account_id = std::string(account_id),
                                .event_id = std::string(event_id),
                                .event_type = std::string(event_type),
                                .payload = std::string(payload),
                                .status = std::string(kPending),
                                .next_attempt = at,
                                .created_at = at};
  }
  return {};
}

base::Result<std::vector<Delivery>> MemoryRepository::WebhookDeliveries(std::string_view account_id,
                                                                        int limit, int offset) {
  std::lock_guard lock(mu_);
  std::vector<Delivery> all;
  for (const auto& [key, d] : deliveries_) {
    if (d.account_id != account_id) continue;
    all.push_back(d);
    all.back().payload.clear();
  }
  // The map's key order breaks ties between equal creation times, which keeps pages consistent
  // while the data is unchanged.
  std::stable_sort(all.begin(), all.end(), [](const Delivery& a, const Delivery& b) {
    return a.created_at > b.created_at;
  });
  std::vector<Delivery> out;
  for (int i = std::max(0, offset); i < static_cast<int>(all.size()) && i < offset + limit; ++i) {
    out.push_back(all[static_cast<std::size_t>(i)]);
  }
  return out;
}

base::Result<std::vector<Endpoint>> MemoryRepository::WebhookEndpoints(
    std::string_view account_id) {
  std::lock_guard lock(mu_);
  std::vector<Endpoint> out;
  for (const auto& [id, e] : endpoints_) {
    if (e.account_id != account_id) continue;
    out.push_back(e);
    out.back().secret.clear();
  }
  std::stable_sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

}  // namespace zolmer::platform::webhooks::testing
