// The privacy worker over the memory store: what each pass reports, that ticks pick up jobs
// queued later, and that it returns when its context ends.
#include "account/privacy_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/errors.h"
#include "account/memstore.h"

namespace zolmer::account {
namespace {

using namespace std::chrono_literals;

// Outcomes and errors as the worker reports them, from its thread.
class Reports {
 public:
  PrivacyOutcomeObserver Observer() {
    return [this](std::string_view outcome) {
      std::lock_guard lock(mu_);
      outcomes_.emplace_back(outcome);
      cv_.notify_all();
    };
  }
  PrivacyErrorCallback OnError() {
    return [this](const base::Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err);
    };
  }
  // Waits (at most 30 s) until n outcomes were reported.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return outcomes_.size() >= n; });
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  std::vector<base::Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
  std::vector<base::Error> errors_;
};

class PrivacyWorkerTest : public ::testing::Test {
 protected:
  Account NewAccount(const std::string& slug) {
    auto a = store_->CreateAccount("", slug, "free");
    EXPECT_TRUE(a.has_value());
    return a.value_or(Account{});
  }
  PrivacyJob Request(const Account& a, std::string_view kind) {
    auto job = store_->RequestPrivacyJob(ctx_, a.id, kind);
    EXPECT_TRUE(job.has_value());
    return job.value_or(PrivacyJob{});
  }

  base::Context ctx_;
  std::shared_ptr<MemStore> store_ = NewMemStore();
};

TEST_F(PrivacyWorkerTest, ReportsEachRunAndNeverIdlePasses) {
  const Account a = NewAccount("acme");
  const PrivacyJob exp = Request(a, "export");
  const PrivacyJob del = Request(a, "delete");
  const PrivacyJob late = Request(a, "export");  // finds the workspace gone

  Reports reports, second;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread worker([&, ctx = ctx] {
    RunPrivacyWorker(ctx, *store_, 5ms, reports.OnError(), {reports.Observer(), second.Observer()});
  });
  ASSERT_TRUE(reports.WaitFor(3));
  // Many idle passes follow; none of them is reported.
  std::this_thread::sleep_for(50ms);
  cancel();
  worker.join();

  const std::vector<std::string> want = {"processed", "processed", "retry_or_failed"};
  EXPECT_EQ(reports.Outcomes(), want);
  EXPECT_EQ(second.Outcomes(), want) << "every observer hears every outcome";
  ASSERT_EQ(reports.Errors().size(), 1u);
  EXPECT_TRUE(reports.Errors()[0].Is(kNotFound)) << reports.Errors()[0].message();
  EXPECT_EQ(store_->PublicPrivacyJob(ctx_, exp.id)->status, "completed");
  EXPECT_EQ(store_->PublicPrivacyJob(ctx_, del.id)->status, "completed");
  EXPECT_EQ(store_->PublicPrivacyJob(ctx_, late.id)->status, "failed");
}

TEST_F(PrivacyWorkerTest, TicksPickUpJobsQueuedLaterAndNoCallbacksAreNeeded) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread worker([&, ctx = ctx] { RunPrivacyWorker(ctx, *store_, 5ms); });
  std::this_thread::sleep_for(20ms);
  const Account a = NewAccount("acme");
  const PrivacyJob exp = Request(a, "export");
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = store_->PublicPrivacyJob(ctx_, exp.id)->status == "completed";
    if (!done) std::this_thread::sleep_for(10ms);
  }
  cancel();
  worker.join();
  EXPECT_TRUE(done);
}

// The hosted modes stop the worker at teardown: it must return while it waits for a tick, and
// at once when its context has already ended or its deadline passes.
TEST_F(PrivacyWorkerTest, ReturnsWhenItsContextEnds) {
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  Reports reports;
  std::thread worker([&, ctx = ctx] {
    RunPrivacyWorker(ctx, *store_, std::chrono::hours(1), reports.OnError(), {reports.Observer()});
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  worker.join();

  RunPrivacyWorker(ctx, *store_, 0ms);  // already ended
  RunPrivacyWorker(base::Context::Background().WithTimeout(30ms), *store_, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no wait for a tick";
  EXPECT_TRUE(reports.Outcomes().empty());
  EXPECT_TRUE(reports.Errors().empty());
}

}  // namespace
}  // namespace zolmer::account
