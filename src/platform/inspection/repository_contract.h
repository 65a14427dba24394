/*
 * Defines a typed GoogleTest suite that stores events through the Repository interface and reads
 * them back by id and as a recent list. The fixture builds a repository from the factory, makes
 * sample events relative to one fixed time, and wraps the three repository calls so that an error
 * fails the test with its message. The tests then cover visibility by account, name and expiry,
 * repeated ids, and the order and limit of the recent list. GoogleTest creates a new fixture for
 * each test, so no events carry over as long as New() returns an empty store.
 */
#pragma once

// The behaviour every inspector metadata Repository must show, as a typed test suite. A store's
// test plugs its implementation in with a factory type whose static New() returns a fresh, empty
// repository:
//
//   struct MyStore {
//     static std::shared_ptr<zolmer::platform::inspection::Repository> New();
//   };
//   // inside namespace zolmer::platform::inspection, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, InspectionRepositoryContract, ::testing::Types<MyStore>);
//
// Expiries lie hours around the real clock, so a store that compares them with its own clock
// passes too. Times are whole seconds and durations whole milliseconds, the precision a database
// keeps.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/inspection/inspection.h"

namespace zolmer::platform::inspection {

template <typename Factory>
class InspectionRepositoryContract : public ::testing::Test {
 protected:
  // Dropping the fraction of a second lets a store with whole-second times return events that
  // compare equal to the originals.
  InspectionRepositoryContract()
      : repo_(Factory::New()), now_(base::Now().Truncate(std::chrono::seconds(1))) {}

  // Both offsets count from now_. At 12:00:00, an age of 30 gives 11:59:30 and the default life
  // ends at 14:00:00; a life of -1 ends at 11:00:00, so the event is expired already.
  Event Make(std::string id, std::string account, std::string name, int age_seconds = 0,
             int live_hours = 2) const {
    return Event{.id = std::move(id),
                 .account_id = std::move(account),
                 .name = std::move(name),
                 .route = "web",
                 .host = "demo.example.com",
                 .method = "POST",
                 .path = "/api/items?page=2",
                 .remote_ip = "203.0.113.9",
                 .at = now_ - std::chrono::seconds(age_seconds),
                 .expires_at = now_ + std::chrono::hours(live_hours),
                 .status = 201,
                 .duration = std::chrono::milliseconds(1234),
                 .websocket = false,
                 .replayed = true};
  }

  void Store(const Event& e) {
    // The ASSERT below leaves only this helper, not the calling test, which goes on after a failed
    // store.
    auto got = repo_->StoreInspectorMetadata(base::Context::Background(), e);
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failed call is recorded as a
  // test failure and then returns nullopt, like an event that was not found.
  std::optional<Event> ByID(const std::string& account, const std::string& id,
                            const std::vector<std::string>& names) {
    auto got = repo_->InspectorMetadataByID(base::Context::Background(), account, id, names);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }

  // Reduces events to their ids in the order received, so one comparison checks both selection and
  // order. A failed call yields an empty list besides the recorded failure.
  std::vector<std::string> RecentIDs(const std::string& account,
                                     const std::vector<std::string>& names, int limit) {
    auto got = repo_->RecentInspectorMetadata(base::Context::Background(), account, names, limit);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& e : *got) ids.push_back(e.id);
    }
    return ids;
  }

  std::shared_ptr<Repository> repo_;
  base::Time now_;
};

TYPED_TEST_SUITE_P(InspectionRepositoryContract);

TYPED_TEST_P(InspectionRepositoryContract, StoredEventsRoundTripForTheirWorkspaceAndNames) {
  Event e = this->Make("evt-1", "acct-1", "demo");
  // Make leaves this flag false; setting it shows whether a store really keeps it.
  e.websocket = true;
  this->Store(e);
  // The wanted name is second in the list, so a store that looks at the first name alone fails
  // here.
  EXPECT_EQ(this->ByID("acct-1", "evt-1", {"other", "demo"}), e);
  EXPECT_FALSE(this->ByID("acct-2", "evt-1", {"demo"}).has_value()) << "another workspace";
  EXPECT_FALSE(this->ByID("acct-1", "evt-1", {"other"}).has_value()) << "a name not asked for";
  // An empty name list matches nothing; it does not mean "no filter".
  EXPECT_FALSE(this->ByID("acct-1", "evt-1", {}).has_value());
  EXPECT_FALSE(this->ByID("acct-1", "missing", {"demo"}).has_value());

  // Happened two hours ago and expired one hour ago.
  Event expired = this->Make("evt-old", "acct-1", "demo", 7200, -1);
  this->Store(expired);
  EXPECT_FALSE(this->ByID("acct-1", "evt-old", {"demo"}).has_value()) << "expired";
}

TYPED_TEST_P(InspectionRepositoryContract, StoringIsIdempotentPerEventID) {
  Event first = this->Make("evt-1", "acct-1", "demo");
  this->Store(first);
  Event again = first;
  // Two fields differ under the same id, so an overwrite would show in the comparison with the
  // first event.
  again.status = 500;
  again.path = "/changed";
  this->Store(again);
  EXPECT_EQ(this->ByID("acct-1", "evt-1", {"demo"}), first) << "a repeated id is ignored";
  // Catches a store that keeps the first event but adds a second row.
  EXPECT_EQ(this->RecentIDs("acct-1", {"demo"}, 10), std::vector<std::string>{"evt-1"});
}

TYPED_TEST_P(InspectionRepositoryContract, RecentIsNewestFirstAndBounded) {
  // Stored out of time order on purpose. By age, b (10), c (20) and a (30) are the visible ones,
  // while d, e and f are all newer than b, so a missing filter for name, account or expiry puts
  // one of them in front.
  this->Store(this->Make("a", "acct-1", "demo", 30));
  this->Store(this->Make("b", "acct-1", "demo", 10));
  this->Store(this->Make("c", "acct-1", "api", 20));
  this->Store(this->Make("d", "acct-1", "hidden", 5));
  this->Store(this->Make("e", "acct-2", "demo", 1));
  this->Store(this->Make("f", "acct-1", "demo", 2, -1));  // expired
  EXPECT_EQ(this->RecentIDs("acct-1", {"demo", "api"}, 10),
            (std::vector<std::string>{"b", "c", "a"}));
  // The limit must apply after filtering: cutting to the two newest events first would leave e and
  // f, and then nothing.
  EXPECT_EQ(this->RecentIDs("acct-1", {"demo", "api"}, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(this->RecentIDs("acct-1", {"api"}, 10), std::vector<std::string>{"c"});
  EXPECT_TRUE(this->RecentIDs("acct-1", {}, 10).empty());
  EXPECT_TRUE(this->RecentIDs("acct-3", {"demo"}, 10).empty());
}

// A test defined above must also be listed here, or GoogleTest reports it as unregistered.
REGISTER_TYPED_TEST_SUITE_P(InspectionRepositoryContract,
                            StoredEventsRoundTripForTheirWorkspaceAndNames,
                            StoringIsIdempotentPerEventID, RecentIsNewestFirstAndBounded);

}  // namespace zolmer::platform::inspection
