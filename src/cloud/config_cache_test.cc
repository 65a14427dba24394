/*
 * Exercises the policy, domain and account-gate caches against an in-memory store, checking when
 * an answer is reused, fetched again, served stale or replaced by a closed one. Tests write
 * straight to `mem_` while the caches read through `store_`, so `calls` counts only what the
 * caches ask and `fail` breaks reads without touching the data. Most fixture tests move `clock_`
 * by hand; the concurrency and relay-hook tests pass no clock to the caches. The plain value tests
 * use neither store nor clock and check the parsing and mapping helpers.
 */
#include "cloud/config_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "account/memstore.h"
#include "account/rules.h"
#include "net/run.h"

namespace zolmer::cloud {
namespace {

using namespace std::chrono_literals;
using account::MemStore;

// The memory store behind a switch that makes its relay reads fail, and an optional hold that
// keeps each read waiting until released (to line up concurrent misses).
class SwitchedStore final : public account::RelayConfigurationRepository {
 public:
  explicit SwitchedStore(std::shared_ptr<MemStore> inner) : inner_(std::move(inner)) {}

  base::Result<account::AccountGate> RelayAccountGate(std::string_view id,
                                                      std::string_view month) override {
    if (auto err = Enter()) return base::Fail(*err);
    return inner_->RelayAccountGate(id, month);
  }
  base::Result<std::optional<account::Domain>> RelayDomain(std::string_view host) override {
    if (auto err = Enter()) return base::Fail(*err);
    return inner_->RelayDomain(host);
  }
  base::Result<std::optional<account::RoutePolicy>> RelayRoutePolicy(
      std::string_view name) override {
    if (auto err = Enter()) return base::Fail(*err);
    return inner_->RelayRoutePolicy(name);
  }

  // Atomic because a test may flip it while caller threads are reading; it affects reads only,
  // never the writes a test makes through `mem_`.
  std::atomic<bool> fail{false};
  // Counts reads of all three kinds, failed ones included, so an unchanged count proves that an
  // answer came from memory.
  std::atomic<int> calls{0};

  // Stops reads that enter from now on; one that has already passed `Enter` carries on.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Several reads may be waiting, so all are woken, and after the inner scope has given up the
    // mutex they need to go on.
    cv_.notify_all();
  }

 private:
  // Gate in front of each read: it returns an error to pass on, or nothing when the read may go to
  // `inner_`. The mutex is released on return, so the inner reads themselves are not serialized by
  // it.
  std::optional<base::Error> Enter() {
    // Counted before the wait, so a test can see that a read has arrived while it is still held.
    ++calls;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    // Looked at after the wait, so a held read obeys the value `fail` has when it is released.
    if (fail) return base::Error::New("store: connection refused");
    return std::nullopt;
  }

  std::shared_ptr<MemStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would change the stale window and with it the ages these
    // tests rely on.
    unsetenv("ZOLMER_RELAY_SNAPSHOT_MAX_STALE");
    // The observer is set globally, outside the fixture, and captures `this`, so `TearDown` must
    // remove it before the fixture is destroyed.
    SetSnapshotObserver([this](std::string_view o) {
      // Caches can report from several threads at once in the concurrency test.
      std::lock_guard lock(outcomes_mu_);
      outcomes_.emplace_back(o);
    });
  }
  void TearDown() override { SetSnapshotObserver(nullptr); }

  // Hands over the outcomes recorded so far and empties the list, so each check covers only what
  // happened since the last one.
  std::vector<std::string> TakeOutcomes() {
    std::lock_guard lock(outcomes_mu_);
    return std::exchange(outcomes_, {});
  }

