// Readers and writers of every kind on many threads at once against one memory store, then a
// check that the store is still consistent. Built with ThreadSanitizer by `./dev tsan`, where any
// unsynchronised access is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "account/audit.h"
#include "account/memstore.h"
#include "account/rules.h"

namespace zolmer::account {
namespace {

// 12 threads of 2500 operations make 30000 in all, spread over few workspaces and names so that
// threads often meet on the same entries.
constexpr int kThreads = 12;
constexpr int kOpsPerThread = 2500;
constexpr int kAccounts = 12;
constexpr int kNames = 48;

// One index ties a workspace to its raw key and its expected usage. The vectors are filled before
// the threads start and only read afterwards, so they need no lock; the usage tallies change
// during the run and are atomic.
struct Fixture {
  std::shared_ptr<MemStore> store = NewMemStore();
  std::vector<Account> accounts;
  std::vector<std::string> raw_keys;
  std::atomic<std::int64_t> usage[kAccounts] = {};
};

std::string Name(int i) { return "name-" + std::to_string(i); }

void Worker(Fixture& f, int thread, std::barrier<>& start) {
  // The seed depends on the thread number alone, 17 for thread 0 and 7936 for thread 1, so each
  // thread draws from the same random sequence in every run. How the threads interleave still
  // varies.
  std::mt19937 rng(static_cast<unsigned>(thread) * 7919u + 17u);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  MemStore& s = *f.store;
  const base::Context ctx;
  // Keys this thread issued itself. No other thread revokes them, which is why the revocation
  // below can be required to succeed.
  std::vector<Key> own_keys;
  // Holds each thread until all have arrived, so the early ones do not finish their work alone.
  start.arrive_and_wait();
  for (int op = 0; op < kOpsPerThread; ++op) {
    const int ai = pick(kAccounts);
    const Account& a = f.accounts[ai];
    const std::string name = Name(pick(kNames));
    // Thread and step together, such as "3-120", do not repeat within a run. Source ids, event
    // ids, session tokens and slugs rely on that.
    const std::string unique = std::to_string(thread) + "-" + std::to_string(op);
    // Values 0 to 18 have their own case and 19 falls to the default. Results cast to void may be
    // failures, because another thread can hold or drop the same entry. An asserted call must
    // succeed whatever the others do, and a failed assertion ends only this thread's work.
    switch (pick(20)) {
      case 0: {
        auto got = s.AccountByKey(f.raw_keys[ai]);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->account.id, a.id);
        break;
      }
      case 1:
        (void)s.ClaimName(a.id, name);
        break;
      case 2:
        (void)s.ReleaseName(a.id, name);
        break;
      case 3:
        // The name may change hands between the two calls, so nothing is asserted about the list.
        if (auto holder = s.AccountForName(name)) {
          (void)s.NamesForAccount(holder->id);
        }
        break;
      case 4:
        (void)s.SetRouteHeaders(a.id, name, "set X-T " + unique, "");
        break;
      case 5:
        (void)s.ClearRoutePolicy(a.id, name);
        break;
      case 6:
        (void)s.RoutePolicyByName(name);
        (void)s.RelayRoutePolicy(name);
        (void)s.RoutePoliciesForAccount(a.id);
        break;
      case 7:
        s.AddAudit(a.id, "worker", "stress.op", unique, "", "");
        break;
      case 8:
        (void)s.AuditForAccount(a.id, 31, pick(40));
        break;
      case 9:
        // The tally grows only after the store accepts the amount. The two are compared once the
        // threads are joined, so a brief difference does no harm.
        ASSERT_TRUE(s.AddUsage(a.id, "2025-03", 3).has_value());
        f.usage[ai].fetch_add(3);
        break;
      case 10: {
        // The date lies in March 2025, so these bytes join the same monthly counter as AddUsage:
        // one call of each adds 3 + 5 = 8.
        auto ok = s.RecordUsage(UsageRecord{.source_id = unique,
                                            .account_id = a.id,
                                            .product = "tunnels",
                                            .metric = "bytes",
                                            .quantity = 5,
                                            .occurred_at = base::Time::Date(2025, 3, 10)});
        ASSERT_TRUE(ok.has_value());
        f.usage[ai].fetch_add(5);
        break;
      }
      case 11: {
        const std::string token = "sess-" + unique;
        (void)s.PutSession(Session{
            .token = token, .account_id = a.id, .expires_at = base::Now() + std::chrono::hours(1)});
        (void)s.GetSession(token);
        // About half the sessions stay behind, so the map keeps growing while others use it.
        if (pick(2) == 0) (void)s.DeleteSession(token);
        break;
      }
      case 12:
        if (own_keys.size() < 4) {
          if (auto k = s.IssueKey(a.id, "extra", "publish", {})) own_keys.push_back(k->key);
        } else {
          // Uses the workspace stored with the key, since the one picked for this step may be
          // another.
          ASSERT_TRUE(s.RevokeKey(own_keys.back().account_id, own_keys.back().id).has_value());
          own_keys.pop_back();
        }
        break;
      case 13:
        (void)s.KeysForAccount(a.id);
        (void)s.AccountByID(a.id);
        break;
      case 14: {
        platform::billing::Event e{.id = "evt-" + unique,
                                   .payload_hash = "h",
                                   .account_id = a.id,
                                   .plan = pick(2) == 0 ? "pro" : "free"};
        ASSERT_TRUE(s.ApplyBillingTransition(ctx, e).has_value());
        break;
      }
      case 15:
        (void)s.ProductAnalytics(ctx, base::Now());
        (void)s.RelayAccountGate(a.id, "2025-03");
        break;
      case 16: {
        // Threads compete for the same workspace and name. Only the one told that it started the
        // reservation goes on to complete or fail it.
        auto begin = s.BeginIdempotency(a.id, name, "hash");
        if (begin && begin->started) {
          if (pick(2) == 0) {
            (void)s.CompleteIdempotency(a.id, name, "hash", 201, unique);
          } else {
            (void)s.FailIdempotency(a.id, name, "hash");
          }
        }
        break;
      }
      case 17: {
        // Workspaces come and go while everyone else works.
        auto churn = s.CreateAccount("", "churn-" + unique, "pro");
        ASSERT_TRUE(churn.has_value());
        (void)s.ClaimName(churn->id, "churn-name-" + unique);
        (void)s.IssueKey(churn->id, "k", "agent", {});
        s.AddAudit(churn->id, "worker", "churn", "", "", "");
        // Only this thread knows the new id, so nobody else can have deleted the workspace first.
        ASSERT_TRUE(s.DeleteAccount(churn->id).has_value());
        break;
      }
      case 18:
        (void)s.DomainsForAccount(a.id);
        (void)s.VerifiedDomainHosts();
        (void)s.RelayDomain(name + ".example.com");
        break;
      default:
        (void)s.AccountBySlug(a.slug);
        (void)s.MembersForAccount(a.id);
        break;
    }
  }
}

TEST(MemStoreStressTest, ConcurrentReadersAndWritersKeepTheStoreConsistent) {
  Fixture f;
  for (int i = 0; i < kAccounts; ++i) {
    auto a = f.store->CreateAccount("", "acct-" + std::to_string(i), i % 2 == 0 ? "pro" : "free");
    ASSERT_TRUE(a.has_value());
    auto k = f.store->IssueKey(a->id, "main", "agent", {});
    ASSERT_TRUE(k.has_value());
    f.accounts.push_back(*a);
    // The raw key is kept from the issuing result, since the store files keys by hash.
    f.raw_keys.push_back(k->raw);
  }

  // The count must equal the number of threads started, or they would wait at the barrier for
  // ever.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the fixture and barrier
    // outlive the threads, which are joined below.
    threads.emplace_back([&f, t, &start] { Worker(f, t, start); });
  }
  for (auto& t : threads) t.join();

