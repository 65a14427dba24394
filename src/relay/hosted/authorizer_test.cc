/*
 * Runs the account authorizer over the in-memory store, wrapped so that key look-ups and name
 * claims can be made to fail on demand. The fixture creates three workspaces and keys for two of
 * them, and its Authorize helper runs the coroutine to its end, so that tests read as plain calls.
 * Tests also use the memory store directly, past the wrapper, to issue keys, hold a name for
 * another workspace and see which claims remain.
 */
#include "relay/hosted/authorizer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "account/errors.h"
#include "account/memstore.h"
#include "net/run.h"

namespace zolmer::relay::hosted {
namespace {

// The memory store, with outages on demand.
class FlakyStore final : public account::TunnelAccountStore {
 public:
  explicit FlakyStore(std::shared_ptr<account::MemStore> s) : s_(std::move(s)) {}
  // Atomic because the test thread sets these flags while the authorizer calls the store from the
  // blocking pool.
  std::atomic<bool> lookup_down{false}, claim_down{false};

  base::Result<account::KeyedAccount> AccountByKey(std::string_view raw) override {
    // A plain error, matching none of the account refusals, so Classify has to treat it as an
    // outage.
    if (lookup_down) return base::Fail("store: connection refused");
    return s_->AccountByKey(raw);
  }
  std::optional<account::Account> AccountForName(std::string_view n) override {
    return s_->AccountForName(n);
  }
  base::Result<void> ClaimName(std::string_view a, std::string_view n) override {
    if (claim_down) return base::Fail("store: connection reset");
    return s_->ClaimName(a, n);
  }
  base::Result<account::IssuedKey> IssueKey(std::string_view a, std::string_view l,
                                            std::string_view sc, base::Time e) override {
    return s_->IssueKey(a, l, sc, e);
  }
  std::vector<account::Key> KeysForAccount(std::string_view a) override {
    return s_->KeysForAccount(a);
  }
  std::vector<std::string> NamesForAccount(std::string_view a) override {
    return s_->NamesForAccount(a);
  }
  base::Result<void> ReleaseName(std::string_view a, std::string_view n) override {
    return s_->ReleaseName(a, n);
  }
  base::Result<void> RevokeKey(std::string_view a, std::string_view k) override {
    return s_->RevokeKey(a, k);
  }

 private:
  std::shared_ptr<account::MemStore> s_;
};

class HostedAuthTest : public ::testing::Test {
 protected:
  HostedAuthTest() : mem_(account::NewMemStore()), store_(std::make_shared<FlakyStore>(mem_)) {
    auth_ = NewAccountAuthorizer(store_);
    pro_ = *mem_->CreateAccount("pro@example.com", "acme", "pro");
    free_ = *mem_->CreateAccount("free@example.com", "bolt", "free");
    other_ = *mem_->CreateAccount("o@example.com", "other", "pro");
    // The empty expiry leaves these keys usable; RefusalTexts passes a past time to get an expired
    // one.
    pro_key_ = mem_->IssueKey(pro_.id, "laptop", "agent", {})->raw;
    free_key_ = mem_->IssueKey(free_.id, "laptop", "agent", {})->raw;
  }

  // The default address lies outside the network list of the service token in RefusalTexts, which
  // the last check there depends on when it passes another address.
  Authorization Authorize(const std::string& key, std::vector<std::string> routes,
                          const std::string& ip = "192.0.2.7") {
    return net::RunSync(auth_->Authorize(key, std::move(routes), ip));
  }

