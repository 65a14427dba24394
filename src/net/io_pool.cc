#include "net/io_pool.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

#include "net/serial_executor.h"

namespace zolmer::net {

unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = UsableCPUs();
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per context: Asio may skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // ...and the sessions and pipes that run on it need no strand of their own.
    MarkOneThread(*contexts_.back());
    guards_.push_back(
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            contexts_.back()->get_executor()));
  }
}

IoPool::~IoPool() {
  Stop();
  // A completion queued on one context may carry a socket of another (a connection accepted on
  // one thread for another): run what is ready everywhere, until nothing is, before any context
  // is destroyed and takes its services with it.
  for (int round = 0; round < 100; ++round) {
    std::size_t ran = 0;
    for (auto& c : contexts_) {
      c->restart();
      ran += c->poll();
    }
    if (ran == 0) break;
  }
  for (auto& c : contexts_) c->stop();
}

boost::asio::any_io_executor IoPool::Next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]
      ->get_executor();
}

boost::asio::any_io_executor IoPool::Main() { return contexts_.front()->get_executor(); }

std::vector<boost::asio::any_io_executor> IoPool::Executors() {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void IoPool::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([c = contexts_[i].get()] { c->run(); });
  }
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
}

}  // namespace zolmer::net
