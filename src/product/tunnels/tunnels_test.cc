/*
 * These tests run Service against an in-memory repository that records successful claims and
 * releases and returns refusals set by the test. They cover how the plan shapes a public name, the
 * order of the credential checks, store failures, partial claims and release order. Each test
 * fills the fake first and then calls the service, which works on the same object by reference, so
 * the records can be read afterwards.
 */
#include "product/tunnels/tunnels.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zolmer::product::tunnels {
namespace {

namespace ent = platform::entitlements;

// A repository with one key per test: claims are recorded, refusals come from a table.
class FakeRepository : public Repository {
 public:
  std::optional<base::Error> auth_error;
  Authenticated auth;
  std::map<std::string, base::Error> claim_errors;  // public name -> refusal
  std::vector<std::string> claimed, released;

  base::Result<Authenticated> AuthenticatePublisher(std::string_view, std::string_view) override {
    // When set, this wins over auth, so a case may fill in both.
    if (auth_error) return base::Fail(*auth_error);
    return auth;
  }
  base::Result<void> ClaimPublicName(std::string_view, std::string_view name) override {
    // Refusals are keyed by the full public name, such as "api-acme", not by the route. A refused
    // name is not recorded in claimed.
    if (auto it = claim_errors.find(std::string(name)); it != claim_errors.end()) {
      return base::Fail(it->second);
    }
    claimed.emplace_back(name);
    return {};
  }
  base::Result<void> ReleasePublicName(std::string_view, std::string_view name) override {
    released.emplace_back(name);
    return base::Fail("release failed");  // errors are ignored by the service
  }
};

// Starts from a key that passes both credential checks, with entitlements resolved from the
// default catalog for the plan. Tests then change just the part they are about.
FakeRepository Publishing(std::string_view plan) {
  FakeRepository repo;
  repo.auth.publisher = {"a1", "acme", std::string(plan),
                         ent::DefaultCatalog().Resolve("tunnels", plan)};
  repo.auth.credential = {.can_publish = true, .network_allowed = true};
  return repo;
}

TEST(StableFreeLabel, KnownValueAndShape) {
  // Pins the exact label: a change to the hash input, the separator or the length would rename
  // existing free tunnels.
  EXPECT_EQ(StableFreeLabel("a1", "web"), "tb34c4f48");
  // The account id is part of the hash, so two workspaces get different labels for the same route.
  EXPECT_NE(StableFreeLabel("a1", "api"), StableFreeLabel("a2", "api"));
  EXPECT_NE(StableFreeLabel("a1", "api"), StableFreeLabel("a1", "web"));
}

TEST(Authorize, NamesFollowThePlan) {
  // The free case computes its expected label with StableFreeLabel, since the known value is
  // pinned in the test above.
  for (const auto& [plan, want] : std::vector<std::pair<std::string, std::string>>{
           {"pro", "api-acme"}, {"free", StableFreeLabel("a1", "api") + "-acme"}}) {
    FakeRepository repo = Publishing(plan);
    Service svc(repo);
    auto out = svc.Authorize("key", {"api"}, "192.0.2.7");
    ASSERT_FALSE(out.error) << plan << ": " << out.error->message();
    EXPECT_EQ(out.result.names, (std::map<std::string, std::string>{{"api", want}})) << plan;
    EXPECT_EQ(out.result.publisher.slug, "acme");
  }
}

TEST(Authorize, CredentialRefusals) {
  struct Case {
    const char* what;
    std::optional<base::Error> auth_error;
    Credential credential;
    const base::Error& want;
  };
  const Case cases[] = {
      {"unknown key",
       base::Error::New("account: invalid api key"),
       {true, true},
       kInvalidCredential},
      // Scope is tested before the network.
      {"read-only from a denied network", std::nullopt, {false, false}, kCredentialReadOnly},
      {"network denied", std::nullopt, {true, false}, kCredentialNetworkDenied},
  };
  for (const auto& c : cases) {
    FakeRepository repo = Publishing("pro");
    repo.auth_error = c.auth_error;
    repo.auth.credential = c.credential;
    auto out = Service(repo).Authorize("key", {"api"}, "192.0.2.7");
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_TRUE(out.error->Is(c.want)) << c.what << ": " << out.error->message();
    // A refusal must come before the first claim, otherwise names would stay held for a key that
    // may not publish.
    EXPECT_TRUE(repo.claimed.empty()) << c.what;
    EXPECT_TRUE(out.result.names.empty()) << c.what;
  }
}

TEST(Authorize, StoreOutageIsNotAnInvalidKey) {
  FakeRepository repo = Publishing("pro");
  // Wrapped as a real repository would do it: the text differs, but the identity is kept, and
  // Authorize looks at the identity.
  repo.auth_error =
      base::Error::Wrap("tunnels: store unavailable: connection refused", kStoreUnavailable);
  auto out = Service(repo).Authorize("key", {"api"}, "192.0.2.7");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(kStoreUnavailable));
  EXPECT_FALSE(out.error->Is(kInvalidCredential));
}

TEST(Authorize, PartialClaimsAndLastError) {
  // The first route's name is held elsewhere: accepted with the second only.
  FakeRepository repo = Publishing("pro");
  repo.claim_errors.emplace("api-acme", kPublicNameReserved);
  auto out = Service(repo).Authorize("key", {"api", "web"}, "");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result.names, (std::map<std::string, std::string>{{"web", "web-acme"}}));

  // Every claim fails: the last error is the answer.
  repo.claim_errors.emplace("web-acme", kActiveTunnelQuota);
  // Both refusals are now in the table. The routes are tried in order, so "api" fails with the
  // reserved name and "web" with the quota, which is the one returned.
  out = Service(repo).Authorize("key", {"api", "web"}, "");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(kActiveTunnelQuota));
  // The key was recognised, so the publisher is filled in even though the claims failed.
  EXPECT_EQ(out.result.publisher.plan, "pro");
  EXPECT_TRUE(out.result.names.empty());
}

TEST(Authorize, NoRoutesIsReserved) {
  FakeRepository repo = Publishing("pro");
  auto out = Service(repo).Authorize("key", {}, "");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(kPublicNameReserved));
  EXPECT_EQ(out.error->message(), "tunnels: public name is already reserved: no routes requested");
}

TEST(Release, EveryNameInOrderDespiteErrors) {
  FakeRepository repo = Publishing("pro");
  // The names are deliberately not in alphabetical order, so sorting them would fail the test. The
  // fake fails each release, which shows that the loop goes on.
  Service(repo).Release("a1", {"b-acme", "a-acme"});
  EXPECT_EQ(repo.released, (std::vector<std::string>{"b-acme", "a-acme"}));
}

}  // namespace
}  // namespace zolmer::product::tunnels