  MemStore& s = *f.store;
  std::set<std::string> all_names;
  for (int i = 0; i < kAccounts; ++i) {
    const Account& a = f.accounts[i];
    EXPECT_EQ(s.UsageForMonth(a.id, "2025-03"), f.usage[i].load()) << a.slug;
    for (const auto& n : s.NamesForAccount(a.id)) {
      // The set spans all workspaces, so a name listed under two of them fails at the second
      // insert.
      EXPECT_TRUE(all_names.insert(n).second) << n << " is held twice";
      auto holder = s.AccountForName(n);
      ASSERT_TRUE(holder.has_value());
      EXPECT_EQ(holder->id, a.id);
    }
    // Setting and clearing headers race on the same names; a policy left with nothing configured
    // would show up here.
    for (const auto& p : s.RoutePoliciesForAccount(a.id)) EXPECT_TRUE(p.Configured());
    // The limit of 1000 is above the 500 events a workspace retains, so the whole kept chain is
    // returned. It arrives newest first and is reversed, because the check runs from the oldest
    // event onwards.
    auto events = s.AuditForAccount(a.id, 1000, 0);
    std::reverse(events.begin(), events.end());
    // Older events may have been dropped, so the check starts from the hash that the oldest kept
    // event follows.
    auto anchor = s.AuditChainAnchor(base::Context(), a.id);
    ASSERT_TRUE(anchor.has_value());
    EXPECT_TRUE(VerifyAuditChainFrom(a.id, *anchor, events).has_value()) << a.slug;
    auto auth = s.AccountByKey(f.raw_keys[i]);
    ASSERT_TRUE(auth.has_value());
  }
  // Every name held belongs to one of the long-lived workspaces: deleted ones left none behind.
  for (int i = 0; i < kNames; ++i) {
    if (auto holder = s.AccountForName(Name(i))) {
      EXPECT_TRUE(all_names.contains(Name(i)));
    }
  }
  auto analytics = s.ProductAnalytics(base::Context(), base::Now());
  ASSERT_TRUE(analytics.has_value());
  // Each churn workspace was deleted by the thread that made it, so only the 12 from the setup may
  // be counted.
  EXPECT_EQ(analytics->accounts, kAccounts);
}

}  // namespace
}  // namespace zolmer::account
