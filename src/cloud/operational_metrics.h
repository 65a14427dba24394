#pragma once

#include <string_view>

#include "control/views.h"
#include "observability/runtime.h"

namespace zolmer::cloud {

// The control plane's billing and notification outcomes counted in a hosted process's metrics
// runtime.
class OperationalMetrics final : public control::OperationalMetrics {
 public:
  explicit OperationalMetrics(observability::Runtime& runtime) : rt_(runtime) {}

  void BillingEvent(std::string_view outcome) override { rt_.BillingEvent(outcome); }
  void NotificationDelivery(std::string_view operation, std::string_view outcome) override {
    rt_.NotificationDelivery(operation, outcome);
  }

 private:
  observability::Runtime& rt_;
};

}  // namespace zolmer::cloud
