/*
 * Checks the order, removal and expiry of TimeoutList with hand-made time points, so no test
 * sleeps. Drain pops expired elements from the front and returns their ids, which the tests
 * compare with the expected order. Item carries two links, so one object can be in two lists at
 * once.
 */
#include "mux/timeout_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolmer::mux {
namespace {

using Time = std::chrono::steady_clock::time_point;

struct Item {
  int id = 0;
  TimeoutLink<Item> a;
  TimeoutLink<Item> b;
};

template <typename List>
std::vector<int> Drain(List& list, Time now) {
  std::vector<int> out;
  while (Item* e = list.Expired(now)) {
    out.push_back(e->id);
    // Expired only looks at the front, so without this removal the loop would never end.
    list.Remove(e);
  }
  return out;
}

TEST(TimeoutListTest, ExpiresInOrderAfterRemovalsAnywhere) {
  Time t0{};
  // Sized up front: the list keeps pointers to the items, so the vector must not reallocate.
  std::vector<Item> items(6);
  TimeoutList<Item, &Item::a> list;
  for (int i = 0; i < 6; ++i) {
    items[i].id = i;
    list.PushBack(&items[i], t0 + std::chrono::seconds(i));
  }
  list.PushBack(&items[0], t0 + std::chrono::seconds(100));  // already linked: stays first
  list.Remove(&items[0]);                                    // head
  list.Remove(&items[3]);                                    // middle
  list.Remove(&items[5]);                                    // tail
  list.Remove(&items[5]);                                    // not linked any more: nothing happens
  // Item 0, due at t0, was removed; the front is now item 1, due a second later.
  EXPECT_EQ(Drain(list, t0), std::vector<int>{});
  // A deadline equal to now counts as expired, so item 2 is included and item 4 stays.
  EXPECT_EQ(Drain(list, t0 + std::chrono::seconds(2)), (std::vector<int>{1, 2}));
  // A removed element can be appended again, now behind the others.
  list.PushBack(&items[3], t0 + std::chrono::seconds(9));
  list.PushBack(&items[5], t0 + std::chrono::seconds(10));
  EXPECT_EQ(Drain(list, t0 + std::chrono::seconds(60)), (std::vector<int>{4, 3, 5}));
  EXPECT_TRUE(list.empty());
}

TEST(TimeoutListTest, OneElementInTwoLists) {
  Time t0{};
  Item x{1}, y{2};
  TimeoutList<Item, &Item::a> first;
  TimeoutList<Item, &Item::b> second;
  first.PushBack(&x, t0);
  first.PushBack(&y, t0);
  second.PushBack(&y, t0);
  second.PushBack(&x, t0);
  // Clears only link a of x; its place in the second list, held by link b, is untouched.
  first.Remove(&x);
  EXPECT_EQ(first.front(), &y);
  EXPECT_EQ(Drain(second, t0), (std::vector<int>{2, 1}));
  EXPECT_EQ(Drain(first, t0), (std::vector<int>{2}));
}

}  // namespace
}  // namespace zolmer::mux
