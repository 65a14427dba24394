/*
 * Tests how cancellation and deadlines pass through chains of contexts. Cancellation must travel
 * from parent to child and not back, while deadlines are combined when a child is made. The
 * deadline cases use times far from now, an hour ahead or a second past, so they need no sleeping.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace zolmer::base {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // A default context has no state, so its token has nothing that could ever signal it.
  EXPECT_FALSE(ctx.StopToken().stop_possible());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.StopToken().stop_requested());

  // The parent outlived cancel_child, so it can still have new children, and cancelling it must
  // reach them.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  cancel_parent();
  EXPECT_TRUE(parent.Err()->Is(kCanceled));
  EXPECT_TRUE(other.Err()->Is(kCanceled));
  // A child made after its parent ended starts ended.
  EXPECT_TRUE(parent.WithTimeout(1h).Err()->Is(kCanceled));
}

TEST(ContextTest, CancelWorksWhenTheContextCopiesAreGone) {
  // Both outlive ctx below. The cancel function holds its own copy of the stop source, and child
  // is registered on the same stop state, so the signal still arrives.
  Context::CancelFunc cancel;
  Context child;
  {
    auto [ctx, c] = Context().WithCancel();
    cancel = c;
    child = ctx.WithTimeout(1h);
  }
  cancel();
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  const auto now = std::chrono::steady_clock::now();
  Context outer = Context().WithDeadline(now + 1h);
  EXPECT_EQ(*outer.WithDeadline(now + 2h).Deadline(), now + 1h);
  EXPECT_EQ(*outer.WithDeadline(now + 1min).Deadline(), now + 1min);
  // WithCancel brings no deadline of its own, so the child takes the parent's.
  EXPECT_EQ(*outer.WithCancel().first.Deadline(), now + 1h);

  Context past = Context().WithDeadline(now - 1s);
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(past.Err()->Is(kDeadlineExceeded));
  // An expired deadline is found by Err comparing clocks; it requests no stop, so the token stays
  // quiet.
  EXPECT_FALSE(past.StopToken().stop_requested());
}

TEST(ContextTest, DeadlineAndCancelInOneStep) {
  const auto now = std::chrono::steady_clock::now();
  auto [parent, cancel_parent] = Context().WithDeadline(now + 1h).WithCancel();
  // The earlier deadline wins either way round, and the context ends by either path.
  auto [early, cancel_early] = parent.WithDeadlineAndCancel(now + 1min);
  auto [late, cancel_late] = parent.WithDeadlineAndCancel(now + 2h);
  EXPECT_EQ(*early.Deadline(), now + 1min);
  EXPECT_EQ(*late.Deadline(), now + 1h);
  Context grandchild = early.WithTimeout(1h);
  cancel_early();
  EXPECT_TRUE(early.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(late.Done());
  cancel_parent();
  EXPECT_TRUE(late.Err()->Is(kCanceled));
  EXPECT_TRUE(Context().WithDeadlineAndCancel(now - 1s).first.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, StopCallbackRunsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> fired = false;
  std::stop_callback callback(ctx.StopToken(), [&] { fired = true; });
  // Stop callbacks run on the thread that requests the stop, so fired is set before join returns.
  std::thread t(cancel);
  t.join();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace zolmer::base
