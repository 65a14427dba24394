#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "account/contract/concurrency_contract.h"
#include "account/pgstore_testing.h"

namespace zolmer::account {

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(PgStore, ConcurrencyContract, ::testing::Types<PgStoreFactory>);
}  // namespace contract

namespace {

TEST(PgStoreRaceTest, FirstAdditionsToAMonthAreNeverLost) {
  auto store = testing::NewTestStore();
  auto a = store->CreateAccount("", "acme", "free");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string month = "2025-0" + std::to_string(round + 1);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 1; i <= kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        EXPECT_TRUE(store->AddUsage(a->id, month, i).has_value());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->UsageForMonth(a->id, month), kThreads * (kThreads + 1) / 2) << month;
  }
}

}  // namespace
}  // namespace zolmer::account
