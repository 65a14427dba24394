// Single-use records raced by two stores on one database, as two processes share it: each record
// is taken exactly as often as it may be, whichever pool the callers use.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "account/pgstore_test_rows.h"
#include "account/pgstore_testing.h"
#include "platform/audit/break_glass.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {
namespace {

namespace identity = platform::identity;
using testing::InsertWorkspace;

// Both stores open the same database and read the same fake clock, which no test here advances.
// Expiry therefore gives each thread the same answer, and a race is decided by how the store's
// statements meet in the database.
class PgStoreSingleUseRaceTest : public ::testing::Test {
 protected:
  // Even thread indexes use the first store and odd ones the second, so each pool gets four
  // callers. The recovery code test needs at least six threads for its six wins.
  static constexpr int kThreads = 8;

  PgStoreSingleUseRaceTest() : clock_(base::Time::Date(2030, 4, 5, 6, 7, 15)) {
    const std::string url = testing::FreshDatabase().value();
    stores_[0] = testing::OpenTestStore(url, clock_.AsClock()).value();
    stores_[1] = testing::OpenTestStore(url, clock_.AsClock()).value();
    InsertWorkspace(*stores_[0], "ws-acme", "ada@example.com");
  }

  // Runs body(store, i) on kThreads threads released together, alternating the two stores;
  // returns how many returned true.
  int Race(const std::function<bool(PgStore&, int)>& body) {
    std::barrier start(kThreads);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop goes on changing i while the thread runs. The rest is
      // captured by reference, which holds because the threads are joined before this frame ends.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (body(*stores_[i % 2], i)) wins.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    return wins.load();
  }

  PgStore& one() { return *stores_[0]; }

