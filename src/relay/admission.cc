#include "relay/admission.h"

#include "base/env.h"
#include "base/strconv.h"

namespace zolmer::relay {
namespace {

std::int64_t Setting(const char* name, std::int64_t def, std::int64_t max) {
  auto v = base::ParseInt(base::Getenv(name), 10, 64);
  if (!v || *v < 1 || *v > max) return def;
  return *v;
}

}  // namespace

AdmissionLimits AdmissionFromEnvironment() {
  AdmissionLimits l;
  l.max_agents = Setting("ZOLMER_RELAY_MAX_AGENTS", l.max_agents, 1000000);
  l.max_tunnels = Setting("ZOLMER_RELAY_MAX_TUNNELS", l.max_tunnels, 5000000);
  l.max_inflight = Setting("ZOLMER_RELAY_MAX_INFLIGHT", l.max_inflight, 5000000);
  return l;
}

}  // namespace zolmer::relay
