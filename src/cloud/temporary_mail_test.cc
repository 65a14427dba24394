// Temporary mail of the hosted modes over the memory store: receiving domains, the hooks into the
// store, and the expiry loop's batches, cancellation and shutdown.
#include "cloud/temporary_mail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "account/memstore.h"
#include "base/log_writer.h"
#include "product/tempmail/memory_repository.h"
#include "support/captured_logs.h"
#include "support/scoped_env.h"

using namespace std::chrono_literals;

namespace zolmer::cloud {
namespace {

using Logs = zolmer::testing::CapturedLogs;
using zolmer::testing::ScopedEnv;

namespace tm = product::tempmail;
TEST(TemporaryMailTest, ReceivingDomains) {
  const struct {
    std::optional<std::string> list, single;
    std::string base;
    // A row with an empty list here expects opening to fail. Otherwise the order counts, and it
    // follows spelling: with b.example as the single domain, the list "a.example,b.example" keeps
    // its order, while "a.example, b.example" and "a.example,B.example" put b.example first.
    std::vector<std::string> want;  // empty: start-up fails
  } cases[] = {
      {std::nullopt, " Mail.One.Example ", "example.com", {"mail.one.example"}},
      {"a.example,b.example", "b.example", "example.com", {"a.example", "b.example"}},
      {"a.example, b.example", "b.example", "example.com", {"b.example", "a.example"}},
      {"a.example,B.example", "b.example", "example.com", {"b.example", "a.example"}},
      {"a.example", std::nullopt, "example.com", {"a.example"}},
      {std::nullopt, std::nullopt, " Example.COM. ", {"mail.example.com"}},
      {"", "  ", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.value_or("<unset>") + " | " + c.single.value_or("<unset>") + " | " +
                 c.base);
    // An unset list or single domain is a case of its own, apart from an empty one: with both
    // unset the base " Example.COM. " yields mail.example.com, while a blank pair with an empty
    // base is an error.
    ScopedEnv env{{"ZOLMER_MAIL_DOMAINS", c.list},
                  {"ZOLMER_MAIL_DOMAIN", c.single},
                  {"ZOLMER_MAIL_RESERVED_LOCAL_PARTS", std::nullopt}};
    auto rt = OpenTemporaryMail(account::NewMemStore(), "", c.base, nullptr);
    if (c.want.empty()) {
      ASSERT_FALSE(rt.has_value());
      EXPECT_TRUE(rt.error().Is(tm::kInvalidMailDomain));
      EXPECT_EQ(rt.error().message(), "temporary mail: invalid mail domain");
      continue;
    }
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    EXPECT_EQ((*rt)->service()->ReceivingDomains(), c.want);
    // The service's own domain must be the front of the receiving list, which is why the rows
    // above fix the order and not just the set.
    EXPECT_EQ((*rt)->service()->domain, c.want.front());
    EXPECT_TRUE((*rt)->Ready());
  }
}

// The service's hooks reach the store: plans, suspension, the audit log and reserved names.
TEST(TemporaryMailTest, StoreHooks) {
  // With both domain variables unset, mailboxes land on mail.example.com, as the address check
  // below expects. The reserved list has blanks, capitals and an empty entry on purpose: opening
  // must still succeed, and " Team-Inbox " must block "team-inbox".
  ScopedEnv env{{"ZOLMER_MAIL_DOMAINS", std::nullopt},
                {"ZOLMER_MAIL_DOMAIN", std::nullopt},
                {"ZOLMER_MAIL_RESERVED_LOCAL_PARTS", " Team-Inbox ,,bad_part"}};
  // The test keeps its own share of the store, so that it can read the audit log and suspend the
  // account behind the running service.
  std::shared_ptr<account::Store> store(account::NewMemStore());
  auto acme = store->CreateAccount("owner@acme.example", "acme", "pro");
  ASSERT_TRUE(acme.has_value()) << acme.error().message();
  auto rt = OpenTemporaryMail(store, "", "example.com", nullptr);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  tm::Service& svc = *(*rt)->service();
  const tm::Principal owner{.identity_id = acme->identity_id,
                            .account_id = acme->id,
                            .email = "owner@acme.example",
                            .role = "owner"};

  // The reserved list from the environment is added to the built-in one.
  auto reserved = svc.CreateMailboxOn({}, "team-inbox", "", 1h, owner, "");
  ASSERT_FALSE(reserved.has_value());
  EXPECT_TRUE(reserved.error().Is(tm::kLocalPartReserved));
  // "pro" allows a chosen local part and a week's lifetime.
  auto box = svc.CreateMailboxOn({}, "signup-tests", "", 7 * 24h, owner, "");
  ASSERT_TRUE(box.has_value()) << box.error().message();
  EXPECT_EQ(box->address, "signup-tests@mail.example.com");
  auto too_long = svc.CreateMailboxOn({}, "longer-life", "", 7 * 24h + 1s, owner, "");
  // The limit itself is allowed: 7 * 24h was accepted above, and one second more is refused.
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(tm::kInvalidMailboxLifetime));

