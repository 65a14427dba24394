#pragma once

#include <chrono>

namespace zolmer::mux {

// The links of one element in a TimeoutList, embedded in the element.
template <typename T>
struct TimeoutLink {
  T* prev = nullptr;
  T* next = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool linked = false;
};

// An intrusive FIFO of elements with a deadline each. Every timeout of one list has the same
// length, so appending keeps the list in deadline order and the front is always the first to
// expire. An element may sit in several lists through different links; it must be removed
// before it is destroyed. Not synchronised.
template <typename T, TimeoutLink<T> T::*kLink>
class TimeoutList {
 public:
  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }

  // Appends e unless it is already linked (then its deadline stays).
  void PushBack(T* e, std::chrono::steady_clock::time_point deadline) {
    TimeoutLink<T>& l = e->*kLink;
    if (l.linked) return;
    l.linked = true;
    l.deadline = deadline;
    l.prev = tail_;
    l.next = nullptr;
    if (tail_) {
      (tail_->*kLink).next = e;
    } else {
      head_ = e;
    }
    tail_ = e;
  }

  // Unlinks e; nothing happens when it is not linked.
  void Remove(T* e) {
    TimeoutLink<T>& l = e->*kLink;
    if (!l.linked) return;
    if (l.prev) {
      (l.prev->*kLink).next = l.next;
    } else {
      head_ = l.next;
    }
    if (l.next) {
      (l.next->*kLink).prev = l.prev;
    } else {
      tail_ = l.prev;
    }
    l = TimeoutLink<T>{};
  }

  // The front element when its deadline is at or before now, else null.
  T* Expired(std::chrono::steady_clock::time_point now) const {
    return head_ != nullptr && (head_->*kLink).deadline <= now ? head_ : nullptr;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace zolmer::mux
