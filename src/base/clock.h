#pragma once

#include <functional>
#include <mutex>

#include "base/duration.h"
#include "base/time.h"

namespace zolmer::base {

// A source of the current time. Components that read the time have an optional Clock field; an
// empty one means the system clock.
using Clock = std::function<Time()>;

// The time from clock, or from the system clock when clock is empty.
inline Time NowFrom(const Clock& clock) { return clock ? clock() : Now(); }

// FakeClock is a clock that moves only when told to, for tests. It is safe to read and move from
// several threads; Clock() refers to this object, which must outlive its uses.
class FakeClock {
 public:
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  base::Clock AsClock() const {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace zolmer::base
