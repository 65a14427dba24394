#pragma once

// The contract suite of temporary-mail repositories. A repository's test plugs its
// implementation in with a factory type:
//
//   struct MyRepositoryFactory {
//     // Where the repository differs from the others by design.
//     static constexpr zolmer::product::tempmail::contract::RepositoryTraits kTraits{};
//     // A fresh, empty repository.
//     static std::shared_ptr<zolmer::product::tempmail::Repository> New();
//     // The id of a workspace that the repository accepts mailboxes for, made for `name`.
//     static std::string Workspace(zolmer::product::tempmail::Repository& repo,
//                                  std::string_view name);
//   };
//   // inside namespace zolmer::product::tempmail::contract:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, RepositoryContract, ::testing::Types<MyRepositoryFactory>);
//
// Every time the fixture uses lies on a whole microsecond, so a repository that keeps
// microseconds passes too.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail::contract {

// The ways in which repositories may differ by design.
struct RepositoryTraits {
  // CreateMailbox refuses a taken address before it counts the active mailboxes (rather than
  // reporting the quota first).
  bool address_before_quota = true;
  // Expire takes the due mailboxes with the smallest IDs first (rather than the earliest expiry).
  bool expire_smallest_ids_first = true;
  // Messages of a mailbox that is not active fails with kMailboxNotFound (rather than giving an
  // empty list).
  bool messages_of_inactive_mailbox_fail = true;
  // StoreMessage of a message whose mailbox is not one of its workspace's fails with
  // kMailboxExpired (rather than kMailboxNotFound, from a store that looks the mailbox up within
  // the workspace it has locked).
  bool receipt_outside_workspace_expired = true;
};

inline base::Time ContractStart() { return base::Time::Date(2026, 3, 14, 12, 0, 0, 123456000); }

template <typename Factory>
class RepositoryContract : public ::testing::Test {
 protected:
  RepositoryContract() : repo_(Factory::New()), start_(ContractStart()) {}

  static constexpr RepositoryTraits traits() { return Factory::kTraits; }
  Repository& repo() { return *repo_; }
  base::Time T(base::Duration d = {}) const { return start_ + d; }
  std::string Workspace(std::string_view name) { return Factory::Workspace(*repo_, name); }

  // An active mailbox record of the workspace, created at T() and expiring `life` later.
  Mailbox Box(const std::string& account, const std::string& id, const std::string& local,
              base::Duration life = std::chrono::hours(24)) {
    Mailbox m;
    m.id = id;
    m.account_id = account;
    m.creator_identity_id = "idn_" + account;
    m.local_part = local;
    m.domain = "mail.example.com";
    m.address = local + "@mail.example.com";
    m.visibility = std::string(kVisibilityPrivate);
    m.status = std::string(kStatusActive);
    m.created_at = T();
    m.expires_at = T(life);
    m.deliverable = true;
    return m;
  }

  // Creates the mailbox at now, failing the test on a refusal.
  Mailbox Create(Mailbox m, std::int64_t limit = 100, std::optional<base::Time> now = {}) {
    auto r = repo_->CreateMailbox(ctx_, m, limit, now.value_or(T()));
    EXPECT_TRUE(r.has_value()) << m.address << ": " << r.error().message();
    return m;
  }

  Message Msg(const Mailbox& box, const std::string& id, base::Time at, std::int64_t size = 100) {
    Message m;
    m.id = id;
    m.mailbox_id = box.id;
    m.account_id = box.account_id;
    m.envelope_recipient = box.address;
    m.subject = "subject " + id;
    m.text_body = "body " + id;
    m.size_bytes = size;
    m.received_at = at;
    m.expires_at = box.expires_at;
    return m;
  }

  base::Result<void> Store(const Message& m, AdmissionLimits l = {1000, 1 << 20, 1 << 30}) {
    return repo_->StoreMessage(ctx_, m, l);
  }

  std::vector<std::string> Ids(const std::vector<Mailbox>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }
  std::vector<std::string> Ids(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }

  base::Context ctx_;
  std::shared_ptr<Repository> repo_;
  base::Time start_;
};

TYPED_TEST_SUITE_P(RepositoryContract);

