#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"

namespace zolmer::control {

// Stash keeps one value per browser session until it is taken, so that a value is shown exactly
// once. Entries older than the session's longest lifetime are dropped, and the number of entries
// is capped: at the cap the expired entries go first, then the oldest one. Safe for concurrent
// use; the lock is held only for the single read, write or read-and-delete.
template <typename T>
class Stash {
 public:
  struct Options {
    base::Clock clock;                                     // empty: the system clock
    base::Duration max_age = std::chrono::hours(24 * 30);  // a session's absolute lifetime
    std::size_t max_entries = 100000;
  };

  Stash() : Stash(Options{}) {}
  explicit Stash(Options options) : options_(std::move(options)) {}

  // Stores value under key, replacing an earlier one. An empty key stores nothing.
  void Set(std::string_view key, T value) {
    if (key.empty()) return;
    base::Time now = base::NowFrom(options_.clock);
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it != entries_.end()) {
      order_.erase(it->second.order);
      entries_.erase(it);
    }
    DropExpiredLocked(now);
    while (!order_.empty() && entries_.size() >= options_.max_entries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(key);
    entries_.emplace(std::string(key), Entry{std::move(value), now, std::prev(order_.end())});
  }

  // Takes the value of key out, if there is one that has not expired.
  std::optional<T> Take(std::string_view key) {
    if (key.empty()) return std::nullopt;
    base::Time now = base::NowFrom(options_.clock);
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    bool expired = Expired(it->second, now);
    std::optional<T> out;
    if (!expired) out = std::move(it->second.value);
    order_.erase(it->second.order);
    entries_.erase(it);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    T value;
    base::Time set_at;
    std::list<std::string>::iterator order;  // its place in order_, oldest first
  };

  bool Expired(const Entry& e, base::Time now) const {
    return now.Sub(e.set_at) >= options_.max_age;
  }
  // The oldest entries are at the front, so expired ones are dropped from there.
  void DropExpiredLocked(base::Time now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (!Expired(it->second, now)) break;
      entries_.erase(it);
      order_.pop_front();
    }
  }

  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
};

}  // namespace zolmer::control
