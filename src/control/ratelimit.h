#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"

namespace zolmer::control {

// RateLimiter is an in-memory token-bucket limiter keyed by text. A bucket starts full with
// `limit` tokens and refills `limit` tokens per window; each allowed call takes one. Idle buckets
// are swept at most every 5 minutes (idle longer than twice their window or 1 hour, whichever is
// longer). The number of buckets is capped: at the cap a new key first forces a sweep of the
// longest idle buckets, then drops the least recently seen one, so keys chosen by clients cannot
// grow the map without bound. Safe for concurrent use.
class RateLimiter {
 public:
  struct Options {
    base::Clock clock;  // empty: the system clock
    std::size_t max_buckets = 100000;
  };
  struct Decision {
    bool allowed = true;
    base::Duration wait{};  // until the next token, when refused
  };

  RateLimiter() : RateLimiter(Options{}) {}
  explicit RateLimiter(Options options);

  // Takes a token from the bucket of key. A limit or window of zero or less always allows.
  Decision Allow(std::string_view key, int limit, base::Duration window);
  std::size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    base::Time last;
    base::Duration window{};
    std::list<std::string>::iterator lru;  // its place in lru_, most recent first
  };

  static bool Idle(const Bucket& b, base::Time now);
  void SweepLocked(base::Time now);
  void MakeRoomLocked(base::Time now);

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> lru_;
  base::Time last_sweep_;
};

}  // namespace zolmer::control