TYPED_TEST_P(RepositoryContract, CreateAndRead) {
  const auto a = this->Workspace("alpha"), b = this->Workspace("beta");
  auto box = this->Create(this->Box(a, "mbx_a1", "first-box"));
  auto got = this->repo().Mailbox(this->ctx_, a, "mbx_a1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  got->deliverable = box.deliverable;  // not the repository's to keep
  EXPECT_EQ(*got, box);
  auto by_address =
      this->repo().MailboxByAddress(this->ctx_, "first-box@mail.example.com", this->T());
  ASSERT_TRUE(by_address.has_value());
  EXPECT_EQ(by_address->id, "mbx_a1");

  for (auto r : {this->repo().Mailbox(this->ctx_, b, "mbx_a1"),
                 this->repo().Mailbox(this->ctx_, a, "mbx_none"),
                 this->repo().MailboxByAddress(this->ctx_, "First-Box@mail.example.com", this->T()),
                 this->repo().MailboxByAddress(this->ctx_, "other@mail.example.com", this->T())}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kMailboxNotFound));
  }
}

TYPED_TEST_P(RepositoryContract, QuotaAndAddressOrder) {
  const auto a = this->Workspace("alpha"), b = this->Workspace("beta");
  auto zero =
      this->repo().CreateMailbox(this->ctx_, this->Box(a, "mbx_z", "zero-box"), 0, this->T());
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().Is(kActiveMailboxQuota));

  this->Create(this->Box(a, "mbx_a1", "box-one"), 2);
  this->Create(this->Box(a, "mbx_a2", "box-two"), 2);
  auto full =
      this->repo().CreateMailbox(this->ctx_, this->Box(a, "mbx_a3", "box-three"), 2, this->T());
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kActiveMailboxQuota));
  // At the limit and asking for a taken address: which check speaks first differs by design.
  auto taken =
      this->repo().CreateMailbox(this->ctx_, this->Box(a, "mbx_a4", "box-one"), 2, this->T());
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(this->traits().address_before_quota ? kAddressReserved
                                                                   : kActiveMailboxQuota));
  // Another workspace has its own count but shares the address space.
  this->Create(this->Box(b, "mbx_b1", "box-four"), 1);
  auto other =
      this->repo().CreateMailbox(this->ctx_, this->Box(b, "mbx_b2", "box-two"), 5, this->T());
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(kAddressReserved));
  // A refused creation leaves nothing behind.
  EXPECT_FALSE(this->repo().Mailbox(this->ctx_, a, "mbx_a3").has_value());
  EXPECT_FALSE(this->repo().Mailbox(this->ctx_, b, "mbx_b2").has_value());
}

TYPED_TEST_P(RepositoryContract, InactiveMailboxesFreeTheQuotaButNotTheAddress) {
  const auto a = this->Workspace("alpha");
  this->Create(this->Box(a, "mbx_1", "short-one", std::chrono::minutes(10)), 3);
  this->Create(this->Box(a, "mbx_2", "deleted-one"), 3);
  this->Create(this->Box(a, "mbx_3", "expired-one", std::chrono::minutes(5)), 3);
  ASSERT_TRUE(this->repo().DeleteMailbox(this->ctx_, a, "mbx_2", this->T()).has_value());
  ASSERT_EQ(this->repo().Expire(this->ctx_, this->T(std::chrono::minutes(5)), 10).value_or(-1), 1);
  // At T+10m: mbx_1 is past its expiry though still marked active, mbx_2 deleted, mbx_3 expired.
  const base::Time later = this->T(std::chrono::minutes(10));
  for (int i = 0; i < 3; ++i) {
    this->Create(this->Box(a, "mbx_n" + std::to_string(i), "new-box-" + std::to_string(i)), 3,
                 later);
  }
  for (auto lp : {"short-one", "deleted-one", "expired-one"}) {
    auto again = this->repo().CreateMailbox(this->ctx_, this->Box(a, "mbx_again", lp), 100, later);
    ASSERT_FALSE(again.has_value()) << lp;
    EXPECT_TRUE(again.error().Is(kAddressReserved)) << lp;
  }
}

