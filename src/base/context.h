#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace zolmer::base {

// Why a Context ended.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// Context carries a deadline and a cancellation signal to a call that may block (a store
// operation, an outbound connection). It is a cheap value; copies share their state. A context
// derived from another ends when its parent ends, or earlier.
class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using CancelFunc = std::function<void()>;

  // The background context: no deadline, never cancelled.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that ends at the earlier of deadline and the parent's deadline.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration d) const;
  // A child and the function that cancels it (and everything derived from it). Calling the
  // function again does nothing.
  std::pair<Context, CancelFunc> WithCancel() const;
  // WithDeadline(deadline).WithCancel() in one step: one state for both instead of two linked.
  std::pair<Context, CancelFunc> WithDeadlineAndCancel(SteadyTime deadline) const;

  // The time by which the work should end, if any.
  std::optional<SteadyTime> Deadline() const;
  // kCanceled once cancelled, kDeadlineExceeded once the deadline has passed, nothing before.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Signalled on cancellation (not when the deadline passes: waiters arm a timer for that), for
  // std::stop_callback.
  std::stop_token StopToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> Derive(std::optional<SteadyTime> deadline) const;
  // The context of state and the function that cancels it.
  static std::pair<Context, CancelFunc> Cancellable(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace zolmer::base
