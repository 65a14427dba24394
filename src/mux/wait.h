#pragma once

// Waiting for a condition guarded by a std::mutex, from a coroutine on any executor. The waker
// may run on another thread (the session's reader, writer, or another stream user). A wait
// completed under the lock is resumed through a post to its own executor; one gathered in a
// Completions batch is resumed when the batch runs, after the lock is released, inline when the
// waiter's executor is the one running the batch. A wait honours per-operation cancellation, so
// it can be bounded with net::WithTimeout.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace zolmer::mux {

class WaitList;

// One suspended operation. It lives in the waiting coroutine's frame and is linked into a
// WaitList while the operation waits; every field is guarded by the owner's mutex.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitList* list = nullptr;
  std::mutex* mu = nullptr;
  boost::asio::any_io_executor executor;  // tracks outstanding work while waiting
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  // Called, with the mutex held, in place of unlinking and completing the node when the wait is
  // cancelled; for operations that must not resume before something else lets go of them.
  void (*on_cancel)(WaitNode*) = nullptr;
};

// Completions gathered under a lock and run once it is released. Each runs through dispatch:
// a waiter on the executor that runs the batch (the same strand, or a thread of the same
// io_context) resumes inline, without a post. Not synchronised: one task owns a batch.
class Completions {
 public:
  // Takes the completion out of n, which must already be unlinked.
  void Add(WaitNode* n, boost::system::error_code ec) {
    entries_.push_back(Entry{std::move(n->executor), {}, ec});
    // Swapped: see WaitOn.
    entries_.back().handler.swap(n->handler);
  }

  bool empty() const { return entries_.empty(); }

  // Runs what was gathered; call with no lock held. A resumed waiter may run arbitrary code,
  // but not on this batch (it is the owner's), so the entries are taken out first.
  void Run() {
    if (entries_.empty()) return;
    running_.swap(entries_);
    for (Entry& e : running_) {
      boost::asio::dispatch(e.executor,
                            [h = std::move(e.handler), ec = e.ec]() mutable { std::move(h)(ec); });
    }
    running_.clear();  // keeps the capacity: a busy session allocates nothing here
  }

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::system::error_code ec;
  };
  std::vector<Entry> entries_;
  std::vector<Entry> running_;
};

// An intrusive list of waiting operations: two pointers, so that an idle stream stays small.
// Every call needs the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void Push(WaitNode* n) {
    n->list = this;
    n->prev = tail_;
    n->next = nullptr;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
  }

  void Remove(WaitNode* n) {
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->list = nullptr;
  }

  // Unlinks and returns the oldest waiting operation (null when none waits): the caller
  // completes it with Post, which it may do after letting go of the mutex.
  WaitNode* TakeFront() {
    WaitNode* n = head_;
    if (n) Remove(n);
    return n;
  }

  // Resumes the oldest waiting operation, if any, with success.
  void WakeOne() {
    if (head_) Complete(head_, {});
  }

  // Resumes every waiting operation with success.
  void WakeAll() {
    while (head_) Complete(head_, {});
  }

  // Resumes, with success, every waiting operation for which pred holds.
  template <typename Pred>
  void CompleteIf(Pred pred) {
    for (WaitNode* n = head_; n != nullptr;) {
      WaitNode* next = n->next;
      if (pred(n)) Complete(n, {});
      n = next;
    }
  }

  // Unlinks n and schedules its completion on its own executor.
  void Complete(WaitNode* n, boost::system::error_code ec) {
    Remove(n);
    Post(n, ec);
  }

  // Unlinks every waiting operation and adds it to `batch`, with success.
  void TakeAll(Completions& batch) {
    while (head_) {
      WaitNode* n = head_;
      Remove(n);
      batch.Add(n, {});
    }
  }

  // Schedules the completion of n, which is in no list, on its own executor.
  static void Post(WaitNode* n, boost::system::error_code ec) {
    // n lives in the waiting coroutine's frame, which may be gone as soon as the completion is
    // posted: take everything out of it first.
    boost::asio::any_io_executor executor = std::move(n->executor);
    boost::asio::post(executor, [h = std::move(n->handler), ec]() mutable { std::move(h)(ec); });
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

namespace detail {

// Installed in the waiting operation's cancellation slot.
struct CancelWait {
  WaitNode* node;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    std::lock_guard lock(*node->mu);
    if (node->on_cancel) {
      node->on_cancel(node);
    } else if (node->list) {
      node->list->Complete(node, boost::asio::error::operation_aborted);
    }
  }
};

}  // namespace detail

// Suspends the calling coroutine until a WakeOne/WakeAll of `list` reaches it (success) or the
// operation is cancelled (operation_aborted); co_await gives a std::tuple<error_code>. `ready`
// is checked under `mu` first: when it holds, the wait completes at once, so a wake-up between
// the caller's own check and the wait is never lost.
template <typename Ready>
auto WaitOn(std::mutex& mu, WaitList& list, WaitNode& node, Ready ready) {
  auto initiate = [&mu, &list, &node, ready = std::move(ready)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor executor =
        boost::asio::prefer(boost::asio::get_associated_executor(handler),
                            boost::asio::execution::outstanding_work.tracked);
    std::lock_guard lock(mu);
    if (ready()) {
      boost::asio::post(executor, [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code());
      });
      return;
    }
    node.mu = &mu;
    node.executor = std::move(executor);
    // Swapped in rather than move-assigned: that assignment of any_completion_handler recurses
    // without end in this version of Asio.
    boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))
        .swap(node.handler);
    list.Push(&node);
    if (slot.is_connected()) slot.template emplace<detail::CancelWait>(detail::CancelWait{&node});
  };
  return boost::asio::async_initiate<const decltype(boost::asio::as_tuple(
                                         boost::asio::use_awaitable)),
                                     void(boost::system::error_code)>(
      std::move(initiate), boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace zolmer::mux