  const std::string raw = "From: a@b.example\r\nSubject: hi\r\n\r\nYour code is 482913\r\n";
  ASSERT_TRUE(svc.Receive({}, "a@b.example", box->address, raw).has_value());
  // The expectations inside the loop check nothing when no entry matches, so this flag proves that
  // the receipt was recorded at all.
  bool receipt = false;
  for (const auto& e : store->AuditForAccount(acme->id, 50, 0)) {
    if (e.action == "mail.message_receive") {
      receipt = true;
      // Receive is given no principal, so the entry carries a fixed actor, whereas creating a
      // mailbox is recorded under the owner's email.
      EXPECT_EQ(e.actor, "mail-ingress");
      EXPECT_EQ(e.target, box->id);
    }
    if (e.action == "mailbox.create") {
      EXPECT_EQ(e.actor, "owner@acme.example");
    }
  }
  EXPECT_TRUE(receipt);

  // A suspended workspace loses access; an unknown one gets the store's own error.
  ASSERT_TRUE(store->SetSuspended(acme->id, true).has_value());
  // The mailbox already exists and has just received mail, so the refusal here can only come from
  // the suspension.
  auto denied = svc.Admit({}, box->address, 0);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Is(tm::kMailAccessDenied));
  auto unknown = svc.CreateMailboxOn(
      {}, "", "", 1h, {.identity_id = "idn_x", .account_id = "acct_gone", .role = "owner"}, "");
  ASSERT_FALSE(unknown.has_value());
  // Comparing with the store's own message shows that the error passes through unchanged, without
  // fixing its wording here.
  EXPECT_EQ(unknown.error().message(), store->AccountByID("acct_gone").error().message());
}

// A memory repository that counts Expire calls and can be told to fail or to hold a call until
// its context ends.
class ExpiryProbe : public tm::MemoryRepository {
 public:
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override {
    // Counting comes before the fail and hold branches, so failed and held calls count as well.
    // Neither of those branches reaches the real repository, so they expire nothing.
    calls++;
    limits.push_back(limit);
    if (fail) return base::Fail("database on fire");
    if (hold) {
      // in_flight must rise before entered is set: a test that has seen entered can then rely on
      // the call being counted as running.
      in_flight++;
      entered.store(true);
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      // Still inside the repository after cancellation, as a database call would be.
      std::this_thread::sleep_for(20ms);
      // Lowered only after the extra 20 ms, so anything that runs between cancellation and this
      // line still reads 1.
      in_flight--;
      return base::Fail(*ctx.Err());
    }
    return tm::MemoryRepository::Expire(ctx, now, limit);
  }

  std::atomic<int> calls{0};
  // Not synchronized, unlike the counters. It is read only by the test that runs the pass on its
  // own thread; tests with a background loop use the atomics.
  std::vector<int> limits;
  // fail and hold are plain flags, so they have to be set before a pass or a runtime starts using
  // the probe.
  bool fail = false;
  bool hold = false;
  std::atomic<bool> entered{false};
  std::atomic<int> in_flight{0};
};

std::shared_ptr<tm::Service> ServiceOver(std::shared_ptr<tm::Repository> repo) {
  // Each account resolves to a default snapshot. That is enough here because the tests using this
  // helper add mailboxes through the repository, not through the service.
  auto resolver = std::make_shared<tm::EntitlementResolverFunc>(
      [](const base::Context&, std::string_view) -> base::Result<platform::entitlements::Snapshot> {
        return platform::entitlements::Snapshot{};
      });
  auto svc = tm::NewService(std::move(repo), resolver, {"mail.example.com"});
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(svc.has_value());
  return std::move(*svc);
}

// n mailboxes, all due once the service's clock is a day ahead.
void AddDueMailboxes(tm::Repository& repo, tm::Service& svc, int n) {
  const base::Time t0 = base::Now();
  for (int i = 0; i < n; ++i) {
    tm::Mailbox m{.id = "mbx_" + std::to_string(i),
                  .account_id = "acct_1",
                  .local_part = "box-" + std::to_string(i),
                  .domain = "mail.example.com",
                  .address = "box-" + std::to_string(i) + "@mail.example.com",
                  .visibility = "private",
                  .status = "active",
                  .created_at = t0,
                  .expires_at = t0.Add(1h)};
    ASSERT_TRUE(repo.CreateMailbox({}, m, n + 1, t0).has_value());
  }
  // Mailboxes expire at t0 + 1h and the clock now stands at t0 + 24h, so each is 23 hours overdue.
  // t0 is captured by value because the clock outlives this function.
  svc.now = [t0] { return t0.Add(24h); };
}

