/*
 * Passes the relay's telemetry events on to the process's metrics runtime. Each call goes straight
 * through with its arguments unchanged, except byte counts, which are unsigned here and signed in
 * the runtime.
 */
#include "cloud/relay_telemetry.h"

#include <limits>

namespace zolmer::cloud {

void RelayTelemetry::AdmissionDecision(std::string_view outcome) { rt_.AdmissionDecision(outcome); }
void RelayTelemetry::AgentDelta(double change) { rt_.AgentDelta(change); }
void RelayTelemetry::AgentRegistration(std::string_view outcome, base::Duration took) {
  rt_.AgentRegistration(outcome, took);
}
void RelayTelemetry::InternalHop(std::string_view protocol, std::string_view outcome) {
  rt_.InternalHop(protocol, outcome);
}
void RelayTelemetry::PolicyDecision(std::string_view decision) { rt_.PolicyDecision(decision); }
void RelayTelemetry::RelayBytes(std::string_view direction, std::uint64_t bytes) {
  // The runtime counts signed amounts; a count beyond its range is added in pieces.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The largest 64-bit count is 2 * kMax + 1, so the loop runs at most twice and leaves 1 for the
  // call below. A count of exactly kMax skips the loop.
  while (bytes > kMax) {
    rt_.RelayBytes(direction, static_cast<std::int64_t>(kMax));
    bytes -= kMax;
  }
  rt_.RelayBytes(direction, static_cast<std::int64_t>(bytes));
}
void RelayTelemetry::RelayRequest(std::string_view status) { rt_.RelayRequest(status); }
void RelayTelemetry::TunnelDelta(double change) { rt_.TunnelDelta(change); }

}  // namespace zolmer::cloud
