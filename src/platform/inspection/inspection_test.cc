/*
 * Runs a Dispatcher against an in-memory repository and checks the outcome strings it reports. An
 * event goes from Submit into the queue, Run takes it on the Writer's thread and calls the
 * repository, and the observer hook records what happened; the test thread waits for a count of
 * outcomes before it compares anything. The fakes guard their state with a mutex because both
 * threads touch it. Declaration order matters: the Writer comes last, so it is destroyed first and
 * its thread is joined while the dispatcher and Outcomes still exist.
 */
#include "platform/inspection/inspection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace zolmer::platform::inspection {
namespace {

// A repository that fails a given number of times before it stores, and records what it stored.
class FlakyRepository : public Repository {
 public:
  explicit FlakyRepository(int failures) : failures_(failures) {}

  base::Result<std::optional<Event>> InspectorMetadataByID(
      const base::Context&, std::string_view, std::string_view,
      const std::vector<std::string>&) override {
    return std::nullopt;
  }
  base::Result<std::vector<Event>> RecentInspectorMetadata(const base::Context&, std::string_view,
                                                           const std::vector<std::string>&,
                                                           int) override {
    return std::vector<Event>{};
  }
  // Counts the attempt before deciding, so attempts() includes failed calls. With failures_ at 4,
  // calls one to four fail and call five stores; at -1 the value is not decremented, stays
  // non-zero and the store keeps failing.
  base::Result<void> StoreInspectorMetadata(const base::Context&, const Event& e) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (failures_ != 0) {
      if (failures_ > 0) --failures_;
      return base::Fail("store: unavailable");
    }
    stored_.push_back(e.id);
    return {};
  }

  // Returns a copy made under the lock, since the writer thread may append while the test
  // compares.
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  int failures_;  // negative: fail for ever
  int attempts_ = 0;
  std::vector<std::string> stored_;
};

// Collects outcomes and lets a test wait for a number of them.
class Outcomes {
 public:
  // The callback keeps a bare pointer to this object, so the Outcomes must outlive any dispatcher
  // that holds the hook.
  Dispatcher::Observe Hook() {
    return [this](std::string_view o) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(o);
      cv_.notify_all();
    };
  }
  // Waits for at least n outcomes, counting those already seen. False means thirty seconds passed
  // first, which turns a stuck writer into a failed assertion.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

Event Ev(std::string id) { return Event{.id = std::move(id), .account_id = "a", .name = "n"}; }

