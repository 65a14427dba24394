#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "net/stream.h"

namespace zolmer::net {

// Runs one coroutine to completion on a private io_context and returns its value. For plain
// threads and tests that need a single asynchronous result; servers run their own io_context.
// The result must not hold I/O objects (sockets, timers): their io_context is gone on return.
template <typename T>
T RunSync(Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zolmer::net
