/*
 * Drives a store through the repository interface and checks saving, the counter rule, ownership
 * of credential ids, deletion, and the single use and expiry of ceremonies. The fixture fixes a
 * start time, builds the store on a fake clock set to it and derives its sample records from the
 * same time, so a whole record can be compared with what was stored. Identities have to be made
 * through the factory's callback before credentials can be saved for them. The time of a consume
 * is passed as an argument, so the tests reach expiry without moving the clock.
 */
#pragma once

// The behaviour every PasskeyRepository must show, as a typed test suite. A store's test plugs
// its implementation in with a factory type whose static New(clock) returns a fresh, empty store
// that reads the time from clock:
//
//   struct MyStore {
//     static zolmer::platform::identity::PasskeyRepositoryUnderTest New(zolmer::base::Clock c);
//   };
//   // inside namespace zolmer::platform::identity, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, PasskeyRepositoryContract, ::testing::Types<MyStore>);

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/identity/passkey.h"

namespace zolmer::platform::identity {

// What a factory hands back for one test. new_identity must create the identity in the same store
// that repository writes to, because SavePasskey refuses an identity it does not know. not_found
// lets the suite check that error without naming a particular store.
struct PasskeyRepositoryUnderTest {
  std::shared_ptr<PasskeyRepository> repository;
  std::function<std::string()> new_identity;  // makes an identity and returns its id
  base::Error not_found;                      // the store's "account: not found"
};

// gtest constructs a new fixture for each test, so no records carry over from one to the next. The
// tests reach members through this-> because the base class depends on the type parameter.
template <typename Factory>
class PasskeyRepositoryContract : public ::testing::Test {
 protected:
  PasskeyRepositoryContract()
      : t0_(base::Time::Date(2031, 7, 8, 9, 10, 11)),
        clock_(t0_),
        under_(Factory::New(clock_.AsClock())) {}

  PasskeyRepository& repo() { return *under_.repository; }

  // Everything except the arguments is fixed, so two calls with equal arguments compare equal; the
  // tests use this to state the expected record. last_used_at stays zero, as in a record just
  // registered.
  WebAuthnCredential Cred(const std::string& identity, std::string id, std::uint32_t count) const {
    return WebAuthnCredential{.id = std::move(id),
                              .identity_id = identity,
                              .public_key = std::string("\xa5\x01\x02\x03\x26", 5),
                              .sign_count = count,
                              .transports = {"internal", "hybrid"},
                              .created_at = t0_,
                              .json = R"({"credential":1})"};
  }

  // Expires five minutes after t0_, so consuming at t0_ or one minute later is in time. The
  // default id serves tests that need a single ceremony.
  WebAuthnCeremony Ceremony(const std::string& identity, std::string kind,
                            std::string id = "pk_ceremony") const {
    return WebAuthnCeremony{.id = std::move(id),
                            .identity_id = identity,
                            .kind = std::move(kind),
                            .session_json = R"({"challenge":"abc"})",
                            .expires_at = t0_ + std::chrono::minutes(5)};
  }

  // Sorts by id so that checks by index do not depend on the order in which a store lists its
  // credentials. A failed lookup is recorded as a test failure and gives an empty list.
  std::vector<WebAuthnCredential> List(const std::string& identity) {
    auto got = repo().Passkeys(identity);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got) return {};
    std::sort(got->begin(), got->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return *got;
  }

  void ExpectError(const base::Result<void>& got, const base::Error& want, const char* what) {
    // A failed ASSERT leaves this helper only, and the calling test goes on; it also keeps the
    // next line from reading an error that is not there.
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_TRUE(got.error().Is(want)) << what << ": " << got.error().message();
  }

  // Declaration order matters: the clock starts from t0_ and the store is built from the clock.
  // Destruction runs the other way, so the store goes before the clock it reads.
  base::Time t0_;
  base::FakeClock clock_;
  PasskeyRepositoryUnderTest under_;
};

TYPED_TEST_SUITE_P(PasskeyRepositoryContract);

TYPED_TEST_P(PasskeyRepositoryContract, SavedCredentialsAreListedPerIdentity) {
  const std::string ada = this->under_.new_identity();
  const std::string bob = this->under_.new_identity();
  // The length is given because the id contains a zero byte; without it the string would end after
  // the first byte and the test would no longer cover binary ids.
  const std::string id_a(std::string("\x01\x00\xff", 3));
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, id_a, 7)).has_value());
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "cred-b", 0)).has_value());
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(bob, "cred-c", 0)).has_value());

  // List sorts by id, and id_a begins with byte 1, so it comes ahead of "cred-b" and lands at
  // index 0.
  auto mine = this->List(ada);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], this->Cred(ada, id_a, 7)) << "every field, binary ids included";
  EXPECT_EQ(mine[1].id, "cred-b");
  EXPECT_EQ(this->List(bob).size(), 1u);
  EXPECT_TRUE(this->List("nobody").empty()) << "an unknown identity has no credentials";

  // Reading and writing differ for an unknown identity: the listing above is empty without an
  // error, while a save must fail.
  this->ExpectError(this->repo().SavePasskey(this->Cred("nobody", "cred-x", 0)),
                    this->under_.not_found, "an unknown identity");
}

