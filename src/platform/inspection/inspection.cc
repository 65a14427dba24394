/*
 * Moves request events from many submitting threads through a bounded queue to one writer, which
 * stores them with retries. Submit adds to the queue and wakes Run, which loops over Next and
 * Store until the context ends. The mutex guards the queue alone: storing, waiting between
 * attempts and reporting outcomes happen without it, so a slow store does not hold up Submit.
 */
#include "platform/inspection/inspection.h"

#include <algorithm>

#include "base/wait.h"

namespace zolmer::platform::inspection {

Dispatcher::Dispatcher(std::shared_ptr<Repository> repo, Observe obs, std::size_t capacity)
    : repository(std::move(repo)), observe(std::move(obs)), capacity_(capacity) {}

std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Repository> repository,
                                          Dispatcher::Observe observe) {
  return std::make_unique<Dispatcher>(std::move(repository), std::move(observe), kQueueCapacity);
}

void Dispatcher::Report(std::string_view outcome) const {
  if (observe) observe(outcome);
}

bool Dispatcher::Submit(Event event) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(event));
      ready_.notify_one();
      return true;
    }
  }
  // Reported after the lock is released, so a slow observer does not block other threads.
  Report(kQueueFullDrop);
  return false;
}

std::optional<Event> Dispatcher::Next(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  const auto has_event = [this] { return !queue_.empty(); };
  if (auto deadline = ctx.Deadline()) {
    ready_.wait_until(lock, ctx.StopToken(), *deadline, has_event);
  } else {
    ready_.wait(lock, ctx.StopToken(), has_event);
  }
  // An ended context wins over queued events, so Run stops without draining the queue.
  if (ctx.Done() || queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void Dispatcher::Store(const base::Context& ctx, const Event& event) {
  base::Duration delay = retry_delay > base::Duration::zero()
                             ? retry_delay
                             : std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1));
  // With a 1 second delay, the five attempts are separated by waits of 1, 2, 4 and 8 seconds. A
  // null repository counts as a failed attempt.
  for (int attempt = 1;; ++attempt) {
    if (repository != nullptr && repository->StoreInspectorMetadata(ctx, event)) {
      Report(kStored);
      return;
    }
    if (attempt >= kMaxAttempts) {
      Report(kRetryExhaustedDrop);
      return;
    }
    Report(kRetry);
    if (!base::SleepFor(ctx, delay)) return;
    delay = std::min<base::Duration>(delay * 2, std::chrono::minutes(1));
  }
}

void Dispatcher::Run(const base::Context& ctx) {
  while (auto event = Next(ctx)) Store(ctx, *event);
}

}  // namespace zolmer::platform::inspection
