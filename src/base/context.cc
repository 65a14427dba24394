#include "base/context.h"

#include <algorithm>

namespace zolmer::base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  // Forwards the parent's cancellation into source; declared last so it is destroyed first.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

std::shared_ptr<Context::State> Context::Derive(std::optional<SteadyTime> deadline) const {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  if (state_ != nullptr) {
    if (state_->deadline) {
      state->deadline =
          state->deadline ? std::min(*state->deadline, *state_->deadline) : state_->deadline;
    }
    // The callback runs at once when the parent is already cancelled.
    std::stop_source child = state->source;
    state->link.emplace(state_->source.get_token(),
                        std::function<void()>([child]() mutable { child.request_stop(); }));
  }
  return state;
}

Context Context::WithDeadline(SteadyTime deadline) const { return Context(Derive(deadline)); }

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  return Cancellable(Derive(std::nullopt));
}

std::pair<Context, Context::CancelFunc> Context::WithDeadlineAndCancel(SteadyTime deadline) const {
  return Cancellable(Derive(deadline));
}

std::pair<Context, Context::CancelFunc> Context::Cancellable(std::shared_ptr<State> state) {
  // A copy of the source shares its stop state, so the function works even after every copy
  // of the context is gone, and still reaches the contexts derived from it.
  std::stop_source source = state->source;
  return {Context(std::move(state)), [source]() mutable { source.request_stop(); }};
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  if (state_ == nullptr) return std::nullopt;
  return state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (state_ == nullptr) return std::nullopt;
  if (state_->source.stop_requested()) return kCanceled;
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return kDeadlineExceeded;
  }
  return std::nullopt;
}

std::stop_token Context::StopToken() const {
  if (state_ == nullptr) return {};
  return state_->source.get_token();
}

}  // namespace zolmer::base
