#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "net/tcp.h"

namespace zolmer::net {

// The descriptors a process keeps for its agent listeners and its own work when connections
// pile up: listeners that do not use the reserve close a connection that lands in the top
// kReservedDescriptors of the descriptor limit. Beside that headroom the process holds a few open
// descriptors (on /dev/null) that an agent listener gives back to the system and accepts with when
// the process has run out all the same; they are opened again as descriptors come free.
inline constexpr int kReservedDescriptors = 32;
// The top descriptors that not even an agent listener takes: the process's own work (files, name
// lookups, pipes) needs a few however many peers connect.
inline constexpr int kProcessDescriptors = 8;

class DescriptorReserve {
 public:
  explicit DescriptorReserve(int size) : size_(size) {}
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // The reserve of this process.
  static DescriptorReserve& Process();

  // Closes one held descriptor so that the next one opened can take its place; false when the
  // reserve is empty.
  bool Release();
  // Opens descriptors until the reserve is full again or the system refuses; does nothing until a
  // listener that uses the reserve has engaged it.
  void Refill();
  // Marks the reserve as wanted and fills it.
  void Engage();
  int held() const { return held_.load(); }

 private:
  const int size_;
  std::atomic<bool> engaged_{false};
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::vector<int> fds_;
};

// Whether an accept failed because the process or the system has no descriptor to give.
bool OutOfDescriptors(const base::Error& e);

// "accept: too many open files (descriptors kept in reserve)": a connection closed at once
// because it took one of the reserved descriptors.
extern const base::Error kDescriptorsReserved;

struct AcceptLoopOptions {
  // The executor that serves the next connection; empty: a new strand of the loop's executor.
  std::function<boost::asio::any_io_executor()> executors;
  // Reports a failed accept and the pause before the next try; called at most once a second.
  std::function<void(const base::Error&, base::Duration retry_in)> log;
  // An agent listener: it may take the reserved descriptors, all but the process's own.
  bool use_reserve = false;
  DescriptorReserve* reserve = nullptr;  // default: DescriptorReserve::Process()
  int reserved = kReservedDescriptors;
  int process_reserved = kProcessDescriptors;
};

// Hands every connection of the listener to `serve` (with the executor it was accepted on), until
// the listener is closed; returns the error that ended it (kClosed). A failed accept is never the
// end: the loop pauses, 5 ms at first and twice as long after each further failure up to a
// second, and goes on, so a process out of descriptors neither stops serving nor spins.
// The caller keeps `options` and `serve` alive until the loop has ended (named locals of the
// awaiting coroutine).
using ServeAccepted =
    std::function<void(std::unique_ptr<Stream>, const boost::asio::any_io_executor&)>;
Task<base::Error> AcceptLoop(Listener& listener, const AcceptLoopOptions& options,
                             const ServeAccepted& serve);

}  // namespace zolmer::net
