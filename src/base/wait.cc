#include "base/wait.h"

#include <condition_variable>
#include <mutex>

namespace zolmer::base {

bool SleepFor(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  const auto now = std::chrono::steady_clock::now();
  auto until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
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