// Runs the dispatcher's writer on a thread for the life of the object.
class Writer {
 public:
  explicit Writer(Dispatcher& d) {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    // The lambda holds its own copy of the context because the local one ends with the
    // constructor, but only a reference to the dispatcher.
    thread_ = std::thread([&d, ctx = ctx] { d.Run(ctx); });
  }
  ~Writer() { Stop(); }
  void Stop() {
    // Makes a second call harmless: a test may stop the writer itself and the destructor then
    // finds nothing to join.
    if (!thread_.joinable()) return;
    // Cancel comes before join, otherwise join would wait for a Run that nobody has told to end.
    cancel_();
    thread_.join();
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

TEST(DispatcherTest, StoresEventsInOrder) {
  auto repo = std::make_shared<FlakyRepository>(0);
  Outcomes outcomes;
  auto d = NewDispatcher(repo, outcomes.Hook());
  EXPECT_EQ(d->retry_delay, std::chrono::seconds(1));
  // All twenty events are queued before the writer starts, so the stored order can only come from
  // the queue.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(d->Submit(Ev("e" + std::to_string(i))));
  Writer w(*d);
  ASSERT_TRUE(outcomes.WaitFor(20));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(repo->stored(), want);
  EXPECT_EQ(outcomes.Get(), std::vector<std::string>(20, "stored"));
}

TEST(DispatcherTest, RetriesThenStoresOrDrops) {
  {
    auto repo = std::make_shared<FlakyRepository>(4);
    Outcomes outcomes;
    Dispatcher d(repo, outcomes.Hook());
    // Set before the Writer exists, because Run uses the dispatcher on another thread from then
    // on.
    d.retry_delay = std::chrono::milliseconds(1);
    d.Submit(Ev("e1"));
    Writer w(d);
    // Four failures and one success make five outcomes for the single event.
    ASSERT_TRUE(outcomes.WaitFor(5));
    EXPECT_EQ(outcomes.Get(),
              (std::vector<std::string>{"retry", "retry", "retry", "retry", "stored"}));
    EXPECT_EQ(repo->stored(), std::vector<std::string>{"e1"});
  }
  {
    auto repo = std::make_shared<FlakyRepository>(-1);
    Outcomes outcomes;
    Dispatcher d(repo, outcomes.Hook());
    d.retry_delay = std::chrono::milliseconds(1);
    d.Submit(Ev("e1"));
    d.Submit(Ev("e2"));
    Writer w(d);
    // Two events with five outcomes each: four retries and the final drop.
    ASSERT_TRUE(outcomes.WaitFor(10));
    const std::vector<std::string> one = {"retry", "retry", "retry", "retry",
                                          "retry_exhausted_drop"};
    std::vector<std::string> want = one;
    want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(outcomes.Get(), want) << "five attempts per event, then the next event";
    // Joining first fixes the attempt count; a further attempt by a running writer could otherwise
    // go unnoticed.
    w.Stop();
    EXPECT_EQ(repo->attempts(), 10);
  }
}

TEST(DispatcherTest, AFullQueueDropsTheNewEvent) {
  auto repo = std::make_shared<FlakyRepository>(0);
  Outcomes outcomes;
  auto d = NewDispatcher(repo, outcomes.Hook());
  // No writer runs yet, so nothing leaves the queue and the next Submit is certain to find it
  // full.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(d->Submit(Ev(std::to_string(i))));
  EXPECT_FALSE(d->Submit(Ev("one too many")));
  EXPECT_EQ(outcomes.Get(), std::vector<std::string>{"queue_full_drop"});

  // The writer drains it; room comes back.
  Writer w(*d);
  // The one drop reported earlier counts too, hence capacity plus one. By then the queue has been
  // emptied, so the next Submit must succeed.
  ASSERT_TRUE(outcomes.WaitFor(1 + kQueueCapacity));
  EXPECT_TRUE(d->Submit(Ev("later")));
  ASSERT_TRUE(outcomes.WaitFor(2 + kQueueCapacity));
  EXPECT_EQ(repo->stored().back(), "later");
}

TEST(DispatcherTest, EndingTheContextStopsARetryWaitAtOnce) {
  auto repo = std::make_shared<FlakyRepository>(-1);
  Outcomes outcomes;
  Dispatcher d(repo, outcomes.Hook());
  // An hour is far beyond the test's patience: if cancelling did not interrupt the wait, Stop
  // would hang in join.
  d.retry_delay = std::chrono::hours(1);
  d.Submit(Ev("e1"));
  d.Submit(Ev("e2"));
  Writer w(d);
  ASSERT_TRUE(outcomes.WaitFor(1));
  w.Stop();  // returns only when Run has returned
  EXPECT_EQ(outcomes.Get(), std::vector<std::string>{"retry"});
  EXPECT_EQ(repo->attempts(), 1) << "the second event is abandoned";
}

TEST(DispatcherTest, ConcurrentSubmitters) {
  auto repo = std::make_shared<FlakyRepository>(0);
  Outcomes outcomes;
  auto d = NewDispatcher(repo, outcomes.Hook());
  Writer w(*d);
  std::vector<std::thread> threads;
  // Atomic because eight threads increment it.
  std::atomic<int> accepted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (d->Submit(Ev(std::to_string(t) + "-" + std::to_string(i)))) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads times 100 events. A refused Submit would lower the count, so the queue must have
  // room for whatever the writer has not yet taken.
  EXPECT_EQ(accepted.load(), 800);
  ASSERT_TRUE(outcomes.WaitFor(800));
  // Only the number is compared, since the threads may interleave in any order.
  EXPECT_EQ(repo->stored().size(), 800u);
}

}  // namespace
}  // namespace zolmer::platform::inspection
