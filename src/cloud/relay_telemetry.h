/*
 * Adapts the relay's telemetry interface to the metrics runtime of a hosted process, so that the
 * relay can report without knowing that runtime. The adapter keeps no counts of its own.
 */
#pragma once

#include <memory>

#include "observability/runtime.h"
#include "relay/telemetry.h"

namespace zolmer::cloud {

// The relay's counters reported into a hosted process's metrics runtime.
class RelayTelemetry : public relay::Telemetry {
 public:
  explicit RelayTelemetry(observability::Runtime& runtime) : rt_(runtime) {}

  void AdmissionDecision(std::string_view outcome) override;
  void AgentDelta(double change) override;
  void AgentRegistration(std::string_view outcome, base::Duration took) override;
  void InternalHop(std::string_view protocol, std::string_view outcome) override;
  void PolicyDecision(std::string_view decision) override;
  void RelayBytes(std::string_view direction, std::uint64_t bytes) override;
  void RelayRequest(std::string_view status) override;
  void TunnelDelta(double change) override;

 private:
  // Not owned: the runtime has to outlive each relay that holds this adapter.
  observability::Runtime& rt_;
};

}  // namespace zolmer::cloud