TYPED_TEST_P(RepositoryContract, ActiveUntilExpiresAt) {
  const auto a = this->Workspace("alpha");
  auto box = this->Create(this->Box(a, "mbx_1", "edge-box", std::chrono::hours(1)));
  const base::Time before = this->T(std::chrono::hours(1) - std::chrono::microseconds(1));
  const base::Time at = this->T(std::chrono::hours(1));
  ASSERT_TRUE(this->Store(this->Msg(box, "msg_1", before)).has_value());
  EXPECT_TRUE(this->repo().MailboxByAddress(this->ctx_, box.address, before).has_value());
  EXPECT_EQ(this->repo()
                .Messages(this->ctx_, a, box.id, before, 0)
                .value_or(std::vector<Message>{})
                .size(),
            1u);

  auto by_address = this->repo().MailboxByAddress(this->ctx_, box.address, at);
  ASSERT_FALSE(by_address.has_value());
  EXPECT_TRUE(by_address.error().Is(kMailboxNotFound));
  auto stored = this->Store(this->Msg(box, "msg_2", at));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Is(kMailboxExpired));
  auto read = this->repo().Messages(this->ctx_, a, box.id, at, 0);
  if (this->traits().messages_of_inactive_mailbox_fail) {
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(kMailboxNotFound));
  } else {
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->empty());
  }
  // Still readable as a record until swept, and then with its new status.
  EXPECT_EQ(this->repo().Mailbox(this->ctx_, a, box.id).value_or(Mailbox{}).status, "active");
  EXPECT_EQ(this->repo().Expire(this->ctx_, at, 10).value_or(-1), 1);
  EXPECT_EQ(this->repo().Mailbox(this->ctx_, a, box.id).value_or(Mailbox{}).status, "expired");
  EXPECT_EQ(this->repo().Expire(this->ctx_, at, 10).value_or(-1), 0);
}

TYPED_TEST_P(RepositoryContract, MessageAdmission) {
  const auto a = this->Workspace("alpha"), b = this->Workspace("beta");
  auto one = this->Create(this->Box(a, "mbx_1", "box-one"));
  auto two = this->Create(this->Box(a, "mbx_2", "box-two"));
  auto other = this->Create(this->Box(b, "mbx_3", "box-three"));
  const AdmissionLimits limits{3, 1000, 2500};
  auto expect = [&](const Message& m, std::optional<base::Error> want) {
    auto r = this->Store(m, limits);
    if (!want) {
      EXPECT_TRUE(r.has_value()) << m.id << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << m.id;
      EXPECT_TRUE(r.error().Is(*want)) << m.id << ": " << r.error().message();
    }
  };
  expect(this->Msg(one, "msg_big", this->T(), 1001), kMessageTooLarge);
  expect(this->Msg(one, "msg_1", this->T(), 1000), std::nullopt);  // exactly the size limit
  expect(this->Msg(two, "msg_2", this->T(std::chrono::minutes(10)), 1000), std::nullopt);
  // Storage is shared by the workspace's mailboxes: 2000 of 2500 are used.
  expect(this->Msg(two, "msg_over", this->T(std::chrono::minutes(20)), 501), kMailStorageQuota);
  expect(this->Msg(one, "msg_3", this->T(std::chrono::minutes(20)), 500), std::nullopt);
  // Three in the hour; the window includes a receipt exactly one hour earlier.
  expect(this->Msg(one, "msg_4", this->T(std::chrono::hours(1)), 1), kMessageRateLimit);
  expect(this->Msg(one, "msg_5", this->T(std::chrono::hours(1) + std::chrono::microseconds(1)), 1),
         kMailStorageQuota);  // msg_1 has left the hour, but storage is full
  // Another workspace counts on its own.
  expect(this->Msg(other, "msg_6", this->T(), 1000), std::nullopt);
  // A mailbox of another workspace is not the message's.
  Message foreign = this->Msg(other, "msg_7", this->T());
  foreign.account_id = a;
  expect(foreign,
         this->traits().receipt_outside_workspace_expired ? kMailboxExpired : kMailboxNotFound);
  // Limits of 0 admit nothing, in the order of the checks.
  auto zero = [&](AdmissionLimits l, const base::Error& want) {
    auto r = this->Store(this->Msg(other, "msg_z", this->T(std::chrono::minutes(1)), 1), l);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(want)) << r.error().message();
  };
  zero({0, 0, 0}, kMessageTooLarge);
  zero({0, 10, 0}, kMessageRateLimit);
  zero({10, 10, 0}, kMailStorageQuota);

  // Deleting a mailbox frees its storage and its place in the hour at once.
  ASSERT_TRUE(this->repo()
                  .DeleteMailbox(this->ctx_, a, "mbx_1", this->T(std::chrono::minutes(30)))
                  .has_value());
  expect(this->Msg(two, "msg_8", this->T(std::chrono::minutes(30)), 1000), std::nullopt);
  expect(this->Msg(two, "msg_9", this->T(std::chrono::minutes(31)), 1), std::nullopt);
  expect(this->Msg(two, "msg_10", this->T(std::chrono::minutes(32)), 1), kMessageRateLimit);
}

