// The PostgreSQL store under concurrent writers of one audit chain; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "account/audit.h"
#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"

namespace zolmer::account {
namespace {

// 50 writers append to one workspace's chain while a longer transaction holds an event of its
// own: every event chains after exactly one other, and the whole log verifies.
TEST(PgStoreAuditRaceTest, ConcurrentWritersKeepOneChain) {
  auto store = testing::NewTestStore();
  testing::InsertAccount(*store, "acme");
  constexpr int kThreads = 50;
  constexpr int kEach = 4;

  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  // The longer transaction: its insert takes the chain's lock and keeps it until the commit.
  threads.emplace_back([&] {
    const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    auto tx = store->pool().Begin(ctx);
    start.arrive_and_wait();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto in = tx->Exec(ctx,
                       "INSERT INTO audit_events (account_id, at, actor, action) "
                       "VALUES ('acme', now(), 'job', 'export.run')");
    ASSERT_TRUE(in.has_value()) << in.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(tx->Commit(ctx).has_value());
  });
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int j = 0; j < kEach; ++j) {
        store->AddAudit("acme", "writer-" + std::to_string(i), "thing.do", std::to_string(j), "",
                        "");
      }
    });
  }
  for (auto& t : threads) t.join();

  auto events = store->AuditForAccount("acme", 1000, 0);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  std::reverse(events.begin(), events.end());
  auto verified = VerifyAuditChainFrom("acme", "", events);
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
  std::set<std::string> prev;
  for (const auto& e : events) EXPECT_TRUE(prev.insert(e.prev_hash).second) << e.id;
}

}  // namespace
}  // namespace zolmer::account
