#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zolmer::relay {

struct AdmissionLimits {
  std::int64_t max_agents = 10000;
  std::int64_t max_tunnels = 50000;
  std::int64_t max_inflight = 20000;
};

// The limits from ZOLMER_RELAY_MAX_AGENTS (1 to 1000000), ZOLMER_RELAY_MAX_TUNNELS (1 to 5000000)
// and ZOLMER_RELAY_MAX_INFLIGHT (1 to 5000000); a missing, unparsable or out-of-range value gives
// its default.
AdmissionLimits AdmissionFromEnvironment();

}  // namespace zolmer::relay
