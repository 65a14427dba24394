/*
 * Lets eight threads call the same store operation at once and counts the successes. Each test
 * prepares its data on one thread, hands the contested call to Race, and reads the store again
 * after all threads have been joined. The count and the stored state are both checked, since a
 * store could report the right number and still keep too much.
 */
#pragma once

// Atomicity under concurrent callers: of several racing check-and-update calls, exactly the
// permitted number succeed.

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "account/contract/fixture.h"

namespace zolmer::account::contract {

template <typename Factory>
class ConcurrencyContract : public StoreContract<Factory> {
 protected:
  static constexpr int kThreads = 8;

  // Runs body(i) on kThreads threads released together; returns how many returned true.
  int Race(const std::function<bool(int)>& body) {
    // Threads start one after another, so without the barrier the first could finish before the
    // last exists and nothing would overlap.
    std::barrier start(kThreads);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop goes on changing it. The other captures are
      // references and stay valid because Race joins the threads before it returns.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (body(i)) wins.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    return wins.load();
  }
};

TYPED_TEST_SUITE_P(ConcurrencyContract);

TYPED_TEST_P(ConcurrencyContract, OneWorkspaceWinsAName) {
  Store& s = this->store();
  std::vector<Account> accounts;
  for (int i = 0; i < this->kThreads; ++i) {
    accounts.push_back(this->NewAccount("racer-" + std::to_string(i)));
  }
  for (int round = 0; round < 5; ++round) {
    const std::string name = "contested-" + std::to_string(round);
    const int wins =
        this->Race([&](int i) { return s.ClaimName(accounts[i].id, name).has_value(); });
    EXPECT_EQ(wins, 1);
    auto holder = s.AccountForName(name);
    ASSERT_TRUE(holder.has_value());
    // The winner gives the name back each round; otherwise one that kept winning would reach its
    // limit of three names and distort later rounds.
    EXPECT_EQ(s.NamesForAccount(holder->id).size(), 1u);
    EXPECT_SUCCEEDS(s.ReleaseName(holder->id, name));
  }
}

// Eight different names never collide, so the free plan's limit of three is the one thing that can
// refuse a claim.
TYPED_TEST_P(ConcurrencyContract, TheTunnelLimitHoldsUnderRacingClaims) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  const int wins =
      this->Race([&](int i) { return s.ClaimName(a.id, "n" + std::to_string(i)).has_value(); });
  EXPECT_EQ(wins, 3);
  EXPECT_EQ(s.NamesForAccount(a.id).size(), 3u);
}

// The started request is never finished, so the other seven callers must be told it is in
// progress.
TYPED_TEST_P(ConcurrencyContract, OneRequestStartsPerIdempotencyKey) {
  auto idem = this->template Need<IdempotencyStore>();
  ASSERT_NE(idem, nullptr);
  std::atomic<int> in_progress{0};
  const int started = this->Race([&](int) {
    auto r = idem->BeginIdempotency("acct", "key", "hash");
    if (!r && r.error().Is(kIdempotencyInProgress)) in_progress.fetch_add(1);
    return r.has_value() && r->started;
  });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(in_progress.load(), this->kThreads - 1);
}

TYPED_TEST_P(ConcurrencyContract, AUsageRecordCountsOnce) {
  Store& s = this->store();
  auto ledger = this->template Need<UsageRecorder>();
  ASSERT_NE(ledger, nullptr);
  const Account a = this->NewAccount("acme");
  const UsageRecord r{.source_id = "flush",
                      .account_id = a.id,
                      .product = "tunnels",
                      .metric = "bytes",
                      .quantity = 10,
                      .occurred_at = this->Now()};
  const int ok = this->Race([&](int) { return ledger->RecordUsage(r).has_value(); });
  EXPECT_EQ(ok, this->kThreads);  // resending the same record is no error
  // Eight accepted sends of 10 still count as 10, not 80.
  EXPECT_EQ(s.UsageForMonth(a.id, MonthOf(this->Now())), 10);
}

// Each thread brings its own password, but the token works for one of them.
TYPED_TEST_P(ConcurrencyContract, AnInvitationIsAcceptedOnce) {
  Store& s = this->store();
  const Account a = this->NewAccount("acme");
  auto m = s.AddMember(a.id, "bob@example.com", "member");
  ASSERT_TRUE(m.has_value());
  const int accepted = this->Race([&](int i) {
    return s.AcceptInvite(m->invite_token, "password number " + std::to_string(i)).has_value();
  });
  EXPECT_EQ(accepted, 1);
}

REGISTER_TYPED_TEST_SUITE_P(ConcurrencyContract, OneWorkspaceWinsAName,
                            TheTunnelLimitHoldsUnderRacingClaims, OneRequestStartsPerIdempotencyKey,
                            AUsageRecordCountsOnce, AnInvitationIsAcceptedOnce);

}  // namespace zolmer::account::contract
