#include "net/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zolmer::net {
namespace {

TEST(PooledBufferTest, SizesRoundUpToTheirClassAndLargeOnesStayExact) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 2048},      {2048, 2048},   {2049, 4096},   {32 * 1024, 32 * 1024},
      {40000, 65536}, {65536, 65536}, {65537, 65537}, {1 << 20, 1 << 20},
  };
  for (const auto& [size, capacity] : cases) {
    PooledBuffer b(size);
    EXPECT_EQ(b.capacity(), capacity) << size;
    // Every byte is the caller's to write.
    std::fill(b.data(), b.data() + b.capacity(), 'x');
  }
}

TEST(PooledBufferTest, AReleasedBufferServesTheNextRequestOfItsClass) {
  char* first;
  {
    PooledBuffer b(3000);
    first = b.data();
  }
  PooledBuffer again(4096);
  EXPECT_EQ(again.data(), first);

  // Moving hands the memory over once: it goes back to the pool once.
  PooledBuffer moved(std::move(again));
  EXPECT_EQ(again.data(), nullptr);
  EXPECT_EQ(moved.data(), first);
  PooledBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), first);
}

TEST(PooledBufferTest, AThreadKeepsABoundedNumberIdleAndFreesThemWhenItEnds) {
  std::thread([] {
    const std::size_t before = PooledBuffersHeld();
    {
      std::vector<PooledBuffer> many;
      for (int i = 0; i < 1000; ++i) many.emplace_back(64 * 1024);
    }
    const std::size_t kept = PooledBuffersHeld() - before;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept * 64 * 1024, 512u * 1024);
  }).join();

  // Buffers made on one thread and released on another go to the releasing thread's lists; the
  // leak checker of the sanitizer build sees any that a thread's end left behind.
  std::vector<PooledBuffer> handed;
  for (int i = 0; i < 8; ++i) handed.emplace_back(8192);
  std::thread([moved = std::move(handed)]() mutable {
    moved.clear();
    EXPECT_GE(PooledBuffersHeld(), 8u);
  }).join();
}

}  // namespace
}  // namespace zolmer::net
