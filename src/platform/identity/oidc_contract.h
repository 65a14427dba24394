/*
 * Holds a store of OIDC configurations and sign-in ceremonies to one set of rules, whatever backs
 * it. The fixture starts a fake clock at a fixed time, passes it to the factory and keeps the
 * store that comes back, so update stamps and expiry are compared exactly. Each test first makes a
 * workspace, because saves and puts for an unknown one must fail with the store's own not_found
 * error, while other refusals carry the shared configuration and state errors. Ceremonies are
 * followed from the put to a single consume, through expiry and a race between threads. A new test
 * must also be named in the registration at the end, or gtest reports it as unlisted.
 */
#pragma once

// The behaviour every OrganizationOIDCRepository must show, as a typed test suite. A store's test
// plugs its implementation in with a factory type whose static New(clock) returns a fresh, empty
// store that reads the time from clock:
//
//   struct MyStore {
//     static zolmer::platform::identity::OIDCRepositoryUnderTest New(zolmer::base::Clock clock);
//   };
//   // inside namespace zolmer::platform::identity, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, OIDCRepositoryContract, ::testing::Types<MyStore>);

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/identity/oidc.h"

namespace zolmer::platform::identity {

struct OIDCRepositoryUnderTest {
  std::shared_ptr<OrganizationOIDCRepository> repository;
  std::function<std::string()> new_workspace;  // makes a workspace and returns its id
  // Compared with Is, and supplied by the factory so that the suite need not know which error a
  // given store uses.
  base::Error not_found;                       // the store's answer for an unknown workspace
};

template <typename Factory>
class OIDCRepositoryContract : public ::testing::Test {
 protected:
  OIDCRepositoryContract()
      : t0_(base::Time::Date(2031, 5, 6, 7, 8, 9)),
        clock_(t0_),
        under_(Factory::New(clock_.AsClock())) {}

  OrganizationOIDCRepository& repo() { return *under_.repository; }

  // A configuration that passes validation, so a test can spoil one field and know what caused the
  // refusal. The domains mix case and a leading "@" to show whether a store rewrites them.
  OrganizationOIDCConfig Config(const std::string& account) const {
    return OrganizationOIDCConfig{.account_id = account,
                                  .issuer = "https://login.example.com",
                                  .client_id = "client-1",
                                  .client_secret = "secret-1",
                                  .allowed_domains = {"Example.com", "@example.org"},
                                  .enabled = true};
  }

  // Valid for ten minutes from the clock's present time. Two calls without a state share one state
  // hash and therefore collide in the store, which the store-once test relies on.
  OIDCCeremony Ceremony(const std::string& account, std::string state = "state-digest") const {
    return OIDCCeremony{.state_hash = std::move(state),
                        .account_id = account,
                        .nonce_hash = "nonce-digest",
                        .verifier = "verifier",
                        .redirect_uri = "https://console.example.com/sso/callback",
                        .expires_at = clock_.Now() + std::chrono::minutes(10)};
  }

  // The order of these fields matters: clock_ is built from t0_ and under_ from clock_, and under_
  // is destroyed before the clock its store reads.
  base::Time t0_;
  base::FakeClock clock_;
  OIDCRepositoryUnderTest under_;
};

TYPED_TEST_SUITE_P(OIDCRepositoryContract);

TYPED_TEST_P(OIDCRepositoryContract, SaveNormalisesAndStampsTheConfiguration) {
  const std::string ws = this->under_.new_workspace();
  OrganizationOIDCConfig config = this->Config(ws);
  // Outer blanks and all three trailing slashes must go, while the path "/tenant" stays.
  config.issuer = "  https://login.example.com/tenant///  ";
  config.client_id = "  client-1 ";
  config.updated_at = base::Time::Unix(5);  // ignored
  ASSERT_TRUE(this->repo().SaveOrganizationOIDC(config).has_value());

  auto got = this->repo().OrganizationOIDC(ws);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->account_id, ws);
  EXPECT_EQ(got->issuer, "https://login.example.com/tenant");
  EXPECT_EQ(got->client_id, "client-1");
  EXPECT_EQ(got->client_secret, "secret-1");
  EXPECT_EQ(got->allowed_domains, (std::vector<std::string>{"Example.com", "@example.org"}))
      << "domains are kept as entered";
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->updated_at, this->t0_);

  // A later save replaces the whole configuration.
  this->clock_.Advance(std::chrono::minutes(1));
  OrganizationOIDCConfig off = this->Config(ws);
  off.enabled = false;
  off.client_secret = "secret-2";
  ASSERT_TRUE(this->repo().SaveOrganizationOIDC(off).has_value());
  got = this->repo().OrganizationOIDC(ws);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->client_secret, "secret-2");
  // The stamp follows the clock on every save and is not kept from the first one.
  EXPECT_EQ(got->updated_at, this->t0_ + std::chrono::minutes(1));
}

