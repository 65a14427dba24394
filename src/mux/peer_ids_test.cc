#include "mux/peer_ids.h"

#include <gtest/gtest.h>

namespace zolmer::mux {
namespace {

using Claim = PeerIDs::Claim;
constexpr std::uint32_t kSpan = 2 * PeerIDs::kSlots;  // the ids of one side tracked one by one

TEST(PeerIDsTest, ClaimsInOrder) {
  struct Case {
    bool peer_is_client;
    std::uint32_t id;
    Claim want;
  } cases[] = {
      {true, 0, Claim::kWrongSide},  {true, 2, Claim::kWrongSide},  {true, 5, Claim::kNew},
      {true, 5, Claim::kReused},     {true, 1, Claim::kNew},        {true, 3, Claim::kNew},
      {true, 1, Claim::kReused},     {false, 1, Claim::kWrongSide}, {false, 4, Claim::kNew},
      {false, 0, Claim::kWrongSide},
  };
  PeerIDs client(true), server(false);
  for (const auto& c : cases) {
    PeerIDs& ids = c.peer_is_client ? client : server;
    EXPECT_EQ(ids.Take(c.id), c.want) << "id " << c.id;
  }
}

// The tracking slots are reused as ids rise: a slot last set by an id one full span ago must
// not make a skipped id look used, and ids beyond the span count as used.
TEST(PeerIDsTest, SkippedIdsStayNewAcrossSlotReuse) {
  PeerIDs ids(true);
  for (std::uint32_t id = 1; id < 2 * kSpan; id += 2) ASSERT_EQ(ids.Take(id), Claim::kNew);
  std::uint32_t top = 2 * kSpan - 1;
  // Skip ten ids, whose slots still carry the bits of ids one span below them.
  ASSERT_EQ(ids.Take(top + 22), Claim::kNew);
  for (std::uint32_t id = top + 2; id < top + 22; id += 2) {
    EXPECT_EQ(ids.Take(id), Claim::kNew) << id;
    EXPECT_EQ(ids.Take(id), Claim::kReused) << id;
  }
  EXPECT_EQ(ids.Take(top + 22 - kSpan), Claim::kReused) << "older than the span";
  EXPECT_EQ(ids.Take(top), Claim::kReused);

  // A jump beyond the whole span forgets every slot.
  std::uint32_t far = top + 22 + 3 * kSpan;
  ASSERT_EQ(ids.Take(far), Claim::kNew);
  EXPECT_EQ(ids.Take(far - 2), Claim::kNew);
  EXPECT_EQ(ids.Take(far - kSpan + 2), Claim::kNew);
  EXPECT_EQ(ids.Take(far - kSpan), Claim::kReused);
}

TEST(PeerIDsTest, HighestIdsDoNotWrap) {
  PeerIDs ids(true);
  EXPECT_EQ(ids.Take(0xFFFFFFFFu), Claim::kNew);
  EXPECT_EQ(ids.Take(0xFFFFFFFFu), Claim::kReused);
  EXPECT_EQ(ids.Take(0xFFFFFFFDu), Claim::kNew);
  EXPECT_EQ(ids.Take(1), Claim::kReused);
}

}  // namespace
}  // namespace zolmer::mux
