/*
 * Decides whether a new connection may proceed. Admit turns the peer address into a source key,
 * charges that key's 60 s window and only then claims a place; Release gives the place back. A
 * mutex guards the window table, while the count of open connections is a separate atomic.
 */
#include "mailedge/gate.h"

#include "base/hostport.h"
#include "base/netip.h"

namespace zolmer::mailedge {

std::string RemoteIP(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return std::string(address);
  return std::string(hp->host);
}

std::string SourceKey(std::string_view ip) {
  auto addr = base::IPAddr::Parse(ip);
  if (!addr) return std::string(ip);
  base::IPAddr a = addr->WithoutZone().Unmap();
  if (a.is4()) return a.String();
  // 2001:db8:1:2::5 and 2001:db8:1:2::9 both become "2001:db8:1:2::/64".
  return a.Masked(64).String() + "/64";
}

bool IPRateLimiter::Allow(const std::string& key, Clock::time_point now) {
  using std::chrono::seconds;
  std::lock_guard lock(mu_);
  if (!last_gc_ || now - *last_gc_ >= seconds(60)) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= seconds(120); });
    last_gc_ = now;
  }
  auto it = windows_.find(key);
  if (it == windows_.end() || now - it->second.start >= seconds(60)) {
    // An expired window is reused in place, so a known key can start afresh even when the table is
    // full.
    if (it == windows_.end()) {
      if (windows_.size() >= kMaxEntries) return false;
      windows_.emplace(key, Window{now, 1});
    } else {
      it->second = Window{now, 1};
    }
    return true;
  }
  if (it->second.count >= limit_) return false;
  ++it->second.count;
  return true;
}

std::size_t IPRateLimiter::size() {
  std::lock_guard lock(mu_);
  return windows_.size();
}

std::string ConnectionGate::Admit(std::string_view remote_address,
                                  IPRateLimiter::Clock::time_point now) {
  if (!limiter_.Allow(SourceKey(RemoteIP(remote_address)), now)) {
    return std::string(kRateLimited);
  }
  int open = open_.load();
  // A failed exchange reloads open, so the limit is tested again before each retry.
  do {
    if (open >= max_) return std::string(kBusy);
  } while (!open_.compare_exchange_weak(open, open + 1));
  return "";
}

void ConnectionGate::Release() { open_.fetch_sub(1); }

}  // namespace zolmer::mailedge
