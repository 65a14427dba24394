/*
 * Wraps an HTTP handler so that three exact paths are answered before it and every other request
 * passes through. Liveness and start-up get a fixed reply, while readiness runs the mode's checks
 * in order and then pings the account store. The ping may block, so it runs on the blocking pool
 * while the request coroutine waits on a timer that either the ping's completion or the time limit
 * ends. State shared by pointer lets a late ping finish after its request has been answered.
 */
#include "cloud/probes.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "net/blocking.h"

namespace zolmer::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

net::Task<void> Plain(http::ResponseWriter& w, std::string_view body) {
  w.header().Set("Content-Type", kPlainText);
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

// One ping on the blocking pool, waited for at most `limit`. A ping that outlives its wait goes on
// in the background and is counted as pending until it returns.
struct PingWait {
  explicit PingWait(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool ok = false;    // written by the ping, read only after `done`
  bool done = false;  // set on the waiting executor
};

class Prober {
 public:
  Prober(std::shared_ptr<account::HealthStore> store, ProbeOptions options)
      : store_(std::move(store)), options_(options) {}

  net::Task<bool> Ping() {
    // fetch_add returns the count before this ping. With a limit of 4 the values 0 to 3 pass; a
    // fifth caller reads 4, takes its own count back and fails at once.
    if (pending_->fetch_add(1) >= options_.max_pending_pings) {
      pending_->fetch_sub(1);
      co_return false;
    }
    auto executor = co_await asio::this_coro::executor;
    // Shared with both closures below, since a ping that overruns its limit still writes here
    // after this coroutine has returned.
    auto wait = std::make_shared<PingWait>(executor);
    wait->timer.expires_after(options_.ping_limit);
    const base::Context ctx = base::Context::Background().WithTimeout(options_.ping_limit);
    net::RunOffLoop(
        executor,
        [store = store_, ctx, wait, pending = pending_] {
          try {
            // A success that comes back after the deadline counts as a failure.
            wait->ok = store->Ping(ctx).has_value() && !ctx.Done();
          } catch (...) {
            // Catching everything keeps the decrement below reachable; a count lost here would use
            // up a pending slot for good.
            wait->ok = false;
          }
          pending->fetch_sub(1);
        },
        [wait] {
          wait->done = true;
          // Ends the wait early; without it each successful ping would take the full limit.
          wait->timer.cancel();
        });
    (void)co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // When the timer ran out first, done is false and ok is not read, as the pool thread may still
    // be writing it.
    co_return wait->done && wait->ok;
  }

 private:
  std::shared_ptr<account::HealthStore> store_;
  ProbeOptions options_;
  // Held by pointer so that a ping still running can lower the count even if the prober is gone.
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<account::HealthStore> HealthStoreOf(const std::shared_ptr<account::Store>& store) {
  return std::dynamic_pointer_cast<account::HealthStore>(store);
}

http::Handler OperationalHealth(std::vector<Readiness> readiness, std::string component,
                                std::shared_ptr<account::HealthStore> store, http::Handler next,
                                ProbeOptions options) {
  struct State {
    std::vector<Readiness> readiness;
    std::string draining, unavailable;
    bool has_store;
    Prober prober;
    http::Handler next;
  };
  // Read before the store is moved into the prober below.
  const bool has_store = store != nullptr;
  auto state = std::make_shared<State>(State{
      .readiness = std::move(readiness),
      .draining = component + " is draining",
      .unavailable = component + " dependencies unavailable",
      .has_store = has_store,
      .prober = Prober(std::move(store), options),
      .next = std::move(next),
  });
  return [state](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/livez" || r.path == "/startupz") {
      co_await Plain(w, "ok\n");
      co_return;
    }
    if (r.path != "/readyz") {
      co_await state->next(r, w);
      co_return;
    }
    // The checks run before the ping, so a draining replica answers without touching the store.
    for (const auto& ready : state->readiness) {
      if (!co_await ready()) {
        co_await http::Error(w, state->draining, 503);
        co_return;
      }
    }
    if (!state->has_store) {
      co_await http::Error(w, "store health unavailable", 503);
      co_return;
    }
    if (!co_await state->prober.Ping()) {
      co_await http::Error(w, state->unavailable, 503);
      co_return;
    }
    co_await Plain(w, "ready\n");
  };
}

}  // namespace zolmer::cloud
