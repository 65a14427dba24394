/*
 * Lets coroutines sleep until another thread signals, with a generation counter as the ticket:
 * Prepare reads it, Wait compares it, NotifyAll and Close raise it. Wait compares and joins the
 * list under one lock, so a signal sent between Prepare and Wait is noticed rather than lost. A
 * listed waiter is completed by whoever takes it off the list, be it NotifyAll, Close or a
 * cancellation, and therefore once. Handlers are posted to the waiter's executor and never run
 * under the lock.
 */
#include "net/wait_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <mutex>

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

struct Waiter {
  std::move_only_function<void(bool)> handler;
  // Tracks outstanding work, so the waiter's io_context keeps running while it waits.
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

// Resumes the waiter on its own executor. The cancellation slot is cleared there too, where any
// cancellation is emitted.
void Complete(std::shared_ptr<Waiter> w, bool ok) {
  // Copied out before the post, because the lambda takes w over.
  auto executor = w->executor;
  asio::post(executor, [w = std::move(w), ok]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    auto handler = std::move(w->handler);
    handler(ok);
  });
}

}  // namespace

// Shared rather than owned by the queue, so that a wait already begun can still lock mu after the
// WaitQueue is gone.
struct WaitQueue::Core {
  std::mutex mu;
  std::uint64_t generation = 0;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;

  std::list<std::shared_ptr<Waiter>> TakeAll() {
    std::list<std::shared_ptr<Waiter>> taken;
    taken.swap(waiters);
    return taken;
  }
};

WaitQueue::WaitQueue() : core_(std::make_shared<Core>()) {}

WaitQueue::~WaitQueue() { Close(); }

std::uint64_t WaitQueue::Prepare() {
  std::lock_guard lock(core_->mu);
  return core_->generation;
}

Task<bool> WaitQueue::Wait(std::uint64_t ticket) {
  // The initiation is a named local: g++ 12 mishandles the lifetime of a lambda temporary inside
  // a co_await expression.
  auto initiation = [core = core_, ticket](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    w->executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                               asio::execution::outstanding_work.tracked);
    w->handler = std::move(handler);
    std::unique_lock lock(core->mu);
    // With ticket 4, a NotifyAll before this point has made the generation 5, so the waiter
    // completes with true without joining the list. A closed queue gives false whatever the
    // ticket.
    if (core->closed || core->generation != ticket) {
      bool ok = !core->closed;
      lock.unlock();
      Complete(std::move(w), ok);
      return;
    }
    if (slot.is_connected()) {
      w->slot = slot;
      // Weak pointers keep the slot from prolonging the life of the queue or the waiter; if either
      // is gone, nothing is left to cancel.
      slot.assign([weak_core = std::weak_ptr<Core>(core),
                   weak_w = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto c = weak_core.lock();
        auto self = weak_w.lock();
        if (!c || !self) return;
        std::unique_lock l(c->mu);
        for (auto it = c->waiters.begin(); it != c->waiters.end(); ++it) {
          // Being in the list decides the race: once NotifyAll or Close has taken the waiter, the
          // search finds nothing and their result stands.
          if (*it == self) {
            c->waiters.erase(it);
            l.unlock();
            Complete(std::move(self), false);
            return;
          }
        }
      });
    }
    core->waiters.push_back(std::move(w));
  };
  bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiation), asio::use_awaitable);
  co_return woken;
}

void WaitQueue::NotifyAll() {
  std::list<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(core_->mu);
    ++core_->generation;
    taken = core_->TakeAll();
  }
  for (auto& w : taken) Complete(std::move(w), true);
}

void WaitQueue::Close() {
  std::list<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    ++core_->generation;
    taken = core_->TakeAll();
  }
  for (auto& w : taken) Complete(std::move(w), false);
}

}  // namespace zolmer::net
