#include "net/blocking.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zolmer::net {

boost::asio::thread_pool& BlockingPool() {
  // Blocking calls wait more than they compute: more threads than cores.
  static boost::asio::thread_pool pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

namespace {

// The pool jobs that will come back to one execution context. The context shuts its services
// down before it frees anything, so waiting here keeps all of it alive until the last return is
// queued; what is queued is then released by the context's own teardown, on its thread.
class Returns : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Returns(boost::asio::execution_context& ctx) : service(ctx) {}

  void Enter() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

// One job on its way back. Whether it ran or was dropped by a pool that shut down first, its
// executor and return are released before the context is told it may go.
class Job {
 public:
  Job(Returns& returns, boost::asio::any_io_executor home, std::move_only_function<void()> work,
      std::move_only_function<void()> then)
      : returns_(returns),
        home_(
            boost::asio::prefer(std::move(home), boost::asio::execution::outstanding_work.tracked)),
        work_(std::move(work)),
        then_(std::move(then)) {
    returns_.Enter();
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    work_ = nullptr;
    then_ = nullptr;
    home_ = {};
    returns_.Leave();
  }

  void Run() noexcept {
    work_();
    work_ = nullptr;
    boost::asio::post(home_, std::move(then_));
  }

 private:
  Returns& returns_;
  boost::asio::any_io_executor home_;
  std::move_only_function<void()> work_;
  std::move_only_function<void()> then_;
};

}  // namespace

void RunOffLoop(boost::asio::any_io_executor home, std::move_only_function<void()> work,
                std::move_only_function<void()> then) {
  auto& ctx = boost::asio::query(home, boost::asio::execution::context);
  if (&ctx == static_cast<boost::asio::execution_context*>(&BlockingPool())) {
    // A pool thread asking: the pool joins its threads before its teardown, so it needs no wait.
    boost::asio::post(BlockingPool(), [home = std::move(home), work = std::move(work),
                                       then = std::move(then)]() mutable {
      work();
      boost::asio::post(home, std::move(then));
    });
    return;
  }
  auto job = std::make_unique<Job>(boost::asio::use_service<Returns>(ctx), std::move(home),
                                   std::move(work), std::move(then));
  boost::asio::post(BlockingPool(), [job = std::move(job)] { job->Run(); });
}

}  // namespace zolmer::net