TYPED_TEST_P(RepositoryContract, ListsAndDeletion) {
  const auto a = this->Workspace("alpha");
  for (int i = 0; i < 4; ++i) {
    auto m = this->Box(a, "mbx_" + std::to_string(i), "list-box-" + std::to_string(i));
    m.created_at = this->T(std::chrono::minutes(i));
    this->Create(m, 100, m.created_at);
  }
  auto box = this->Box(a, "mbx_1", "list-box-1");
  ASSERT_TRUE(this->Store(this->Msg(box, "msg_old", this->T(std::chrono::minutes(5)))).has_value());
  ASSERT_TRUE(this->Store(this->Msg(box, "msg_new", this->T(std::chrono::minutes(6)))).has_value());
  ASSERT_TRUE(this->Store(this->Msg(box, "msg_mid",
                                    this->T(std::chrono::minutes(5) + std::chrono::seconds(30))))
                  .has_value());
  const base::Time now = this->T(std::chrono::minutes(7));
  EXPECT_EQ(
      this->Ids(
          this->repo().Messages(this->ctx_, a, "mbx_1", now, 0).value_or(std::vector<Message>{})),
      (std::vector<std::string>{"msg_new", "msg_mid", "msg_old"}));
  EXPECT_EQ(
      this->Ids(
          this->repo().Messages(this->ctx_, a, "mbx_1", now, 2).value_or(std::vector<Message>{})),
      (std::vector<std::string>{"msg_new", "msg_mid"}));
  auto foreign = this->repo().Messages(this->ctx_, this->Workspace("beta"), "mbx_1", now, 0);
  EXPECT_TRUE(!foreign.has_value() || foreign->empty());

  ASSERT_TRUE(this->repo().DeleteMailbox(this->ctx_, a, "mbx_2", now).has_value());
  EXPECT_EQ(this->Ids(this->repo().Mailboxes(this->ctx_, a, 0).value_or(std::vector<Mailbox>{})),
            (std::vector<std::string>{"mbx_3", "mbx_1", "mbx_0"}));
  EXPECT_EQ(this->Ids(this->repo().Mailboxes(this->ctx_, a, 2).value_or(std::vector<Mailbox>{})),
            (std::vector<std::string>{"mbx_3", "mbx_1"}));
  auto gone = this->repo().Mailbox(this->ctx_, a, "mbx_2");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kMailboxNotFound));
  auto again = this->repo().DeleteMailbox(this->ctx_, a, "mbx_2", now);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kMailboxNotFound));
  EXPECT_FALSE(
      this->repo().DeleteMailbox(this->ctx_, this->Workspace("beta"), "mbx_1", now).has_value());

  // Deleting drops the messages; an expired mailbox may be deleted and keeps being listed until.
  ASSERT_TRUE(this->repo().DeleteMailbox(this->ctx_, a, "mbx_1", now).has_value());
  ASSERT_EQ(this->repo().Expire(this->ctx_, this->T(std::chrono::hours(25)), 0).value_or(-1), 2);
  auto expired = this->repo().Mailbox(this->ctx_, a, "mbx_3");
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(this->Ids(this->repo().Mailboxes(this->ctx_, a, 0).value_or(std::vector<Mailbox>{})),
            (std::vector<std::string>{"mbx_3", "mbx_0"}));
  const base::Time del = this->T(std::chrono::hours(26));
  ASSERT_TRUE(this->repo().DeleteMailbox(this->ctx_, a, "mbx_3", del).has_value());
}

