// Privacy workers in two stores on one database (two pools, as two processes have): every job
// runs once, and one deletion per workspace is open however the requests race. Also run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include "account/errors.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "account/privacy_worker.h"

namespace zolmer::account {
namespace {

using namespace std::chrono_literals;

// Two handles opened separately on one fresh database. What keeps a job taken through one from
// being taken through the other has to be visible in the database.
struct TwoStores {
  std::shared_ptr<PgStore> a, b;
};

TwoStores Open() {
  auto url = testing::FreshDatabase();
  EXPECT_TRUE(url.has_value());
  auto a = testing::OpenTestStore(*url);
  auto b = testing::OpenTestStore(*url);
  EXPECT_TRUE(a.has_value() && b.has_value());
  return {*a, *b};
}

TEST(PgStorePrivacyRaceTest, WorkersOfTwoStoresRunEachJobOnce) {
  auto s = Open();
  const base::Context ctx;
  std::vector<PrivacyJob> jobs;
  for (int i = 0; i < 12; ++i) {
    const std::string ws = testing::InsertNewWorkspace(*s.a, "ws-" + std::to_string(i));
    // Requests alternate between the stores. Jobs 0 to 5 are exports and 6 to 11 deletions, each
    // in its own workspace, so no two deletions compete here.
    auto job = (i % 2 ? s.b : s.a)->RequestPrivacyJob(ctx, ws, i < 6 ? "export" : "delete");
    ASSERT_TRUE(job.has_value()) << job.error().message();
    jobs.push_back(*job);
  }

  std::atomic<int> processed{0}, failed{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto [run_ctx, stop] = base::Context::Background().WithCancel();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w, run_ctx = run_ctx] {
      RunPrivacyWorker(run_ctx, w % 2 ? *s.b : *s.a, 1ms,
                       [&](const base::Error& err) {
                         // The count rises before the text is stored, so the main thread can see a
                         // failure whose message is not in the list yet; hence the check for an
                         // empty list below.
                         ++failed;
                         std::lock_guard lock(mu);
                         errors.push_back(err.message());
                       },
                       {[&](std::string_view outcome) {
                         if (outcome == kPrivacyOutcomeProcessed) ++processed;
                       }});
    });
  }
  // Waits at most 6000 times 10 ms, about a minute. Failures count towards the 12 as well, so a
  // failing run does not use up the whole wait.
  for (int i = 0; i < 6000 && processed.load() + failed.load() < 12; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // room for a second run of some job, were there one
  // Passes cut short by the stop below fail with the ended context; only those before count.
  const int failed_before_stop = failed.load();
  std::vector<std::string> errors_before_stop;
  {
    std::lock_guard lock(mu);
    errors_before_stop = errors;
  }
  stop();
  // The threads hold the counters, the mutex and the stores by reference, so they must end before
  // the final reads and before those locals go away.
  for (auto& t : workers) t.join();

  EXPECT_EQ(processed.load(), 12);
  EXPECT_EQ(failed_before_stop, 0) << (errors_before_stop.empty() ? "" : errors_before_stop[0]);
  for (const PrivacyJob& j : jobs) {
    auto got = s.b->PrivacyJob(ctx, j.account_id, j.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, "completed") << j.kind;
    EXPECT_EQ(got->attempts, 1) << j.kind;
  }
  // The six deletions leave one ledger row each and remove their account; the six exports leave
  // theirs in place.
  EXPECT_EQ(testing::SqlText(*s.a, "SELECT count(*) FROM privacy_deletion_ledger"), "6");
  EXPECT_EQ(testing::SqlText(*s.a, "SELECT count(*) FROM accounts"), "6");
}

TEST(PgStorePrivacyRaceTest, OneDeletionPerWorkspaceIsOpen) {
  auto s = Open();
  const std::string ws = testing::InsertNewWorkspace(*s.a, "acme");
  std::atomic<int> accepted{0}, refused{0};
  // Holds the six threads until the last has arrived, so that the requests overlap.
  std::barrier start(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto job = (i % 2 ? s.b : s.a)->RequestPrivacyJob(base::Context(), ws, "delete");
      if (job) {
        ++accepted;
      } else if (PgSqlState(job.error()) == kPgUniqueViolation) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // No worker runs here, so the winning deletion stays open throughout. A request that fails for
  // another reason is counted in neither total, and the sum falls short of 6.
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), 5);
}

}  // namespace
}  // namespace zolmer::account
