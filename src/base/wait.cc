#include "base/wait.h"

#include <condition_variable>
#include <mutex>

namespace zolmer::base {

bool SleepFor(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  // A duration past the end of the clock (a huge interval from the environment) waits for the
  // context alone: the sum would overflow into the past and end the wait at once.
  const auto step = std::chrono::duration_cast<Steady::duration>(d);
  auto until = step >= Steady::time_point::max() - now ? Steady::time_point::max() : now + step;
  const auto deadline = ctx.Deadline();
  const bool deadline_first = deadline && *deadline < until;
  if (deadline_first) until = *deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv but the stop token; the predicate only ends the wait on cancellation.
  cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
  if (ctx.StopToken().stop_requested() || deadline_first) return false;
  return !ctx.Done();
}

}  // namespace zolmer::base