TYPED_TEST_P(OIDCRepositoryContract, SaveRefusesInvalidConfigurationsAndUnknownWorkspaces) {
  const std::string ws = this->under_.new_workspace();
  std::vector<OrganizationOIDCConfig> bad(5, this->Config(ws));
  bad[0].issuer = "http://login.example.com";
  bad[1].issuer = "https://login.example.com?tenant=1";
  bad[2].client_id = "  ";
  bad[3].client_secret.clear();
  // Neither entry is usable, one for lacking a dot and the other for its blank, so no domain is
  // left.
  bad[4].allowed_domains = {"localhost", "a b.com"};
  for (const auto& config : bad) {
    auto got = this->repo().SaveOrganizationOIDC(config);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kInvalidOIDCConfig)) << got.error().message();
  }
  // A refused save must leave nothing behind. A known workspace without a configuration gives the
  // same not_found as an unknown one.
  auto none = this->repo().OrganizationOIDC(ws);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(this->under_.not_found));

  // The configuration itself is valid here, so the unknown workspace is the sole ground for
  // refusal.
  auto unknown = this->repo().SaveOrganizationOIDC(this->Config("no-such-workspace"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(this->under_.not_found)) << unknown.error().message();
}

TYPED_TEST_P(OIDCRepositoryContract, CeremoniesAreStoredOnceAndConsumedOnce) {
  const std::string ws = this->under_.new_workspace();
  OIDCCeremony c = this->Ceremony(ws);
  c.redirect_uri.clear();  // allowed
  ASSERT_TRUE(this->repo().PutOIDCCeremony(c).has_value());
  // This one differs from c in having a redirect URI. If the refused put overwrote the first
  // ceremony, the comparison with c below would fail.
  auto twice = this->repo().PutOIDCCeremony(this->Ceremony(ws));
  ASSERT_FALSE(twice.has_value()) << "a state hash already stored";
  EXPECT_TRUE(twice.error().Is(kInvalidOIDCState));

  auto got = this->repo().ConsumeOIDCCeremony("state-digest", this->clock_.Now());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c);
  // Spent and never stored must give the same error, so a caller cannot tell the two apart by it.
  auto again = this->repo().ConsumeOIDCCeremony("state-digest", this->clock_.Now());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kInvalidOIDCState));
  auto missing = this->repo().ConsumeOIDCCeremony("never-stored", this->clock_.Now());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kInvalidOIDCState));
}

TYPED_TEST_P(OIDCRepositoryContract, PutRefusesIncompleteOrExpiredCeremonies) {
  const std::string ws = this->under_.new_workspace();
  std::vector<OIDCCeremony> bad(6, this->Ceremony(ws));
  bad[0].state_hash.clear();
  bad[1].account_id.clear();
  bad[2].nonce_hash.clear();
  bad[3].verifier.clear();
  // An expiry equal to the present time already counts as past, the same boundary that consuming
  // uses.
  bad[4].expires_at = this->clock_.Now();
  bad[5].expires_at = this->clock_.Now() - std::chrono::seconds(1);
  for (const auto& c : bad) {
    auto got = this->repo().PutOIDCCeremony(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kInvalidOIDCState)) << got.error().message();
  }
  auto unknown = this->repo().PutOIDCCeremony(this->Ceremony("no-such-workspace"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(this->under_.not_found)) << unknown.error().message();
}

TYPED_TEST_P(OIDCRepositoryContract, AnExpiredCeremonyIsRefusedAndRemoved) {
  const std::string ws = this->under_.new_workspace();
  const OIDCCeremony c = this->Ceremony(ws);
  ASSERT_TRUE(this->repo().PutOIDCCeremony(c).has_value());
  // The clock has not moved: expiry is judged by the time passed in, which here equals expires_at
  // exactly.
  auto expired = this->repo().ConsumeOIDCCeremony(c.state_hash, c.expires_at);
  ASSERT_FALSE(expired.has_value()) << "a ceremony is usable strictly before its expiry";
  EXPECT_TRUE(expired.error().Is(kInvalidOIDCState));
  // Ten minutes before the expiry this call would succeed if the ceremony were still stored, so
  // its failure proves the removal.
  auto earlier = this->repo().ConsumeOIDCCeremony(c.state_hash, this->clock_.Now());
  ASSERT_FALSE(earlier.has_value()) << "the expired ceremony was removed";
  // So its state hash can be stored anew.
  EXPECT_TRUE(this->repo().PutOIDCCeremony(c).has_value());
}

TYPED_TEST_P(OIDCRepositoryContract, ConcurrentConsumesHaveOneWinner) {
  const std::string ws = this->under_.new_workspace();
  ASSERT_TRUE(this->repo().PutOIDCCeremony(this->Ceremony(ws, "raced")).has_value());
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Read once before the threads start, so they share one time and do not touch the clock.
  const base::Time now = this->clock_.Now();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (this->repo().ConsumeOIDCCeremony("raced", now)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  // The lookup and the removal have to be one atomic step in the store. With a gap between them,
  // two of the eight threads could both find the ceremony and both win.
  EXPECT_EQ(wins.load(), 1);
}

REGISTER_TYPED_TEST_SUITE_P(OIDCRepositoryContract, SaveNormalisesAndStampsTheConfiguration,
                            SaveRefusesInvalidConfigurationsAndUnknownWorkspaces,
                            CeremoniesAreStoredOnceAndConsumedOnce,
                            PutRefusesIncompleteOrExpiredCeremonies,
                            AnExpiredCeremonyIsRefusedAndRemoved, ConcurrentConsumesHaveOneWinner);

}  // namespace zolmer::platform::identity
