#include "account/privacy_worker.h"

#include <chrono>

#include "account/errors.h"
#include "base/time.h"
#include "base/wait.h"

namespace zolmer::account {

void RunPrivacyWorker(const base::Context& ctx, PrivacyRepository& repo, base::Duration interval,
                      PrivacyErrorCallback on_error,
                      std::vector<PrivacyOutcomeObserver> observers) {
  using Steady = std::chrono::steady_clock;
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(1);
  const auto period = std::chrono::duration_cast<Steady::duration>(interval);
  auto pass = [&] {
    auto r = repo.ProcessNextPrivacyJob(ctx, base::Now());
    if (!r && r.error().Is(kNoPrivacyJob)) return;
    const std::string_view outcome = r ? kPrivacyOutcomeProcessed : kPrivacyOutcomeRetryOrFailed;
    for (const auto& observe : observers) {
      if (observe) observe(outcome);
    }
    if (!r && on_error) on_error(r.error());
  };

  // Ticks fall on start + k * period. A tick that came while a pass ran is taken at once; the
  // ones missed beyond it are dropped.
  auto next = Steady::now() + period;
  while (!ctx.Done()) {
    pass();
    const auto now = Steady::now();
    if (now < next) {
      if (!base::SleepFor(ctx, next - now)) return;
      next += period;
    } else {
      next += period * ((now - next) / period + 1);
    }
  }
}

}  // namespace zolmer::account
