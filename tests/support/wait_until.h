#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zolmer::testing {

// Polls cond until it holds or limit has passed; its last answer. For conditions that other
// processes or threads make true, where there is no event to wait on.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace zolmer::testing
