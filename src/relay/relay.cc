#include "relay/relay.h"

#include <algorithm>

#include "base/env.h"
#include "base/strings.h"
#include "platform/ratelimit/limiter.h"
#include "relay/inspector.h"
#include "relay/policy.h"
#include "relay/sso.h"

namespace zolmer::relay {

Relay::Relay(Options options)
    : now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      udp_sweep_every_(options.udp_sweep_every),
      telemetry_(std::make_shared<Telemetry>()),
      authorizer_(std::make_shared<SharedToken>("")),
      max_inflight_(limits_.max_inflight),
      rate_windows_(std::make_unique<RateWindows>()),
      sign_on_(std::make_unique<EdgeSignOn>(std::move(options.sso))),
      inspector_(std::make_unique<Recorder>([this] { return Now(); },
                                            std::move(options.inspector_settings))),
      registry_(std::make_unique<Registry>(*this, options.base_domain)) {}

Relay::~Relay() = default;

void Relay::SetDistributedRateLimiter(std::shared_ptr<platform::ratelimit::Limiter> limiter,
                                      int replicas) {
  limiter_ = std::move(limiter);
  limiter_replicas_ = replicas < 1 ? 1 : replicas;
}

void Relay::SetInspectorMetadataSink(std::function<bool(RequestLog)> sink) {
  inspector_->SetSink(std::move(sink));
}

void Relay::SetAdmissionLimits(AdmissionLimits l) {
  std::lock_guard lock(limits_mu_);
  limits_ = l;
  max_inflight_ = l.max_inflight;
}

AdmissionLimits Relay::admission_limits() const {
  std::lock_guard lock(limits_mu_);
  return limits_;
}

std::optional<std::function<void()>> Relay::AcquireIngress() {
  if (inflight_.fetch_add(1) + 1 > max_inflight_.load()) {
    inflight_.fetch_sub(1);
    return std::nullopt;
  }
  return [this] { inflight_.fetch_sub(1); };
}

std::vector<std::string> ConfiguredRelayHints() {
  std::vector<std::string> out;
  const std::string raw = base::Getenv("ZOLMER_RELAY_HINTS");
  std::string cur;
  auto flush = [&] {
    const std::string piece(base::TrimSpace(cur));
    cur.clear();
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) {
      out.push_back(piece);
    }
  };
  for (char c : raw) {
    if (c == '\n' || c == ' ' || c == ',' || c == ';' || c == '\t') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace zolmer::relay
