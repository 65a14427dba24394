#pragma once

#include <cstdint>
#include <memory>

#include "net/stream.h"

namespace zolmer::net {

// WaitQueue lets coroutines wait for a condition that other threads change. The condition lives
// under the caller's own mutex; the queue only carries wake-ups, without ever losing one:
//
//   while (true) {
//     std::uint64_t ticket;
//     {
//       std::lock_guard lock(mu);
//       if (ready) break;
//       ticket = queue.Prepare();
//     }
//     if (!co_await queue.Wait(ticket)) { /* cancelled or the queue was closed */ }
//   }
//
// and the side that changes the condition calls NotifyAll after changing it. A waiter resumes on
// its own executor, and keeps that executor's io_context running while it waits. Wait honours
// Asio per-operation cancellation.
class WaitQueue {
 public:
  WaitQueue();
  // Wakes every waiter with false.
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // A ticket for Wait; take it while the condition is seen not to hold.
  std::uint64_t Prepare();
  // Suspends until NotifyAll is called after Prepare gave the ticket (at once when that already
  // happened). True when woken; false when cancelled or after Close.
  Task<bool> Wait(std::uint64_t ticket);
  // Wakes every waiter.
  void NotifyAll();
  // Wakes every waiter with false; later waits return false at once.
  void Close();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zolmer::net
