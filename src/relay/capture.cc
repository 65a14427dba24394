/*
 * Keeps small write requests per name as finished HTTP/1.1 text and later writes them to an agent.
 * Add serialises a request and stores it, Drain moves a name's list out, and ReplayCaptured sends
 * such a list over a tunnel's session. The lists, the per-name byte counts and the total must
 * change together under one mutex. Age is measured with the injected clock.
 */
#include "relay/capture.h"

#include "base/log.h"
#include "base/quote.h"
#include "http/wire.h"
#include "mux/session.h"
#include "net/timeout.h"

namespace zolmer::relay {
namespace {

constexpr auto kMaxAge = std::chrono::minutes(30);
// Covers one request in full: both writes and the wait for the end of the answer.
constexpr auto kDeliveryDeadline = std::chrono::seconds(30);
constexpr auto kSweepEvery = std::chrono::minutes(1);

// The comparison is case-sensitive, so names must come in the spelling of the table.
// Content-Length and Host are listed because Add writes its own; kept ones would appear twice.
bool HopByHop(const std::string& canonical) {
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Authenticate",
                                                "Proxy-Authorization",
                                                "Te",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade",
                                                "Content-Length",
                                                "Host"};
  for (auto n : kNames) {
    if (canonical == n) return true;
  }
  return false;
}

// Sends one queued request and waits for the agent to finish the exchange (the request asks for
// the connection to close after the answer).
net::Task<base::Result<void>> Deliver(mux::Stream& stream, const std::string& route,
                                      const std::string& raw) {
  if (auto w = co_await stream.Write(route + "\n"); !w) co_return w;
  if (auto w = co_await stream.Write(raw); !w) co_return w;
  char buf[4096];
  while (true) {
    auto n = co_await stream.ReadSome(buf);
    // A failed read of whatever kind ends the exchange as a success, so only the two writes above
    // make this return an error.
    if (!n) co_return base::Result<void>{};
  }
}

}  // namespace

bool CaptureStore::Capturable(const http::Request& r) {
  const bool method =
      r.method == "PUT" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE";
  return method && r.content_length >= 0 && static_cast<std::size_t>(r.content_length) <= kMaxBody;
}

net::Task<bool> CaptureStore::Add(const std::string& name, http::Request& r) {
  if (r.content_length < 0 || static_cast<std::size_t>(r.content_length) > kMaxBody) {
    co_return false;
  }
  // The body is read before the lock is taken: a coroutine that waits while holding a mutex blocks
  // other threads and may resume on one that must not unlock it.
  auto body = co_await http::ReadAll(*r.body, kMaxBody);
  if (!body) co_return false;
  std::string uri = r.raw_path.empty() ? std::string("/") : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  std::string raw = r.method + " " + uri + " HTTP/1.1\r\nHost: " + r.host + "\r\n";
  http::Header kept;
  for (const auto& f : r.header.fields()) {
    if (!HopByHop(f.name)) kept.Add(f.name, f.value);
  }
  http::AppendHeader(raw, kept);
  raw += "Content-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
  raw += *body;

  std::lock_guard lock(mu_);
  // Both calls come before the references below are taken, since pruning erases emptied entries
  // and would leave them dangling.
  SweepLocked();
  PruneLocked(name);
  auto& list = q_[name];
  auto& bytes = bytes_[name];
  if (list.size() >= kMaxPerName || bytes + raw.size() > kMaxBytesPerName ||
      total_ + raw.size() > kMaxBytesTotal) {
    // The lookups above created entries for a new name; a refused request must not leave them
    // behind.
    if (list.empty()) {
      q_.erase(name);
      bytes_.erase(name);
    }
    co_return false;
  }
  // Counted before the move below empties `raw`.
  bytes += raw.size();
  total_ += raw.size();
  list.push_back({now_(), std::move(raw), r.method, uri});
  co_return true;
}

// The caller holds mu_. Requests are appended in clock order, so the expired ones are at the front
// and the scan stops at the first younger one.
void CaptureStore::PruneLocked(const std::string& name) {
  auto it = q_.find(name);
  if (it == q_.end()) return;
  auto& list = it->second;
  const auto now = now_();
  std::size_t drop = 0;
  while (drop < list.size() && now - list[drop].at > kMaxAge) {
    bytes_[name] -= list[drop].raw.size();
    total_ -= list[drop].raw.size();
    ++drop;
  }
  if (drop > 0) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  if (list.empty()) {
    q_.erase(it);
    bytes_.erase(name);
  }
}

void CaptureStore::SweepLocked() {
  // A name is pruned when it is queued for, asked for or drained; the requests of a name nobody
  // comes back for would otherwise stay for good, holding memory and the shared cap.
  const auto now = now_();
  // A clock that went back makes `now` smaller than the mark; the sweep then runs at once and
  // resets it.
  if (now >= swept_at_ && now - swept_at_ < kSweepEvery) return;
  swept_at_ = now;
  for (auto it = q_.begin(); it != q_.end();) {
    // A copy, because PruneLocked still uses the name after erasing the entry that holds the key.
    const std::string name = (it++)->first;  // pruning may erase the entry
    PruneLocked(name);
  }
}

std::size_t CaptureStore::Count(const std::string& name) {
  std::lock_guard lock(mu_);
  PruneLocked(name);
  auto it = q_.find(name);
  return it == q_.end() ? 0 : it->second.size();
}

std::vector<CapturedReq> CaptureStore::Drain(const std::string& name) {
  std::lock_guard lock(mu_);
  PruneLocked(name);
  auto it = q_.find(name);
  if (it == q_.end()) return {};
  std::vector<CapturedReq> out = std::move(it->second);
  q_.erase(it);
  total_ -= bytes_[name];
  bytes_.erase(name);
  return out;
}

std::size_t CaptureStore::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

net::Task<void> ReplayCaptured(std::shared_ptr<Tunnel> tunnel, std::vector<CapturedReq> reqs) {
  int sent = 0;
  const std::string route = tunnel->route.empty() ? tunnel->public_name : tunnel->route;
  for (const auto& req : reqs) {
    auto stream = co_await tunnel->session->Open();
    if (!stream) break;
    auto done = co_await net::WithTimeout(kDeliveryDeadline, Deliver(**stream, route, req.raw));
    (*stream)->Close();
    // A timeout does not end the loop: the request counts as sent and the next one gets a new
    // stream.
    if (!done && !done.error().Is(net::kTimeout)) break;  // a failed write ends the delivery
    tunnel->requests.fetch_add(1);
    ++sent;
  }
  if (sent > 0) {
    base::Logf("relay: replayed {} queued request(s) to {}", sent, base::Quote(route));
  }
}

}  // namespace zolmer::relay
