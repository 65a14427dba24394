/*
 * Claims due webhook deliveries from the repository, sends each as a signed POST and records how
 * it went. DeliverOnce takes one delivery from claim to completion, Burst repeats it until a call
 * fails, the context ends or kBurst is reached, and Run starts a burst about once a second until
 * its context ends.
 */
#include "platform/webhooks/dispatcher.h"

#include "base/utf8.h"
#include "base/wait.h"

namespace zolmer::platform::webhooks {

std::shared_ptr<outbound::Client> NewSafeClient(bool allow_private) {
  outbound::ClientOptions options;
  if (!allow_private) options.refuse = outbound::UnsafeIP;
  options.refused_text = "webhook destination resolved to a private or reserved address";
  options.unresolved_text = "webhook destination did not resolve";
  options.timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(5);
  options.keepalive = std::chrono::seconds(30);
  options.max_body = kMaxAnswerBytes;
  return outbound::NewClient(std::move(options));
}

base::Result<void> Dispatcher::DeliverOnce(const base::Context& ctx) const {
  if (repository == nullptr) return base::Fail(kNoDeliveryDue);
  // One clock reading serves the claim, the signed timestamp and the completion, even if the
  // request takes seconds.
  const base::Time at = base::NowFrom(now);
  auto claimed = repository->ClaimWebhookDelivery(ctx, at);
  if (!claimed) return base::Fail(claimed.error());
  const Delivery& d = claimed->delivery;
  const Endpoint& e = claimed->endpoint;

  const std::string timestamp = std::to_string(at.Unix());
  outbound::Request request{
      .method = "POST",
      .url = e.url,
      .headers = {{"Content-Type", "application/json"},
                  {"User-Agent", "Zolmer-Webhooks/1"},
                  {"X-Zolmer-Event", d.event_type},
                  {"X-Zolmer-Delivery", d.id},
                  {"X-Zolmer-Timestamp", timestamp},
                  {"X-Zolmer-Signature", "v1=" + Sign(e.secret, timestamp, d.payload)}},
      .body = d.payload,
  };
  const auto http = client != nullptr ? client : NewSafeClient(allow_private);
  // Stays 0 when no HTTP answer arrived, which tells a transport failure from a refused status.
  int status = 0;
  std::string error_text;
  auto answer = http->Do(ctx, request);
  if (!answer) {
    error_text = answer.error().message();
  } else {
    // Once the status is in, it alone decides; the body is only drained.
    status = answer->status;
    if (status < 200 || status > 299)
      error_text = "endpoint returned HTTP " + std::to_string(status);
  }
  // Cut at a character boundary: stores keep text, and a broken character would be refused.
  error_text = std::string(base::CutUTF8(error_text, kMaxErrorBytes));

  auto done = repository->CompleteWebhookDelivery(d, status, error_text, at);
  if (observe) {
    observe(!done ? kObserveStorageError : !error_text.empty() ? kObserveRetry : kObserveDelivered);
  }
  // A failed request whose outcome was stored still returns success, so Burst goes on to the next
  // delivery.
  return done;
}

int Dispatcher::Burst(const base::Context& ctx) const {
  int claims = 0;
  for (int i = 0; i < kBurst && !ctx.Done(); ++i) {
    ++claims;
    if (!DeliverOnce(ctx)) break;
  }
  // Counts attempts, including the one that ended the loop: two deliveries due and then none gives
  // 3.
  return claims;
}

void Dispatcher::Run(const base::Context& ctx) const {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
    if (!base::SleepFor(ctx, std::chrono::duration_cast<base::Duration>(wait))) return;
    Burst(ctx);
    // Like a ticker: a tick missed during a long burst fires at once, later ones are dropped.
    next += std::chrono::seconds(1);
    // After a burst of 3.5 seconds next is 2.5 seconds behind; moving it to now gives one
    // immediate burst instead of several.
    if (next < Clock::now()) next = Clock::now();
  }
}

}  // namespace zolmer::platform::webhooks
