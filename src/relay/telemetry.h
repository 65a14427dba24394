#pragma once

#include <cstdint>
#include <string_view>

#include "base/duration.h"

namespace zolmer::relay {

// Telemetry receives every counter the relay reports. The default does nothing; the hosted modes
// install their metrics runtime.
class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void AdmissionDecision(std::string_view /*outcome*/) {}
  virtual void AgentDelta(double /*change*/) {}
  virtual void AgentRegistration(std::string_view /*outcome*/, base::Duration /*took*/) {}
  virtual void InternalHop(std::string_view /*protocol*/, std::string_view /*outcome*/) {}
  virtual void PolicyDecision(std::string_view /*decision*/) {}
  virtual void RelayBytes(std::string_view /*direction*/, std::uint64_t /*bytes*/) {}
  virtual void RelayRequest(std::string_view /*status*/) {}
  virtual void TunnelDelta(double /*change*/) {}
};

}  // namespace zolmer::relay
