#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::platform::webhooks::testing {

// MemoryRepository is a small Repository written straight from the contract, for tests of the
// dispatcher and of the contract suite itself.
class MemoryRepository : public Repository {
 public:
  explicit MemoryRepository(base::Clock clock) : clock_(std::move(clock)) {}

  static const base::Error kNoWorkspace;  // "test: workspace not found"

  // Makes a workspace and returns its id.
  std::string NewWorkspace();
  // The stored delivery of an endpoint and event, if any.
  std::optional<Delivery> Stored(std::string_view endpoint_id, std::string_view event_id) const;
  std::optional<Endpoint> StoredEndpoint(std::string_view endpoint_id) const;

  base::Result<ClaimedDelivery> ClaimWebhookDelivery(const base::Context& ctx,
                                                     base::Time now) override;
  base::Result<void> CompleteWebhookDelivery(const Delivery& delivery, int status,
                                             std::string_view error_text, base::Time now) override;
  base::Result<CreatedEndpoint> CreateWebhookEndpoint(
      std::string_view account_id, std::string_view url,
      const std::vector<std::string>& events) override;
  base::Result<void> DeleteWebhookEndpoint(std::string_view account_id,
                                           std::string_view endpoint_id) override;
  base::Result<void> EnqueueWebhook(std::string_view account_id, std::string_view event_id,
                                    std::string_view event_type, std::string_view payload) override;
  base::Result<std::vector<Delivery>> WebhookDeliveries(std::string_view account_id, int limit,
                                                        int offset) override;
  base::Result<std::vector<Endpoint>> WebhookEndpoints(std::string_view account_id) override;

 private:
  static std::string Key(std::string_view endpoint_id, std::string_view event_id);

  base::Clock clock_;
  mutable std::mutex mu_;
  std::set<std::string> workspaces_;
  std::map<std::string, Endpoint> endpoints_;
  std::map<std::string, Delivery> deliveries_;
};

}  // namespace zolmer::platform::webhooks::testing