  base::FakeClock clock_;
  std::shared_ptr<PgStore> stores_[2];
};

TEST_F(PgStoreSingleUseRaceTest, AnIdentityTokenIsConsumedOnce) {
  auto token = one().IssueIdentityToken("ws-acme", identity::kVerifyEmail,
                                        clock_.Now() + std::chrono::hours(1));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(
      Race([&](PgStore& s, int) {
        // The callers present one token with its matching purpose, an hour before expiry, so
        // neither of these explains the seven refusals.
        return s.ConsumeIdentityToken(*token, identity::kVerifyEmail, clock_.Now()).has_value();
      }),
      1);
}

TEST_F(PgStoreSingleUseRaceTest, IssuingLeavesOneOpenToken) {
  const int issued = Race([&](PgStore& s, int) {
    return s
        .IssueIdentityToken("ws-acme", identity::kResetPassword,
                            clock_.Now() + std::chrono::hours(1))
        .has_value();
  });
  // Issuing has no loser: all eight calls succeed, each replacing the token left open before it.
  // The count has no filter, so a replaced token must be gone from the table and not merely
  // marked.
  EXPECT_EQ(issued, kThreads);
  EXPECT_EQ(testing::SqlText(one(), "SELECT count(*) FROM identity_tokens"), "1");
}

TEST_F(PgStoreSingleUseRaceTest, ATOTPStepAndARecoveryCodeAreTakenOnce) {
  const std::string secret = identity::GenerateTOTPSecret().value();
  auto codes = identity::GenerateRecoveryCodes();
  ASSERT_TRUE(codes.has_value());
  ASSERT_TRUE(one().SetTOTP("ws-acme", secret, codes->digests, true, 0));
  const base::Time t = clock_.Now();
  // A step is Unix time divided by 30, rounded down. The clock stands at 06:07:15, so this code
  // belongs to the step that began at 06:07:00.
  const std::string code = identity::TOTPCodeForStep(secret, t.Unix() / 30).value();
  EXPECT_EQ(
      Race([&](PgStore& s, int) { return s.ConsumeTOTP("ws-acme", code, t).value_or(false); }), 1);
  EXPECT_EQ(one().TOTP("ws-acme")->last_used_step, t.Unix() / 30);
  EXPECT_EQ(Race([&](PgStore& s, int) {
              return s.ConsumeRecoveryCode("ws-acme", codes->codes[0]).value_or(false);
            }),
            1);
  // Different codes used at the same moment all count, and each is gone afterwards.
  EXPECT_EQ(Race([&](PgStore& s, int i) {
              return i < 6 && s.ConsumeRecoveryCode("ws-acme", codes->codes[1 + i]).value_or(false);
            }),
            6);
  // The first race took codes[0] and the second codes[1] to codes[6], one for each of threads 0 to
  // 5; threads 6 and 7 returned false without calling the store. Digests from index 7 on must
  // remain in their old order. If two removals had overwritten each other, a used digest would
  // still be listed.
  EXPECT_EQ(one().TOTP("ws-acme")->recovery_hashes,
            (std::vector<std::string>(codes->digests.begin() + 7, codes->digests.end())));
}

TEST_F(PgStoreSingleUseRaceTest, CeremoniesAreConsumedOnce) {
  const base::Time exp = clock_.Now() + std::chrono::minutes(5);
  ASSERT_TRUE(one().PutWebAuthnCeremony({.id = "pk_race",
                                         .identity_id = "ws-acme",
                                         .kind = "login",
                                         .session_json = "{}",
                                         .expires_at = exp}));
  EXPECT_EQ(
      Race([&](PgStore& s, int) {
        return s.ConsumeWebAuthnCeremony("pk_race", "ws-acme", "login", clock_.Now()).has_value();
      }),
      1);
  // The race below passes the same text that is stored here as state_hash, so the store is given
  // the digest and not the raw state.
  ASSERT_TRUE(one().PutOIDCCeremony({.state_hash = "raced",
                                     .account_id = "ws-acme",
                                     .nonce_hash = "nonce",
                                     .verifier = "verifier",
                                     .expires_at = exp}));
  EXPECT_EQ(Race([&](PgStore& s, int) {
              return s.ConsumeOIDCCeremony("raced", clock_.Now()).has_value();
            }),
            1);
}

TEST_F(PgStoreSingleUseRaceTest, ASignCountIsStoredOnce) {
  ASSERT_TRUE(one().SavePasskey({.id = "cred",
                                 .identity_id = "ws-acme",
                                 .public_key = "key",
                                 .sign_count = 1,
                                 .created_at = clock_.Now(),
                                 .json = "{}"}));
  // Each save offers the count 2 over a stored 1. The first raises it, and the others then meet an
  // equal count, which must be refused.
  EXPECT_EQ(Race([&](PgStore& s, int) {
              return s
                  .SavePasskey({.id = "cred",
                                .identity_id = "ws-acme",
                                .public_key = "key",
                                .sign_count = 2,
                                .last_used_at = clock_.Now(),
                                .json = "{}"})
                  .has_value();
            }),
            1);
}

TEST_F(PgStoreSingleUseRaceTest, ABreakGlassRequestIsApprovedAndExecutedOnce) {
  // The request is opened by op-0 and the threads approve as op-1 to op-8, so no caller approves a
  // request of its own.
  auto r = platform::audit::NewBreakGlassRequest("ws-acme", platform::audit::kActionSuspend,
                                                 "abuse report", "op-0", clock_.Now());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(one().CreateBreakGlass(*r));
  std::atomic<int> approver{-1};
  EXPECT_EQ(
      Race([&](PgStore& s, int i) {
        const bool ok =
            s.ApproveBreakGlass(r->id, "op-" + std::to_string(i + 1), clock_.Now()).has_value();
        // Only a thread whose approval succeeded writes here, so with a single winner the value
        // names it: thread 3 leaves 4, and the row must then show op-4.
        if (ok) approver = i + 1;
        return ok;
      }),
      1);
  EXPECT_EQ(one().BreakGlassByID(r->id)->approved_by, "op-" + std::to_string(approver.load()));
  EXPECT_EQ(Race([&](PgStore& s, int) {
              return s.ExecuteBreakGlass(r->id, "op-0", clock_.Now()).has_value();
            }),
            1);
}

TEST_F(PgStoreSingleUseRaceTest, AnInvitationIsAcceptedOnce) {
  auto m = one().AddMember("ws-acme", "bob@example.com", "member");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(
      Race([&](PgStore& s, int i) {
        // The threads share the token but each brings its own password, so a second success would
        // mean two passwords accepted for one invitation.
        return s.AcceptInvite(m->invite_token, "password number " + std::to_string(i)).has_value();
      }),
      1);
  // Two invitations of one address race on the unique indexes.
  EXPECT_EQ(Race([&](PgStore& s, int) {
              return s.AddMember("ws-acme", "carol@example.com", "member").has_value();
            }),
            1);
}

}  // namespace
}  // namespace zolmer::account
