#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace zolmer::net {

// Marks ctx as run by one thread only, for its whole life (IoPool's contexts). Work on such a
// context runs one handler at a time without a strand, so SerialExecutor hands out its executor
// as it is. Call before any work is queued on ctx.
void MarkOneThread(boost::asio::io_context& ctx);

// Whether the executor's handlers never run at the same time as each other: a strand, or an
// executor of a context marked with MarkOneThread.
bool IsSerial(const boost::asio::any_io_executor& executor);

// An executor whose handlers run one at a time, for state shared by several coroutines without a
// lock: `executor` itself when it is serial already, else a new strand over it. A strand is made
// over the io_context's own executor type where it can be, since a type-erased executor that
// holds that strand fits in its small buffer: copying it (on every asynchronous operation of a
// coroutine that runs on it) allocates nothing, where a strand over a type-erased executor
// allocates on every copy.
boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& executor);

// Like SerialExecutor, but never `executor` itself when that is a strand: a new strand over the
// context it runs on, or the context's own executor when one thread runs it. For a task group that
// is to run apart from its caller's strand.
boost::asio::any_io_executor OwnSerialExecutor(const boost::asio::any_io_executor& executor);

}  // namespace zolmer::net
