#include "net/io_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace zolmer::net {
namespace {

// A process confined to fewer CPUs than the machine has (taskset, a cpuset) sizes its pool by
// what it may use, not by the machine.
TEST(IoPoolTest, ThreadsFollowTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;

  // The mask is per thread: a thread of our own is pinned, so the test's neighbours are not.
  unsigned usable = 0;
  std::size_t threads = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    usable = UsableCPUs();
    threads = IoPool().size();
  });
  pinned.join();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(UsableCPUs(), static_cast<unsigned>(CPU_COUNT(&before)));
  EXPECT_EQ(IoPool(3).size(), 3u);
}

}  // namespace
}  // namespace zolmer::net
