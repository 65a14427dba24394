#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include "net/stream.h"

namespace zolmer::net {

// The process's pool for work that blocks (bcrypt, database and HTTP client calls, files), so
// that no I/O thread ever waits on it.
boost::asio::thread_pool& BlockingPool();

// Runs work on the blocking pool, then posts then to home. The execution context behind home
// counts the job as outstanding work, and its teardown waits until the job has ended and its
// return is queued: a pool thread never touches a context (nor releases a strand of it) while the
// context is being destroyed. work must not throw.
void RunOffLoop(boost::asio::any_io_executor home, std::move_only_function<void()> work,
                std::move_only_function<void()> then);

// Runs fn on the blocking pool; the caller resumes on its own executor with fn's result, or
// fn's exception. fn cannot be interrupted, so a cancelled caller still waits for it.
template <typename F>
Task<std::invoke_result_t<F&>> Blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Value> value;
  std::exception_ptr failed;
  // The frame holding fn, value and failed outlives the job: it is destroyed only with the
  // handler, which the job releases after fn has returned.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto home = boost::asio::get_associated_executor(handler);
        RunOffLoop(
            std::move(home),
            [&] {
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  value.emplace();
                } else {
                  value.emplace(fn());
                }
              } catch (...) {
                failed = std::current_exception();
              }
            },
            [h = std::move(handler)]() mutable { std::move(h)(); });
      },
      boost::asio::use_awaitable);
  if (failed) std::rethrow_exception(failed);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace zolmer::net