TYPED_TEST_P(PasskeyRepositoryContract, TheCounterMustAdvance) {
  const std::string ada = this->under_.new_identity();
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "c", 5)).has_value());
  this->ExpectError(this->repo().SavePasskey(this->Cred(ada, "c", 5)), kCounterNotAdvanced,
                    "equal counts");
  this->ExpectError(this->repo().SavePasskey(this->Cred(ada, "c", 4)), kCounterNotAdvanced,
                    "a lower count");
  // Zero is accepted only while the stored count is zero too; CounterAdvances(5, 0) is false.
  this->ExpectError(this->repo().SavePasskey(this->Cred(ada, "c", 0)), kCounterNotAdvanced,
                    "back to zero");
  EXPECT_EQ(this->List(ada).at(0).sign_count, 5u) << "refusals change nothing";

  // A count of 6 passes against the stored 5. The save must then replace the key, transports, time
  // of use and JSON together with the count, not the count alone.
  WebAuthnCredential after_login = this->Cred(ada, "c", 6);
  after_login.created_at = {};
  after_login.last_used_at = this->t0_ + std::chrono::hours(1);
  after_login.transports = {"usb"};
  after_login.public_key = "new-key";
  after_login.json = R"({"credential":2})";
  ASSERT_TRUE(this->repo().SavePasskey(after_login).has_value());
  auto stored = this->List(ada).at(0);
  EXPECT_EQ(stored.sign_count, 6u);
  EXPECT_EQ(stored.last_used_at, after_login.last_used_at);
  EXPECT_EQ(stored.transports, std::vector<std::string>{"usb"});
  EXPECT_EQ(stored.public_key, "new-key");
  EXPECT_EQ(stored.json, R"({"credential":2})");

  // Authenticators without a counter report zero every time.
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "zero", 0)).has_value());
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "zero", 0)).has_value());
  // A credential stored with zero may start to count, since 3 is above 0. From then on a zero
  // would be refused.
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "zero", 3)).has_value());
  // The comparison is unsigned.
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "big", 0xfffffff0u)).has_value());
  // As signed 32-bit numbers 0xfffffff0 would be -16, and 1 would look like an advance. Unsigned
  // it is 4294967280, so 1 is a step back.
  this->ExpectError(this->repo().SavePasskey(this->Cred(ada, "big", 1)), kCounterNotAdvanced,
                    "a small count after a large one");
  // This is the top of the range: it still advances on 0xfffffff0, but CounterAdvances accepts no
  // count after it.
  EXPECT_TRUE(this->repo().SavePasskey(this->Cred(ada, "big", 0xffffffffu)).has_value());
}

TYPED_TEST_P(PasskeyRepositoryContract, ACredentialIDIsNeverTakenOverByAnotherIdentity) {
  const std::string ada = this->under_.new_identity();
  const std::string eve = this->under_.new_identity();
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "shared-id", 1)).has_value());
  // The count of 9 is above the stored 1, so the counter rule alone would let this save replace
  // the record. Ownership has to be checked as well.
  this->ExpectError(this->repo().SavePasskey(this->Cred(eve, "shared-id", 9)),
                    kPasskeyCredentialTaken, "another identity's credential id");
  EXPECT_TRUE(this->List(eve).empty());
  ASSERT_EQ(this->List(ada).size(), 1u);
  EXPECT_EQ(this->List(ada)[0].sign_count, 1u);
  // The owner is part of the match on deletion too, and the answer is the same as for an id that
  // is not stored.
  this->ExpectError(this->repo().DeletePasskey(eve, "shared-id"), this->under_.not_found,
                    "deleting another identity's credential");
  EXPECT_EQ(this->List(ada).size(), 1u);
}

TYPED_TEST_P(PasskeyRepositoryContract, DeleteRemovesOneCredential) {
  const std::string ada = this->under_.new_identity();
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "one", 0)).has_value());
  ASSERT_TRUE(this->repo().SavePasskey(this->Cred(ada, "two", 0)).has_value());
  ASSERT_TRUE(this->repo().DeletePasskey(ada, "one").has_value());
  auto left = this->List(ada);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "two");
  // Deleting what is already gone is an error and not a quiet success, so a caller can tell that
  // nothing was removed.
  this->ExpectError(this->repo().DeletePasskey(ada, "one"), this->under_.not_found, "twice");
  // Deleted, the id may be registered again, by anyone.
  const std::string bob = this->under_.new_identity();
  EXPECT_TRUE(this->repo().SavePasskey(this->Cred(bob, "one", 0)).has_value());
}

