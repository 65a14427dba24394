/*
 * Accepts connections until the listener is closed, and keeps going when the process runs short of
 * file descriptors. DescriptorReserve holds descriptors open on /dev/null; a loop that uses the
 * reserve gives one up when accept fails for lack of them, and retries at once. Other failures,
 * and connections whose descriptor lies too near the limit, lead to a growing pause. The reserve
 * is topped up after a served connection and after each pause.
 */
#include "net/accept_loop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

namespace zolmer::net {

namespace asio = boost::asio;

DescriptorReserve::~DescriptorReserve() {
  for (int fd : fds_) ::close(fd);
}

DescriptorReserve& DescriptorReserve::Process() {
  // Allocated and never deleted, so no destructor closes its descriptors at exit while a loop on
  // another thread may still use it.
  static auto* reserve = new DescriptorReserve(8);
  return *reserve;
}

const base::Error kDescriptorsReserved =
    base::Error::New("accept: too many open files (descriptors kept in reserve)");

// True means one descriptor number has just come free, which AcceptLoop takes as leave to retry
// without a pause.
bool DescriptorReserve::Release() {
  std::lock_guard lock(mu_);
  if (fds_.empty()) return false;
  ::close(fds_.back());
  fds_.pop_back();
  held_ = static_cast<int>(fds_.size());
  return true;
}

void DescriptorReserve::Refill() {
  // A check without the lock, as this runs after every served connection. held_ mirrors the size
  // of fds_, and the loop below decides again under the mutex. Before Engage nothing is opened.
  if (!engaged_.load() || held_.load() >= size_) return;
  std::lock_guard lock(mu_);
  while (static_cast<int>(fds_.size()) < size_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A partly filled reserve is kept; a later call tries for the rest.
    if (fd < 0) break;
    fds_.push_back(fd);
  }
  held_ = static_cast<int>(fds_.size());
}

void DescriptorReserve::Engage() {
  engaged_ = true;
  Refill();
}

namespace {

// Whether descriptor number fd lies in the top `reserved` of the process's limit.
bool InReserve(int fd, int reserved) {
  if (fd < 0 || reserved <= 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  // Written as a sum because the unsigned limit minus reserved could wrap below zero. With a limit
  // of 1024 and 16 reserved, 1008 is the first descriptor in the reserve.
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserved) >= lim.rlim_cur;
}

}  // namespace

bool OutOfDescriptors(const base::Error& e) {
  const std::error_code code = e.code();
  if (!code) return false;
  const int v = code.value();
  // EMFILE is the limit of the process, ENFILE that of the whole system.
  return v == EMFILE || v == ENFILE;
}

Task<base::Error> AcceptLoop(Listener& listener, const AcceptLoopOptions& options,
                             const ServeAccepted& serve) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  constexpr auto kLongestPause = std::chrono::seconds(1);
  constexpr auto kLogEvery = std::chrono::seconds(1);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  DescriptorReserve& reserve =
      options.reserve != nullptr ? *options.reserve : DescriptorReserve::Process();
  // Done before the first accept, so the reserve is filled while descriptors are still to be had.
  if (options.use_reserve) reserve.Engage();
  asio::steady_timer timer(here);
  std::chrono::steady_clock::duration pause{};
  std::optional<std::chrono::steady_clock::time_point> last_log;
  while (true) {
    // (No co_await inside ?: : g++ 12 destroys the result of such an expression twice.)
    asio::any_io_executor where =
        options.executors ? options.executors() : asio::any_io_executor(asio::make_strand(here));
    auto conn = co_await listener.AcceptOn(where);
    base::Error failed = kDescriptorsReserved;
    if (conn) {
      // Connections are taken lowest descriptor first, so one in the top of the limit means the
      // process is nearly out: only an agent listener may have it, and not the very last ones.
      const int keep = options.use_reserve ? options.process_reserved : options.reserved;
      if (!InReserve(listener.LastDescriptor(), keep)) {
        // A served connection resets the backoff, so the next failure starts at the shortest pause
        // again.
        pause = {};
        serve(std::move(*conn), where);
        reserve.Refill();
        continue;
      }
      (*conn)->Close();
    } else {
      // The closed listener is the one way out of the loop; other errors are retried.
      if (conn.error().Is(kClosed)) co_return conn.error();
      // Each retry uses up one reserved descriptor. When none is left, the failure falls through
      // to the pause instead of spinning.
      if (options.use_reserve && OutOfDescriptors(conn.error()) && reserve.Release()) continue;
      failed = conn.error();
    }
    // Failures in a row wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time.
    pause = pause == decltype(pause){} ? decltype(pause)(kFirstPause)
                                       : std::min<decltype(pause)>(2 * pause, kLongestPause);
    const auto now = std::chrono::steady_clock::now();
    // The first failure is logged at once, later ones at most once a second, even while the pauses
    // are only milliseconds long.
    if (options.log && (!last_log || now - *last_log >= kLogEvery)) {
      last_log = now;
      options.log(failed, std::chrono::duration_cast<base::Duration>(pause));
    }
    timer.expires_after(pause);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Descriptors that came free go to the reserve before this listener takes them.
    reserve.Refill();
  }
}

}  // namespace zolmer::net
