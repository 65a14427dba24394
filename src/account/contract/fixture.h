#pragma once

// The common fixture of the store contract suites. A store's test plugs its implementation in
// with a factory type:
//
//   struct MyStoreFactory {
//     // Where the store differs from the others by design.
//     static constexpr zolmer::account::contract::StoreTraits kTraits{};
//     // A fresh, empty store that reads the time from clock.
//     static std::shared_ptr<zolmer::account::Store> New(zolmer::base::Clock clock);
//   };
//   // Optional: why a case cannot run on this store yet (nullopt: it runs). The case is skipped
//   // with that reason.
//   static std::optional<std::string> Excluded(std::string_view case_name);
//   // inside namespace zolmer::account::contract, where the suites live:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, CoreContract, ::testing::Types<MyStoreFactory>);
//
// The suites are CoreContract, PolicyContract, MemberContract, BillingContract,
// AutomationContract, ConcurrencyContract, IdentityContract and PrivacyContract; the platform
// repositories a store also implements have their suites beside their interfaces (routing,
// ratelimit, identity, webhooks). Every time the fixture's clock shows lies on a whole
// microsecond unless a test says otherwise, so a store that keeps microseconds passes too.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/errors.h"
#include "account/rules.h"
#include "account/store.h"
#include "base/clock.h"

namespace zolmer::account::contract {

// The ways in which stores may differ by design; each suite honours them.
struct StoreTraits {
  // Audit events are numbered 1, 2, 3 ... per workspace, and a workspace keeps its newest 500
  // with the anchor of the dropped ones.
  bool audit_numbers_per_account = true;
  // GetSession moves LastSeenAt on every successful lookup and deletes a session it finds
  // expired (rather than moving LastSeenAt at most every few minutes and leaving expired sessions
  // to a sweep).
  bool session_touch_every_lookup = true;
  // Several workspaces may hold one payment customer id, and the oldest of them is found (rather
  // than a customer id belonging to at most one workspace, a second holder being refused).
  bool stripe_customer_shared = true;
  // Usage counters are kept for any workspace id, known or not (rather than only for workspaces
  // that exist).
  bool usage_for_unknown_accounts = true;
  // A second PutSession under a token replaces the whole session (rather than every field but
  // the creation time, which stays that of the first put).
  bool session_put_replaces_created_at = true;
  // The privacy export document is schema version 1: keys in ascending byte order, times in
  // RFC 3339 with the zero time written out, empty lists null (rather than version 2, which the
  // database renders as jsonb: keys by length, then bytes, times with a "+00:00" offset, NULL
  // times null, empty lists empty arrays, and sessions, subscriptions, mailboxes and messages as
  // well).
  bool privacy_export_v1 = true;
  // Several deletion jobs of one workspace may be open at once (rather than a second one being
  // refused while one is pending or running).
  bool privacy_deletions_stack = true;
  // A failed privacy job run fails its job for good (rather than the job running again 1, 2, 4
  // and 8 minutes after its first four failures, and failing at the fifth).
  bool privacy_failure_is_final = true;
  // PrivacyJob hands out no failure text (rather than keeping the last one; the public view
  // drops it either way).
  bool privacy_job_hides_error = true;
};

// The fixture's start time: a whole microsecond in the middle of a month.
inline base::Time ContractStart() { return base::Time::Date(2025, 3, 14, 12, 0, 0, 123456000); }

template <typename Factory>
class StoreContract : public ::testing::Test {
 protected:
  StoreContract() : clock_(ContractStart()), store_(Factory::New(clock_.AsClock())) {}

  void SetUp() override {
    if constexpr (requires { Factory::Excluded(std::string_view{}); }) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      if (auto why = Factory::Excluded(info->name())) GTEST_SKIP() << *why;
    }
  }

  static constexpr StoreTraits traits() { return Factory::kTraits; }

  base::Time Now() const { return clock_.Now(); }
  void Advance(base::Duration d) { clock_.Advance(d); }

  Store& store() { return *store_; }

  // The store's implementation of a narrower interface; the test fails when it has none.
  template <typename Interface>
  std::shared_ptr<Interface> Need() {
    auto p = As<Interface>(store_);
    EXPECT_NE(p, nullptr) << "the store does not implement a required interface";
    return p;
  }

  // A new workspace; fails the test when the store refuses it.
  Account NewAccount(std::string_view slug, std::string_view plan = "free",
                     std::string_view email = "") {
    auto a = store_->CreateAccount(email, slug, plan);
    EXPECT_TRUE(a.has_value()) << slug << ": " << a.error().message();
    return a.value_or(Account{});
  }

  // Claims names for the workspace, failing the test on a refusal.
  void Claim(const Account& a, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      auto ok = store_->ClaimName(a.id, n);
      EXPECT_TRUE(ok.has_value()) << n << ": " << ok.error().message();
    }
  }

  base::FakeClock clock_;
  std::shared_ptr<Store> store_;
};

// Asserts that a Result failed with the fixed error want (compared by identity).
#define EXPECT_FAILS_WITH(result, want)                                             \
  do {                                                                              \
    const auto& zolmer_r_ = (result);                                               \
    if (zolmer_r_.has_value()) {                                                    \
      ADD_FAILURE() << #result << " succeeded; want " << (want).message();          \
    } else {                                                                        \
      EXPECT_TRUE(zolmer_r_.error().Is(want))                                       \
          << #result << " failed with " << zolmer_r_.error().message() << "; want " \
          << (want).message();                                                      \
    }                                                                               \
  } while (0)

#define EXPECT_SUCCEEDS(result)                                                           \
  do {                                                                                    \
    const auto& zolmer_r_ = (result);                                                     \
    EXPECT_TRUE(zolmer_r_.has_value()) << #result << ": " << zolmer_r_.error().message(); \
  } while (0)

}  // namespace zolmer::account::contract
