#pragma once
// The probes of the separated hosted modes: liveness, start-up and readiness, answered ahead of
// everything else on any host and for any method.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/store.h"
#include "base/duration.h"
#include "http/handler.h"

namespace zolmer::cloud {

// One readiness check of a mode: true when it may take traffic.
using Readiness = std::function<net::Task<bool>()>;

// How long the readiness probe waits for the store's ping.
inline constexpr base::Duration kReadinessPingLimit = std::chrono::seconds(2);

// The store's health check, or null when the store has none.
std::shared_ptr<account::HealthStore> HealthStoreOf(const std::shared_ptr<account::Store>& store);

struct ProbeOptions {
  base::Duration ping_limit = kReadinessPingLimit;
  // Pings of earlier probes still running when a new probe asks; beyond it the store counts as
  // unavailable without being asked again, so a hanging database cannot pile up blocked threads.
  int max_pending_pings = 4;
};

// Answers exactly "/livez" and "/startupz" (200 "ok") and "/readyz": 503 "<component> is
// draining" when a readiness check says no, "store health unavailable" without a health check,
// "<component> dependencies unavailable" when the ping fails or takes longer than the limit,
// else 200 "ready". Every other request goes to next.
http::Handler OperationalHealth(std::vector<Readiness> readiness, std::string component,
                                std::shared_ptr<account::HealthStore> store, http::Handler next,
                                ProbeOptions options = {});

}  // namespace zolmer::cloud