TYPED_TEST_P(PasskeyRepositoryContract, CeremoniesMatchIdentityAndKindAndAreUsedOnce) {
  const std::string ada = this->under_.new_identity();
  const std::string bob = this->under_.new_identity();
  ASSERT_TRUE(this->repo().PutWebAuthnCeremony(this->Ceremony(ada, "login")).has_value());
  const base::Time now = this->t0_ + std::chrono::minutes(1);

  // A miss must not delete: otherwise a request with the wrong kind or identity could end a
  // sign-in that somebody else has begun.
  auto wrong_kind = this->repo().ConsumeWebAuthnCeremony("pk_ceremony", ada, "register", now);
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_TRUE(wrong_kind.error().Is(this->under_.not_found));
  auto wrong_identity = this->repo().ConsumeWebAuthnCeremony("pk_ceremony", bob, "login", now);
  ASSERT_FALSE(wrong_identity.has_value());
  EXPECT_TRUE(wrong_identity.error().Is(this->under_.not_found));

  auto got = this->repo().ConsumeWebAuthnCeremony("pk_ceremony", ada, "login", now);
  ASSERT_TRUE(got.has_value()) << "the misses above left it in place";
  // The whole record has to come back, because its session is needed to check the response and the
  // stored copy no longer exists.
  EXPECT_EQ(*got, this->Ceremony(ada, "login"));
  auto again = this->repo().ConsumeWebAuthnCeremony("pk_ceremony", ada, "login", now);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(this->under_.not_found));

  // A put replaces a ceremony with the same id.
  ASSERT_TRUE(this->repo().PutWebAuthnCeremony(this->Ceremony(ada, "login", "pk_x")).has_value());
  ASSERT_TRUE(
      this->repo().PutWebAuthnCeremony(this->Ceremony(ada, "register", "pk_x")).has_value());
  // The second put overwrote the login ceremony, so asking for that kind misses, and the miss
  // leaves the register ceremony for the next line.
  EXPECT_FALSE(this->repo().ConsumeWebAuthnCeremony("pk_x", ada, "login", now).has_value());
  EXPECT_TRUE(this->repo().ConsumeWebAuthnCeremony("pk_x", ada, "register", now).has_value());
}

TYPED_TEST_P(PasskeyRepositoryContract, ExpiredCeremoniesAreRefused) {
  const std::string ada = this->under_.new_identity();
  const WebAuthnCeremony c = this->Ceremony(ada, "register");
  ASSERT_TRUE(this->repo().PutWebAuthnCeremony(c).has_value());
  // The limit is exclusive: t0_ is 09:10:11, so at 09:15:11 the ceremony is refused and one
  // nanosecond earlier it is accepted. Trying the late time first also shows that a refusal for
  // expiry deletes nothing.
  auto at_expiry = this->repo().ConsumeWebAuthnCeremony(c.id, ada, "register", c.expires_at);
  ASSERT_FALSE(at_expiry.has_value());
  EXPECT_TRUE(at_expiry.error().Is(this->under_.not_found));
  auto before = this->repo().ConsumeWebAuthnCeremony(c.id, ada, "register",
                                                     c.expires_at - std::chrono::nanoseconds(1));
  EXPECT_TRUE(before.has_value());
}

TYPED_TEST_P(PasskeyRepositoryContract, ConcurrentConsumesHaveOneWinner) {
  const std::string ada = this->under_.new_identity();
  ASSERT_TRUE(this->repo().PutWebAuthnCeremony(this->Ceremony(ada, "login")).has_value());
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads ask for the same ceremony at a time when it is valid. A store that looked it up
  // and deleted it in two separate steps could let more than one through.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (this->repo().ConsumeWebAuthnCeremony("pk_ceremony", ada, "login", this->t0_)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// gtest needs the tests of the suite listed here by name before a store can instantiate it, so a
// new test has to be added to this list as well.
REGISTER_TYPED_TEST_SUITE_P(PasskeyRepositoryContract, SavedCredentialsAreListedPerIdentity,
                            TheCounterMustAdvance, ACredentialIDIsNeverTakenOverByAnotherIdentity,
                            DeleteRemovesOneCredential,
                            CeremoniesMatchIdentityAndKindAndAreUsedOnce,
                            ExpiredCeremoniesAreRefused, ConcurrentConsumesHaveOneWinner);

}  // namespace zolmer::platform::identity
