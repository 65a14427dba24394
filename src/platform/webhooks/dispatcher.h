#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/outbound/client.h"
#include "platform/webhooks/webhooks.h"

namespace zolmer::platform::webhooks {

// Outcome names passed to Dispatcher::observe.
inline constexpr std::string_view kObserveDelivered = "delivered";
inline constexpr std::string_view kObserveRetry = "retry";
inline constexpr std::string_view kObserveStorageError = "storage_error";

inline constexpr std::size_t kMaxAnswerBytes = 32768;
inline constexpr std::size_t kMaxErrorBytes = 500;
inline constexpr int kBurst = 100;

// Dispatcher claims due deliveries, sends them and reports each outcome to the store. It keeps no
// state between calls; the store's atomic claim lets several processes share one queue. Its
// calls block (network, store): run it on a thread of its own.
struct Dispatcher {
  std::shared_ptr<Repository> repository;
  // The HTTP client; empty means the safe client (NewSafeClient(allow_private)). Redirects are
  // never followed either way.
  std::shared_ptr<outbound::Client> client;
  // Lets the safe client reach private and reserved addresses (local development and tests).
  bool allow_private = false;
  base::Clock now;  // empty means the system clock
  // Called with "delivered", "retry" or "storage_error" after each attempt.
  std::function<void(std::string_view outcome)> observe;

  // Claims and sends one delivery. Only claim and storage errors are returned (kNoDeliveryDue
  // when nothing is due); a failed attempt is recorded on the delivery instead.
  base::Result<void> DeliverOnce(const base::Context& ctx) const;

  // Up to kBurst deliveries, stopping at the first error (kNoDeliveryDue included) or when ctx
  // ends. Returns how many claims were made.
  int Burst(const base::Context& ctx) const;

  // A burst every second, the first one second after the start, until ctx ends.
  void Run(const base::Context& ctx) const;
};

// The client deliveries use by default: names resolved by the client itself, every address
// checked (unless allow_private), a 10-second limit per request, 5 seconds to connect, no proxy,
// no redirects, at most 32768 bytes of an answer read.
std::shared_ptr<outbound::Client> NewSafeClient(bool allow_private);

}  // namespace zolmer::platform::webhooks
