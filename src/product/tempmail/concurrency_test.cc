// The service and the in-memory repository under concurrent callers: quotas hold however the
// calls interleave, and readers, the expiry sweep and deletions run beside receipts safely.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::product::tempmail {
namespace {

namespace ent = platform::entitlements;

std::unique_ptr<Service> NewTestService(std::shared_ptr<Repository> repo, ent::Snapshot plan,
                                        const base::FakeClock& clock) {
  auto resolver = std::make_shared<EntitlementResolverFunc>(
      [plan](const base::Context&, std::string_view) -> base::Result<ent::Snapshot> {
        return plan;
      });
  auto s = NewService(std::move(repo), resolver, {"mail.example.com"});
  EXPECT_TRUE(s.has_value());
  (*s)->now = clock.AsClock();
  return std::move(*s);
}

Principal Owner() { return Principal{"idn_owner", "", "acct_1", "owner@example.com", "owner", 1}; }

TEST(TempMailConcurrency, CreationsNeverExceedTheActiveQuota) {
  base::FakeClock clock(base::Time::Date(2026, 1, 1));
  auto svc = NewTestService(NewMemoryRepository(),
                            ent::Snapshot{}.WithGrant({}, {{"mail.active_mailboxes", 10},
                                                           {"mail.max_lifetime_seconds", 3600}}),
                            clock);
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r =
            svc->CreateMailboxOn(base::Context(), "", "", std::chrono::minutes(30), Owner(), "");
        if (r) {
          ++created;
        } else if (r.error().Is(kActiveMailboxQuota)) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 10);
  EXPECT_EQ(refused.load(), 70);
  EXPECT_EQ(other.load(), 0);
}

TEST(TempMailConcurrency, ReceiptsHoldTheHourlyLimitBesideReadersAndTheSweep) {
  base::FakeClock clock(base::Time::Date(2026, 1, 1));
  auto repo = NewMemoryRepository();
  auto svc = NewTestService(repo,
                            ent::Snapshot{}.WithGrant({}, {{"mail.active_mailboxes", 100},
                                                           {"mail.max_lifetime_seconds", 7200},
                                                           {"mail.messages_per_hour", 25},
                                                           {"mail.max_message_bytes", 1 << 20},
                                                           {"mail.storage_bytes", 1 << 30}}),
                            clock);
  std::vector<Mailbox> boxes;
  for (int i = 0; i < 4; ++i) {
    auto m = svc->CreateMailboxOn(base::Context(), "", "", std::chrono::hours(1), Owner(), "");
    ASSERT_TRUE(m.has_value());
    boxes.push_back(*m);
  }
  // A mailbox that is due, so the sweep has something to do while mail arrives.
  auto due = svc->CreateMailboxOn(base::Context(), "", "", std::chrono::seconds(1), Owner(), "");
  ASSERT_TRUE(due.has_value());
  clock.Advance(std::chrono::seconds(2));

  const std::string raw = "Subject: code\r\n\r\nYour code is 123456\r\n";
  std::atomic<int> stored{0}, limited{0}, other{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = svc->Receive(base::Context(), "", boxes[(t + i) % boxes.size()].address, raw);
        if (r) {
          ++stored;
        } else if (r.error().Is(kMessageRateLimit)) {
          ++limited;
        } else {
          ++other;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& b : boxes) {
        auto list = svc->Messages(base::Context(), b.id, 100, Owner());
        EXPECT_TRUE(list.has_value());
      }
      EXPECT_TRUE(svc->ListMailboxes(base::Context(), Owner(), 100).has_value());
    }
  });
  // At least one sweep, however the threads are scheduled: on a busy machine the receipts may
  // all be done before this thread first runs.
  std::thread sweeper([&] {
    do {
      EXPECT_TRUE(svc->Expire(base::Context(), 1000).has_value());
    } while (!done.load());
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  sweeper.join();
  EXPECT_EQ(stored.load(), 25);
  EXPECT_EQ(limited.load(), 35);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(repo->Mailbox(base::Context(), "acct_1", due->id).value_or(Mailbox{}).status,
            "expired");
  std::size_t kept = 0;
  for (const auto& b : boxes) {
    kept +=
        svc->Messages(base::Context(), b.id, 100, Owner()).value_or(std::vector<Message>{}).size();
  }
  EXPECT_EQ(kept, 25u);
}

}  // namespace
}  // namespace zolmer::product::tempmail
