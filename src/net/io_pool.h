#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace zolmer::net {

// IoPool is the process's I/O threads: one io_context per thread, so the work of one connection
// stays on one thread and no handler waits on another thread's lock. New connections are spread
// over the contexts in turn. Each context is marked as run by one thread (see MarkOneThread): a
// context must never be run from two threads at once, not even by a test.
// The CPUs this process may run on: its affinity mask (taskset, a container's cpuset), which can
// be fewer than the machine has. More I/O threads than that only add sleeps and wake-ups at every
// hand-off between them.
unsigned UsableCPUs();

class IoPool {
 public:
  // threads: 0 means one per CPU the process may run on (UsableCPUs).
  explicit IoPool(unsigned threads = 0);
  ~IoPool();

  // The executor of the next context in turn.
  boost::asio::any_io_executor Next();
  // The first context's executor (for setup work).
  boost::asio::any_io_executor Main();
  // Every context's executor, the first first.
  std::vector<boost::asio::any_io_executor> Executors();
  std::size_t size() const { return contexts_.size(); }

  // Runs every context on its own thread (the calling thread runs the first) until Stop.
  void Run();
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<
      std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
      guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zolmer::net