// A full batch may have left more behind, so the pass asks again until one comes back short. With
// 1000 per batch, 999 due needs one call, 1000 needs a second that finds nothing, and 2500 takes
// three: 1000, 1000 and 500.
TEST(TemporaryMailTest, ExpiryPassRepeatsFullBatches) {
  const struct {
    int due;
    int calls;
  } cases[] = {{0, 1}, {999, 1}, {1000, 2}, {2500, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due);
    auto repo = std::make_shared<ExpiryProbe>();
    auto svc = ServiceOver(repo);
    AddDueMailboxes(*repo, *svc, c.due);
    TemporaryMailExpiryPass(base::Context::Background(), *svc);
    EXPECT_EQ(repo->calls.load(), c.calls);
    for (int limit : repo->limits) EXPECT_EQ(limit, kTemporaryMailExpiryBatch);
    // This call goes through the probe too and would add to its count and limits, so it has to
    // follow those checks.
    auto left = repo->Expire({}, svc->now(), 1000);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 0);
  }
}

TEST(TemporaryMailTest, FailedExpiryIsLoggedAndEndsThePass) {
  auto repo = std::make_shared<ExpiryProbe>();
  repo->fail = true;
  auto svc = ServiceOver(repo);
  // The capture must be in place before the pass runs. Comparing the whole list below also proves
  // that nothing else was logged.
  Logs logs;
  TemporaryMailExpiryPass(base::Context::Background(), *svc);
  EXPECT_EQ(repo->calls.load(), 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"temporary-mail expiry: database on fire"});
}

TEST(TemporaryMailTest, LoopRunsOnTicksOnlyAndStopsWhenCancelled) {
  {
    // No pass at start; cancelled between ticks, the loop ends without one.
    auto repo = std::make_shared<ExpiryProbe>();
    auto svc = ServiceOver(repo);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    // The thread holds its own copy of the context and borrows the service, which the join below
    // keeps alive long enough. With a period of one hour, the join returns promptly only if
    // cancellation interrupts the wait for the tick.
    std::thread loop([&, ctx = ctx] { RunTemporaryMailExpiry(ctx, *svc, 1h); });
    std::this_thread::sleep_for(20ms);
    cancel();
    loop.join();
    EXPECT_EQ(repo->calls.load(), 0);
  }
  {
    // With a short period the runtime expires what is due without being asked.
    auto repo = std::make_shared<ExpiryProbe>();
    auto svc = ServiceOver(repo);
    AddDueMailboxes(*repo, *svc, 3);
    TemporaryMailRuntime rt(svc, {.interval = 5ms});
    // The wait is bounded at 2000 sleeps of 1 ms, so a loop that never runs fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 2000 && repo->calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    rt.Close();
    // Read after Close, so the count is final. The 20 ms sleep further down spans four periods of
    // 5 ms, in which a loop still alive would raise it.
    const int calls = repo->calls.load();
    EXPECT_GE(calls, 1);
    auto box = repo->Mailbox({}, "acct_1", "mbx_0");
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->status, "expired");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(repo->calls.load(), calls);
  }
}

// Close during a pass: the repository is released only after the pass has returned, and no
// call of the loop comes later.
TEST(TemporaryMailTest, CloseWaitsForTheRunningPass) {
  // Repeated because the outcome depends on how the threads interleave; each round starts with a
  // fresh probe, as entered is never reset.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto repo = std::make_shared<ExpiryProbe>();
    repo->hold = true;
    auto svc = ServiceOver(repo);
    // Starts at -1 so that the 0 expected below can only have been written by the close callback.
    std::atomic<int> in_flight_at_close{-1};
    std::atomic<int> closes{0};
    Logs logs;
    // The callback refers to the locals above, so the runtime is declared after them and is
    // destroyed first.
    auto rt = std::make_unique<TemporaryMailRuntime>(
        svc, TemporaryMailRuntime::Options{.close =
                                               [&] {
                                                 in_flight_at_close = repo->in_flight.load();
                                                 closes++;
                                               },
                                           .interval = 1ms});
    while (!repo->entered.load()) std::this_thread::sleep_for(100us);
    // The pass is known to be inside Expire by now and stays there for 20 ms after cancellation. A
    // Close that did not wait for it would record 1 in flight.
    rt->Close();
    EXPECT_EQ(in_flight_at_close.load(), 0);
    EXPECT_EQ(closes.load(), 1);
    const int calls = repo->calls.load();
    rt.reset();  // a second Close: nothing more
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(repo->calls.load(), calls);
    // The cancelled pass logged its error once.
    ASSERT_EQ(logs.lines().size(), 1u);
    // Only the prefix is fixed, because the rest is the context's own error text, handed on by the
    // probe.
    EXPECT_TRUE(logs.lines()[0].starts_with("temporary-mail expiry: ")) << logs.lines()[0];
  }
}

TEST(TemporaryMailTest, ReadinessWithoutRuntimeOrService) {
  EXPECT_FALSE(TemporaryMailReady(nullptr));
  TemporaryMailRuntime empty(nullptr, {});
  EXPECT_FALSE(empty.Ready());
  empty.Close();
  auto svc = ServiceOver(tm::NewMemoryRepository());
  // This runtime does have a service, so only the failing ping can make it unready.
  TemporaryMailRuntime failing(svc, {.ping = [](const base::Context&) -> base::Result<void> {
                                 return base::Fail("no database");
                               }});
  EXPECT_FALSE(TemporaryMailReady(&failing));
}

}  // namespace
}  // namespace zolmer::cloud
