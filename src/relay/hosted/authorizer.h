#pragma once

#include <memory>

#include "account/store.h"
#include "product/tunnels/tunnels.h"
#include "relay/hooks.h"

namespace zolmer::relay::hosted {

// The publisher repository over the account store: keys are workspace API keys and public names
// are the store's name claims. Store failures other than a refusal are reported as
// tunnels::kStoreUnavailable.
class AccountTunnelRepository final : public product::tunnels::Repository {
 public:
  explicit AccountTunnelRepository(std::shared_ptr<account::TunnelAccountStore> store)
      : store_(std::move(store)) {}
  base::Result<Authenticated> AuthenticatePublisher(std::string_view key,
                                                    std::string_view client_ip) override;
  base::Result<void> ClaimPublicName(std::string_view account_id,
                                     std::string_view public_name) override;
  base::Result<void> ReleasePublicName(std::string_view account_id,
                                       std::string_view public_name) override;

 private:
  std::shared_ptr<account::TunnelAccountStore> store_;
};

// How long an agent refused for a store outage waits before it tries again.
inline constexpr std::int64_t kStoreRetryAfterMs = 5000;

// The hosted relay's authorizer: workspace API keys under the plan's tunnel quota, names
// "<route>-<slug>" (plans with custom names) or "t<8 hex>-<slug>". Store outages give retryable
// refusals; the store is called on the blocking pool.
std::shared_ptr<Authorizer> NewAccountAuthorizer(
    std::shared_ptr<account::TunnelAccountStore> store);

// The refusal an agent sees for an Authorize outcome (empty text when it was accepted), and
// whether it is only for now.
struct Refused {
  std::string text;
  bool retryable = false;
};
Refused RefusalFor(const product::tunnels::Service::Outcome& outcome);

}  // namespace zolmer::relay::hosted