  // Shared with store_, which is built from it, so it has to be declared first.
  std::shared_ptr<account::MemStore> mem_;
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<Authorizer> auth_;
  account::Account pro_, free_, other_;
  std::string pro_key_, free_key_;
};

// Covers both naming schemes: the pro plan keeps the route name in front of the slug, the free
// plan gets a label derived from the account id and the route.
TEST_F(HostedAuthTest, NamesPerPlanAreStable) {
  auto a = Authorize(pro_key_, {"api"});
  ASSERT_TRUE(a.allowed) << a.reason;
  EXPECT_EQ(a.account_id, pro_.id);
  EXPECT_EQ(a.names.at("api"), "api-acme");

  auto f = Authorize(free_key_, {"api"});
  ASSERT_TRUE(f.allowed) << f.reason;
  const std::string name = f.names.at("api");
  EXPECT_EQ(name, product::tunnels::StableFreeLabel(free_.id, "api") + "-bolt");
  // The label is "t" and eight characters, so the whole name has 9 + 1 + 4 = 14 characters.
  EXPECT_EQ(name.size(), std::string("t12345678-bolt").size());
  // A reconnect before release claims the name again and gets it.
  auto again = Authorize(free_key_, {"api"});
  // No Release came in between, so this shows that a workspace's own claim does not count as
  // taken.
  ASSERT_TRUE(again.allowed) << again.reason;
  EXPECT_EQ(again.names.at("api"), name);
}

TEST_F(HostedAuthTest, RefusalTexts) {
  auto sa = mem_->CreateServiceAccount(pro_.id, "ci");
  ASSERT_TRUE(sa);
  // A service token is used here because its issue call takes a network list, which IssueKey does
  // not.
  const std::string net_key =
      mem_->IssueServiceToken(pro_.id, sa->id, "ci", {"tunnels:publish"}, {"10.0.0.0/8"}, {})->raw;
  const std::string readonly_key = mem_->IssueKey(pro_.id, "ro", "readonly", {})->raw;
  // An expiry one hour in the past makes the key expired from the start.
  const std::string expired_key =
      mem_->IssueKey(pro_.id, "old", "agent", base::Now() - std::chrono::hours(1))->raw;
  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> routes;
    std::string ip;
    std::string want;
  };
  // Unknown and expired keys share one text, so the agent is not told which it was. With no routes
  // nothing gets claimed, and the answer is the text for a taken name.
  const std::vector<Case> cases = {
      {"unknown key",
       "zk_not_a_key",
       {"api"},
       "192.0.2.7",
       "invalid or expired API key \u2014 copy a fresh one from your dashboard"},
      {"expired key",
       expired_key,
       {"api"},
       "192.0.2.7",
       "invalid or expired API key \u2014 copy a fresh one from your dashboard"},
      {"read-only key from an allowed network",
       readonly_key,
       {"api"},
       "10.1.2.3",
       "this key is read-only \u2014 it can't publish tunnels"},
      {"network outside the key's list",
       net_key,
       {"api"},
       "192.0.2.7",
       "this key is not allowed from your network"},
      {"no routes",
       pro_key_,
       {},
       "192.0.2.7",
       "that name is already taken \u2014 try a different one"},
  };
  for (const auto& c : cases) {
    auto a = Authorize(c.key, c.routes, c.ip);
    EXPECT_FALSE(a.allowed) << c.what;
    EXPECT_EQ(a.reason, c.want) << c.what;
    // These refusals are final: an agent that tried again with the same key and routes would get
    // the same answer.
    EXPECT_FALSE(a.retryable) << c.what;
  }
  // The same network-limited key from inside its network publishes.
  auto inside = Authorize(net_key, {"api"}, "10.9.9.9");
  EXPECT_TRUE(inside.allowed) << inside.reason;
}

TEST_F(HostedAuthTest, QuotaAndNameTaken) {
  // The free plan allows 3 active names.
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(Authorize(free_key_, {n}).allowed);
  // The three names claimed above are still held, so a fourth route goes over the limit.
  auto over = Authorize(free_key_, {"d"});
  EXPECT_FALSE(over.allowed);
  EXPECT_EQ(over.reason,
            "tunnel limit reached \u2014 the free plan allows 3. Stop a tunnel or upgrade to Pro.");
  EXPECT_FALSE(over.retryable);

  // Another workspace holds the first name: accepted with the second only, and the refused
  // route leaves no claim behind.
  ASSERT_TRUE(mem_->ClaimName(other_.id, "api-acme"));
  auto two = Authorize(pro_key_, {"api", "web"});
  ASSERT_TRUE(two.allowed) << two.reason;
  // One taken name does not refuse the session: "api" is left out of the map and "web" is
  // published.
  EXPECT_EQ(two.names, (std::map<std::string, std::string>{{"web", "web-acme"}}));
  // With "api" as the sole route no name is left to publish, so the same conflict now refuses the
  // agent.
  auto one = Authorize(pro_key_, {"api"});
  EXPECT_FALSE(one.allowed);
  EXPECT_EQ(one.reason, "that name is already taken \u2014 try a different one");
  // The failed attempts did not move the name away from its holder.
  EXPECT_EQ(mem_->AccountForName("api-acme")->id, other_.id);
}

TEST_F(HostedAuthTest, StoreOutagesAreRetryableAndKeepTheirTexts) {
  store_->lookup_down = true;
  auto lookup = Authorize(pro_key_, {"api"});
  EXPECT_FALSE(lookup.allowed);
  // The text equals that of a bad key, so this flag alone tells the agent that trying again may
  // help.
  EXPECT_TRUE(lookup.retryable);
  EXPECT_EQ(lookup.reason,
            "invalid or expired API key \u2014 copy a fresh one from your dashboard");
  // Cleared before the next step, so that the key look-up succeeds and the claim is what fails.
  store_->lookup_down = false;

  store_->claim_down = true;
  auto claim = Authorize(pro_key_, {"api"});
  EXPECT_FALSE(claim.allowed);
  EXPECT_TRUE(claim.retryable);
  EXPECT_EQ(claim.reason, "could not publish that route");
  store_->claim_down = false;

  // With both flags cleared the same key and route succeed, so the outages left nothing that
  // blocks a later claim.
  auto back = Authorize(pro_key_, {"api"});
  EXPECT_TRUE(back.allowed) << back.reason;
}

TEST_F(HostedAuthTest, ReleaseGivesNamesBack) {
  ASSERT_TRUE(Authorize(pro_key_, {"api", "web"}).allowed);
  // Release takes public names, not route names, and hands back just those listed: "web-acme"
  // stays claimed.
  net::RunSync(auth_->Release(pro_.id, {"api-acme"}));
  EXPECT_EQ(mem_->NamesForAccount(pro_.id), std::vector<std::string>{"web-acme"});
}

}  // namespace
}  // namespace zolmer::relay::hosted