TYPED_TEST_P(RepositoryContract, ActiveMailboxesSkipEveryInactiveRecord) {
  const auto a = this->Workspace("alpha"), b = this->Workspace("beta");
  // The oldest mailbox lives longest; the newer ones expire, are swept or deleted.
  this->Create(this->Box(a, "mbx_long", "long-box", std::chrono::hours(48)));
  for (int i = 0; i < 3; ++i) {
    auto m = this->Box(a, "mbx_s" + std::to_string(i), "short-box-" + std::to_string(i),
                       std::chrono::hours(1));
    m.created_at = this->T(std::chrono::minutes(i + 1));
    this->Create(m, 100, m.created_at);
  }
  auto newer = this->Box(a, "mbx_new", "new-box");
  newer.created_at = this->T(std::chrono::minutes(10));
  this->Create(newer, 100, newer.created_at);
  this->Create(this->Box(b, "mbx_b", "other-box"));
  // Before the short ones run out, they are active as well.
  EXPECT_EQ(this->repo()
                .ActiveMailboxes(this->ctx_, a, this->T(std::chrono::minutes(30)), 0)
                .value_or(std::vector<Mailbox>{})
                .size(),
            5u);
  const base::Time later = this->T(std::chrono::hours(2));
  ASSERT_TRUE(this->repo().DeleteMailbox(this->ctx_, a, "mbx_s0", later).has_value());
  ASSERT_EQ(this->repo().Expire(this->ctx_, later, 1).value_or(-1), 1);  // one of the two left

  EXPECT_EQ(
      this->Ids(
          this->repo().ActiveMailboxes(this->ctx_, a, later, 0).value_or(std::vector<Mailbox>{})),
      (std::vector<std::string>{"mbx_new", "mbx_long"}));
  EXPECT_EQ(
      this->Ids(
          this->repo().ActiveMailboxes(this->ctx_, a, later, 1).value_or(std::vector<Mailbox>{})),
      (std::vector<std::string>{"mbx_new"}));
}

TYPED_TEST_P(RepositoryContract, ExpireInBatches) {
  const auto a = this->Workspace("alpha");
  // IDs rise while expiries fall, so the two orders of picking differ.
  constexpr int kDue = 2500;
  for (int i = 0; i < kDue; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "mbx_%05d", i);
    auto m = this->Box(a, id, "due-" + std::to_string(i),
                       std::chrono::minutes(10) + std::chrono::seconds(kDue - i));
    this->Create(m, kDue + 1);
  }
  auto alive =
      this->Create(this->Box(a, "mbx_alive", "alive-box", std::chrono::hours(48)), kDue + 1);
  const base::Time now = this->T(std::chrono::hours(2));
  EXPECT_EQ(this->repo().Expire(this->ctx_, now, 1000).value_or(-1), 1000);
  const bool smallest = this->traits().expire_smallest_ids_first;
  auto status = [&](const std::string& id) {
    return this->repo().Mailbox(this->ctx_, a, id).value_or(Mailbox{}).status;
  };
  EXPECT_EQ(status("mbx_00000"), smallest ? "expired" : "active");
  EXPECT_EQ(status("mbx_02499"), smallest ? "active" : "expired");
  EXPECT_EQ(this->repo().Expire(this->ctx_, now, 1000).value_or(-1), 1000);
  EXPECT_EQ(this->repo().Expire(this->ctx_, now, 1000).value_or(-1), 500);
  EXPECT_EQ(this->repo().Expire(this->ctx_, now, 1000).value_or(-1), 0);
  EXPECT_EQ(status(alive.id), "active");
}

REGISTER_TYPED_TEST_SUITE_P(RepositoryContract, CreateAndRead, QuotaAndAddressOrder,
                            InactiveMailboxesFreeTheQuotaButNotTheAddress, ActiveUntilExpiresAt,
                            MessageAdmission, ListsAndDeletion,
                            ActiveMailboxesSkipEveryInactiveRecord, ExpireInBatches);

}  // namespace zolmer::product::tempmail::contract
