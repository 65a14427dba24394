#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/duration.h"
#include "net/stream.h"

namespace zolmer::net {

// Runs op, but gives up after d: op is cancelled (through Asio's per-operation cancellation) and
// the result is kTimeout. Include this header only where a time limit is needed; it pulls in the
// parallel-group machinery.
template <typename T>
Task<base::Result<T>> WithTimeout(base::Duration d, Task<base::Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto winner = co_await (std::move(op) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return base::Fail(kTimeout);
}

}  // namespace zolmer::net
