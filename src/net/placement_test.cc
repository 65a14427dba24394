#include "net/placement.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace zolmer::net {
namespace {

class PlacementTest : public ::testing::Test {
 protected:
  PlacementTest() {
    for (auto& c : contexts_) executors_.push_back(c.get_executor());
  }
  // Which of the three contexts an executor belongs to.
  int Index(const boost::asio::any_io_executor& ex) const {
    for (int i = 0; i < 3; ++i) {
      if (ex == executors_[i]) return i;
    }
    return -1;
  }
  // Picks a context and seats a connection there; the claim goes to `claims`.
  int Place(Placement& p) {
    auto where = p.Pick();
    claims_.push_back(p.Seat(where));
    return Index(where);
  }

  boost::asio::io_context contexts_[3];
  std::vector<boost::asio::any_io_executor> executors_;
  std::vector<std::shared_ptr<void>> claims_;
};

// A context fills up to its share before the next one takes connections; once all are full the
// least loaded takes the next, and a connection that ends frees its seat for the next one.
TEST_F(PlacementTest, PacksConnectionsBeforeSpreadingThem) {
  Placement p(executors_, 2);
  std::vector<int> placed;
  for (int i = 0; i < 8; ++i) placed.push_back(Place(p));
  EXPECT_EQ(placed, (std::vector<int>{0, 0, 1, 1, 2, 2, 0, 1}));
  EXPECT_EQ(p.seated(0), 3u);
  EXPECT_EQ(p.seated(1), 3u);
  EXPECT_EQ(p.seated(2), 2u);

  // Connections on the first context end: it takes the next ones again, up to its share.
  claims_[0].reset();
  claims_[1].reset();
  claims_[6].reset();
  EXPECT_EQ(p.seated(0), 0u);
  EXPECT_EQ(Place(p), 0);
  EXPECT_EQ(Place(p), 0);
  // All at their share or past it: the fewest (two each on 0 and 2), the first of equals.
  EXPECT_EQ(Place(p), 0);
  EXPECT_EQ(Place(p), 2);
}

// Filling from a chosen context: it takes connections first, then the contexts after it in turn
// (wrapping round), and once all are full the least loaded in that order; a stranger executor
// leaves the order as it is.
TEST_F(PlacementTest, FillsFromTheChosenContextOnwards) {
  Placement p(executors_, 1);
  p.FillFrom(executors_[1]);
  boost::asio::io_context other;
  p.FillFrom(other.get_executor());
  std::vector<int> placed;
  for (int i = 0; i < 5; ++i) placed.push_back(Place(p));
  EXPECT_EQ(placed, (std::vector<int>{1, 2, 0, 1, 2}));

  // A context further on becomes the first: of equals (two on 1 and 2, one on 0), the fewest
  // still wins, and then the first in the new order.
  p.FillFrom(executors_[2]);
  EXPECT_EQ(Place(p), 0);
  EXPECT_EQ(Place(p), 2);
}

// A claim outlives the placement, and an executor the placement does not know is not counted.
TEST_F(PlacementTest, ClaimsOutliveThePlacementAndStrangersAreNotCounted) {
  std::shared_ptr<void> claim;
  {
    Placement p(executors_, 1);
    claim = p.Seat(p.Pick());
    EXPECT_EQ(p.seated(0), 1u);
    boost::asio::io_context other;
    EXPECT_EQ(p.Seat(other.get_executor()), nullptr);
    EXPECT_EQ(p.seated(0) + p.seated(1) + p.seated(2), 1u);
  }
  claim.reset();  // gives its seat back to counts the placement no longer has: no crash
}

}  // namespace
}  // namespace zolmer::net
