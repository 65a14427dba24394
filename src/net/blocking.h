#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "net/stream.h"

namespace zolmer::net {

// The process's pool for work that blocks (bcrypt, database and HTTP client calls, files), so
// that no I/O thread ever waits on it.
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool; the caller resumes on its own executor with fn's result. fn
// cannot be interrupted, so a cancelled caller still waits for it: the cancellation is not passed
// on (passing it would post a signal to the pool that may outlive the wait).
template <typename F>
Task<std::invoke_result_t<F&>> Blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(), [&fn]() -> Task<R> { co_return fn(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

}  // namespace zolmer::net
