/*
 * Keeps token counts lazily: Allow refills a bucket from the time passed since it was last seen,
 * then takes a token or works out the wait. The map and the recency list must hold the same keys,
 * so insertions and removals touch both under mu_. Sweeping and eviction run inside Allow, on the
 * caller's thread.
 */
#include "control/ratelimit.h"

#include <algorithm>

namespace zolmer::control {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr base::Duration kSweepEvery = minutes(5);

}  // namespace

RateLimiter::RateLimiter(Options options) : options_(std::move(options)) {}

bool RateLimiter::Idle(const Bucket& b, base::Time now) {
  // With the same limit and window, a bucket left alone is full again after one window, so
  // forgetting it later changes no decision.
  return now - b.last > std::max<base::Duration>(2 * b.window, hours(1));
}

RateLimiter::Decision RateLimiter::Allow(std::string_view key, int limit, base::Duration window) {
  if (limit <= 0 || window <= base::Duration::zero()) return {};
  const base::Time now = base::NowFrom(options_.clock);
  const double rate = static_cast<double>(limit) / static_cast<double>(window.count());  // per ns

  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= options_.max_buckets) MakeRoomLocked(now);
    lru_.emplace_front(key);
    it = buckets_
             .emplace(std::string(key),
                      Bucket{static_cast<double>(limit), now, window, lru_.begin()})
             .first;
  } else {
    Bucket& b = it->second;
    // A clock that steps back counts as no time passed, so it cannot take tokens away.
    const double elapsed = static_cast<double>(std::max<base::Duration>(now - b.last, {}).count());
    b.tokens = std::min<double>(limit, b.tokens + elapsed * rate);
    lru_.splice(lru_.begin(), lru_, b.lru);
  }
  Bucket& b = it->second;
  b.last = now;
  b.window = window;
  Decision d;
  if (b.tokens < 1) {
    d.allowed = false;
    // At 5 per hour an empty bucket waits 1 / rate = 720 s; the extra millisecond covers the
    // fraction the cast cuts off.
    d.wait = base::Duration(static_cast<std::int64_t>((1 - b.tokens) / rate)) + milliseconds(1);
  } else {
    b.tokens -= 1;
  }
  SweepLocked(now);
  return d;
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void RateLimiter::SweepLocked(base::Time now) {
  if (!last_sweep_.IsZero() && now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (Idle(it->second, now)) {
      lru_.erase(it->second.lru);
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

void RateLimiter::MakeRoomLocked(base::Time now) {
  // The least recently seen buckets are at the back: drop those that are idle, then, when that
  // freed nothing, the oldest one.
  while (!lru_.empty() && buckets_.size() >= options_.max_buckets) {
    auto it = buckets_.find(lru_.back());
    if (!Idle(it->second, now)) break;
    buckets_.erase(it);
    lru_.pop_back();
  }
  while (!lru_.empty() && buckets_.size() >= options_.max_buckets) {
    // The key is read from the list node, so the map entry must go before the node does.
    buckets_.erase(lru_.back());
    lru_.pop_back();
  }
}

}  // namespace zolmer::control