  account::Account NewAccount(std::string_view slug, std::string_view plan) {
    auto a = mem_->CreateAccount(std::string(slug) + "@example.com", slug, plan);
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  // One minute before the end of March: advancing by 61 s lands at 00:00:01 on April 1, which the
  // quota test uses to change the month.
  base::FakeClock clock_{base::Time::Date(2026, 3, 31, 23, 59, 0)};
  std::shared_ptr<MemStore> mem_ = account::NewMemStore();
  // Initialized from `mem_`, so it has to stay declared after it.
  std::shared_ptr<SwitchedStore> store_ = std::make_shared<SwitchedStore>(mem_);
  std::mutex outcomes_mu_;
  std::vector<std::string> outcomes_;
};

// Follows one entry by its age since the good read: fresh at 2 s, stale at 10 s with the store
// failing, closed at 301 s, and refreshed once the store answers again.
TEST_F(ConfigCacheTest, PolicyRefreshFreshStaleThenFailsClosedAndAsksAgain) {
  const auto a = NewAccount("acme", "pro");
  ASSERT_TRUE(mem_->ClaimName(a.id, "web").has_value());
  ASSERT_TRUE(mem_->SetRoutePolicy(a.id, "web", "", "", {}, {"10.0.0.0/8"}, 60).has_value());
  StorePolicies policies(store_, {.now = clock_.AsClock()});

  auto first = policies.Policy("web");
  ASSERT_NE(first.policy, nullptr);
  EXPECT_EQ(first.policy->realm, "web");
  EXPECT_EQ(first.policy->rate_limit, 60);
  ASSERT_EQ(first.policy->ip_deny.size(), 1u);
  clock_.Advance(2s);
  // Comparing pointers shows that the very same policy object is handed out, not an equal one
  // built again.
  EXPECT_EQ(policies.Policy("web").policy, first.policy);
  EXPECT_EQ(store_->calls.load(), 1);
  EXPECT_EQ(TakeOutcomes(), (std::vector<std::string>{"refresh", "fresh"}));

  store_->fail = true;
  clock_.Advance(8s);  // 10 s after the good answer
  // The entry is too old to be fresh, so the store is asked (call 2) and its failure makes the old
  // policy stand in.
  EXPECT_EQ(policies.Policy("web").policy, first.policy);
  EXPECT_EQ(TakeOutcomes(), (std::vector<std::string>{"stale"}));

  // 10 s have already passed since the good answer, so this puts the entry's age at 5 min 1 s,
  // just beyond the default window.
  clock_.Set(clock_.Now() + (5min + 1s - 10s));
  for (int i = 0; i < 2; ++i) {
    auto closed = policies.Policy("web");
    ASSERT_NE(closed.policy, nullptr);
    // The stored policy denies one network and the closed one denies two, so the size tells them
    // apart.
    EXPECT_EQ(closed.policy->ip_deny.size(), 2u);
    EXPECT_TRUE(closed.policy->ip_allow.empty());
    EXPECT_EQ(closed.policy->realm, "web");
    EXPECT_EQ(closed.policy->rate_limit, 0);
  }
  EXPECT_EQ(TakeOutcomes(),
            (std::vector<std::string>{"expired_fail_closed", "expired_fail_closed"}));
  EXPECT_EQ(store_->calls.load(), 4);  // nothing was written, so each call asked the store

  store_->fail = false;
  EXPECT_EQ(policies.Policy("web").policy->ip_deny.size(), 1u);
  EXPECT_EQ(TakeOutcomes(), (std::vector<std::string>{"refresh"}));
}

TEST_F(ConfigCacheTest, NameWithoutPolicyIsCachedAsNoneAndTheWindowFollowsTheVariable) {
  StorePolicies policies(store_, {.now = clock_.AsClock()});
  // Having no policy is a real answer, unlike a failure: it is null and is cached, which is why
  // the second lookup makes no call.
  EXPECT_EQ(policies.Policy("nobody").policy, nullptr);
  EXPECT_EQ(policies.Policy("nobody").policy, nullptr);
  EXPECT_EQ(store_->calls.load(), 1);

  // Set after the cache was built, so the 30 s window below shows that the variable is not fixed
  // at construction.
  setenv("ZOLMER_RELAY_SNAPSHOT_MAX_STALE", "30s", 1);
  clock_.Advance(3s);
  EXPECT_EQ(policies.Policy("nobody").outcome, "refresh");
  store_->fail = true;
  clock_.Advance(29s);
  EXPECT_EQ(policies.Policy("nobody").outcome, "stale");
  // Exactly 30 s after the refresh: the end of the window is already outside it, as 29 s was still
  // stale.
  clock_.Advance(1s);
  EXPECT_EQ(policies.Policy("nobody").outcome, "expired_fail_closed");
  unsetenv("ZOLMER_RELAY_SNAPSHOT_MAX_STALE");
}

TEST(ConfigCacheValues, StoredPolicyMapping) {
  account::RoutePolicy stored;
  stored.basic_user = "ann";
  stored.basic_hash = "$2a$10$hash";
  stored.ip_allow = {"192.0.2.0/24", "not-a-network", "2001:db8::/32"};
  stored.ip_deny = {"10.0.0.1"};  // no prefix length: left out
  stored.webhook_provider = "github";
  stored.webhook_secret = "s";
  stored.req_headers = "set X-A 1";
  stored.oidc = {"github", "id", "secret", {"@example.com"}};
  // The realm comes from the name passed here, not from the stored policy. Entries that do not
  // parse as networks are skipped and the rest keep their order, so three allow entries become
  // two.
  auto p = RelayPolicyFrom(stored, "shop-acme");
  EXPECT_EQ(p.realm, "shop-acme");
  EXPECT_EQ(p.basic_hash, "$2a$10$hash");
  ASSERT_EQ(p.ip_allow.size(), 2u);
  EXPECT_EQ(p.ip_allow[0].String(), "192.0.2.0/24");
  EXPECT_EQ(p.ip_allow[1].String(), "2001:db8::/32");
  EXPECT_TRUE(p.ip_deny.empty());
  EXPECT_TRUE(p.oidc.on());
  EXPECT_EQ(p.oidc.allowed, std::vector<std::string>{"@example.com"});

  // One network for all of IPv4 and one for all of IPv6, so no client address is left outside the
  // deny list.
  auto closed = FailClosedPolicy("x");
  ASSERT_EQ(closed.ip_deny.size(), 2u);
  EXPECT_EQ(closed.ip_deny[0].String(), "0.0.0.0/0");
  EXPECT_EQ(closed.ip_deny[1].String(), "::/0");
}

TEST(ConfigCacheValues, VariablesAndSizes) {
  struct {
    std::string text;
    base::Duration want;
  } stale[] = {{"", 5min}, {"10s", 5min}, {"soon", 5min}, {"30s", 30s},
               {"2h", 2h}, {"-1h", 5min}, {"29.9s", 5min}};
  // 30 s is the smallest window accepted. Shorter, negative or unreadable text gives the 5 min
  // default instead of being raised to the minimum, so "29.9s" yields 5 min.
  for (const auto& c : stale) EXPECT_EQ(SnapshotMaxStaleFrom(c.text), c.want) << c.text;

  struct {
    std::string text;
    int want;
  } replicas[] = {{"", 1},      {"0", 1},  {"101", 1}, {"abc", 1}, {"3", 3},
                  {"100", 100}, {"-2", 1}, {"3x", 1},  {"+4", 4},  {"99999999999999999999", 1}};
  // Only whole numbers from 1 to 100 count. Others fall back to 1 and are not clamped: "101" gives
  // 1, not 100, and so does a number too large for an int.
  for (const auto& c : replicas) EXPECT_EQ(ConfiguredRelayReplicasFrom(c.text), c.want) << c.text;

  struct {
    std::int64_t bytes;
    std::string want;
  } sizes[] = {{10LL << 30, "10 GB"},        {(3LL << 29), "1 GB"}, {500LL << 20, "500 MB"},
               {(1LL << 30) - 1, "1023 MB"}, {0, "0 MB"},           {1LL << 30, "1 GB"}};
  // Units are powers of 1024 and fractions are cut off: 3 << 29 bytes is 1.5 units and prints "1
  // GB", while one byte below 1 << 30 prints "1023 MB".
  for (const auto& c : sizes) EXPECT_EQ(HumanGB(c.bytes), c.want) << c.bytes;
}

TEST_F(ConfigCacheTest, DomainsAnswerOnlyVerifiedHostsAndFallBackWhileTheStoreFails) {
  const auto a = NewAccount("acme", "pro");
  ASSERT_TRUE(mem_->ClaimName(a.id, "web").has_value());
  auto d = mem_->AddDomain(a.id, "app.example.com", "web");
  ASSERT_TRUE(d.has_value());
  StoreDomains domains(store_, {.now = clock_.AsClock()});

  // This lookup also caches the "no route" answer, which is why verifying the domain does not show
  // until the entry is 3 s old.
  EXPECT_EQ(domains.RouteForHostNow("app.example.com"), std::nullopt);  // pending
  ASSERT_TRUE(mem_->SetDomainStatus(a.id, d->id, "verified").has_value());
  clock_.Advance(2s);
  EXPECT_EQ(domains.RouteForHostNow("app.example.com"), std::nullopt);  // still the cached answer
  EXPECT_EQ(store_->calls.load(), 1);
  clock_.Advance(1s);
  EXPECT_EQ(domains.RouteForHostNow("app.example.com"), "web");

  store_->fail = true;
  clock_.Advance(4min);
  EXPECT_EQ(domains.RouteForHostNow("app.example.com"), "web");
  // Now exactly 5 min since the last good read, so the stale route is dropped.
  clock_.Advance(1min);
  EXPECT_EQ(domains.RouteForHostNow("app.example.com"), std::nullopt);
  // A host that was never looked up has no old answer to fall back on.
  EXPECT_EQ(domains.RouteForHostNow("stranger.example.net"), std::nullopt);
}

TEST_F(ConfigCacheTest, GateQuotaBoundaryAndSuspension) {
  const auto month = account::MonthOf(clock_.Now());
  const auto full = NewAccount("full", "free");
  const auto under = NewAccount("under", "free");
  // Usage equal to the limit blocks and one byte less passes, so the comparison includes the limit
  // itself.
  ASSERT_TRUE(mem_->AddUsage(full.id, month, 10LL << 30).has_value());
  ASSERT_TRUE(mem_->AddUsage(under.id, month, (10LL << 30) - 1).has_value());
  AccountGate gate(store_, {.now = clock_.AsClock()});

  auto blocked = gate.Check(full.id);
  EXPECT_TRUE(blocked.blocked);
  EXPECT_FALSE(blocked.retryable);
  EXPECT_EQ(blocked.reason,
            "monthly bandwidth limit reached on the free plan (10 GB). It resets next month — or "
            "upgrade for more.");
  // Also caches a passing verdict for `under`, which is 76 s old when the suspension is checked
  // below.
  EXPECT_FALSE(gate.Check(under.id).blocked);

  // A new month lifts the block at the next refresh.
  clock_.Advance(61s);
  EXPECT_FALSE(gate.Check(full.id).blocked);

  // Suspension: blocked; unsuspended, it passes again within 15 seconds.
  ASSERT_TRUE(mem_->SetSuspended(under.id, true).has_value());
  clock_.Advance(15s);
  EXPECT_EQ(gate.Check(under.id).reason, kGateSuspended);
  ASSERT_TRUE(mem_->SetSuspended(under.id, false).has_value());
  // The blocked verdict is 14 s old and still served; one second later it is read again.
  clock_.Advance(14s);
  EXPECT_TRUE(gate.Check(under.id).blocked);
  clock_.Advance(1s);
  EXPECT_FALSE(gate.Check(under.id).blocked);
}

TEST_F(ConfigCacheTest, GateQuotaOfZeroNeverBlocks) {
  auto catalog = platform::entitlements::NewCatalog(
      {{"tunnels", "free", {}, {{"tunnels.monthly_bytes", 0}}}}, {{"tunnels", "free"}});
  const auto a = NewAccount("acme", "free");
  // 1 << 50 bytes is far beyond the free plan's usual 10 GB, so only the zero in this catalog can
  // let the account pass.
  ASSERT_TRUE(mem_->AddUsage(a.id, account::MonthOf(clock_.Now()), 1LL << 50).has_value());
  AccountGate gate(store_, {.now = clock_.AsClock(), .catalog = catalog});
  EXPECT_FALSE(gate.Check(a.id).blocked);
}

TEST_F(ConfigCacheTest, GateFailsClosedForFifteenSecondsAndUsesStaleVerdicts) {
  const auto a = NewAccount("acme", "free");
  AccountGate gate(store_, {.now = clock_.AsClock()});

  // The store fails before any verdict exists, so there is nothing stale to use and the gate
  // blocks, marked as retryable.
  store_->fail = true;
  auto v = gate.Check(a.id);
  EXPECT_TRUE(v.blocked);
  EXPECT_TRUE(v.retryable);
  EXPECT_EQ(v.reason, kGateUnavailable);
  store_->fail = false;
  // The store is healthy again, yet the failure verdict is kept: blocked at 2 s and 14 s of age,
  // asked again at 15 s.
  clock_.Advance(2s);
  EXPECT_TRUE(gate.Check(a.id).blocked);
  clock_.Advance(12s);
  EXPECT_TRUE(gate.Check(a.id).blocked);
  clock_.Advance(1s);
  EXPECT_FALSE(gate.Check(a.id).blocked);

  // A good verdict stands in while the store fails, without being rewritten.
  store_->fail = true;
  clock_.Advance(4min);
  EXPECT_FALSE(gate.Check(a.id).blocked);
  // The good verdict is now 301 s old. Had the stale use at 4 min renewed it, it would be only 61
  // s old and still pass.
  clock_.Advance(61s);
  EXPECT_EQ(gate.Check(a.id).reason, kGateUnavailable);

  // An id the store does not hold counts as a failure.
  store_->fail = false;
  EXPECT_EQ(gate.Check("no-such-id").reason, kGateUnavailable);
}

TEST_F(ConfigCacheTest, CachesStayWithinTheirBoundAndDropExpiredEntriesFirst) {
  StoreDomains domains(store_, {.now = clock_.AsClock(), .max_entries = 3});
  domains.RouteForHostNow("old.example.com");
  clock_.Advance(6min);  // past its stale window
  domains.RouteForHostNow("a.example.com");
  domains.RouteForHostNow("b.example.com");
  domains.RouteForHostNow("c.example.com");
  EXPECT_EQ(domains.size(), 3u);
  domains.RouteForHostNow("d.example.com");  // the oldest live entry (a) gives way
  EXPECT_EQ(domains.size(), 3u);

  // The clock stands still from here on, so entries cannot age and a new call can only mean that
  // the host was evicted.
  const int before = store_->calls.load();
  for (const char* host : {"b.example.com", "c.example.com", "d.example.com"}) {
    domains.RouteForHostNow(host);
  }
  EXPECT_EQ(store_->calls.load(), before);  // all three still answered from memory
  domains.RouteForHostNow("a.example.com");
  EXPECT_EQ(store_->calls.load(), before + 1);

  for (int i = 0; i < 200; ++i) domains.RouteForHostNow(fmt::format("h{}.example.com", i));
  EXPECT_EQ(domains.size(), 3u);
}

TEST_F(ConfigCacheTest, ConcurrentMissesOfOneKeyAskTheStoreOnce) {
  const auto a = NewAccount("acme", "free");
  StorePolicies policies(store_);
  AccountGate gate(store_);
  // Eight callers miss one key of a cache while the store holds the first call; they share it.
  // A caller that a slow scheduler lets in only as the answer is being written may ask once more.
  auto misses = [&](const std::function<void()>& ask) {
    const int before = store_->calls.load();
    store_->Hold();
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ++started;
        ask();
      });
    }
    while (started < 8 || store_->calls.load() == before) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let the other callers join the call in flight
    store_->Release();
    for (auto& t : threads) t.join();
    return store_->calls.load() - before;
  };
  const int policy_calls = misses([&] { EXPECT_EQ(policies.Policy("web").policy, nullptr); });
  EXPECT_GE(policy_calls, 1);
  EXPECT_LE(policy_calls, 2);
  std::atomic<int> blocked{0};
  const int gate_calls = misses([&] {
    if (gate.Check(a.id).blocked) ++blocked;
  });
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_GE(gate_calls, 1);
  EXPECT_LE(gate_calls, 4);  // a verdict reads the workspace and its month's usage
}

TEST_F(ConfigCacheTest, RelayHooksAnswerFreshEntriesAndAskTheStoreOffTheCaller) {
  const auto a = NewAccount("acme", "pro");
  ASSERT_TRUE(mem_->ClaimName(a.id, "web").has_value());
  ASSERT_TRUE(mem_->SetRoutePolicy(a.id, "web", "", "", {"192.0.2.0/24"}, {}, 0).has_value());
  ASSERT_TRUE(mem_->SetSuspended(a.id, true).has_value());
  auto policies = std::make_shared<StorePolicies>(store_);
  auto domains = std::make_shared<StoreDomains>(store_);
  auto gate = std::make_shared<AccountGate>(store_);
  auto guard = gate->Guard();

  net::RunSync([&]() -> net::Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto p = co_await policies->PolicyFor("web");
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(co_await domains->RouteForHost("app.example.com"), std::nullopt);
      auto g = co_await guard(a.id);
      EXPECT_EQ(g.reason, kGateSuspended);
    }
  }());
  // Three rounds over three caches make one read each: 9 lookups, 3 calls. The missing domain
  // counts too, as its empty answer is cached like the others.
  EXPECT_EQ(store_->calls.load(), 3);
}

}  // namespace
}  // namespace zolmer::cloud
