#include "mux/chunk_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace zolmer::mux {
namespace {

SharedBlock Block(const std::string& bytes, std::shared_ptr<std::atomic<int>> live = nullptr) {
  SharedBlock b = SharedBlock::New(bytes.size(), std::move(live));
  std::memcpy(b.get(), bytes.data(), bytes.size());
  return b;
}

// Fresh bytes that differ from their neighbours: a counter modulo a prime.
std::string Bytes(std::size_t n) {
  static std::uint64_t counter = 0;
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(counter++ % 251);
  return s;
}

// Random mixes of copies, slices, put-backs and reads of every size against a plain string:
// the bytes come out in the order they went in, across chunk boundaries of every kind.
TEST(ChunkQueueTest, KeepsByteOrderAcrossCopiesSlicesAndPutBacks) {
  std::mt19937 rng(7);
  ChunkQueue q;
  std::string model;
  std::vector<SharedBlock> blocks;
  for (int step = 0; step < 3000; ++step) {
    std::size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 300;
    switch (rng() % 4) {
      case 0: {
        std::string b = Bytes(n);
        q.Append(b.data(), b.size(), n + rng() % 100000);
        model += b;
        break;
      }
      case 1: {
        std::string b = Bytes(n + 10);
        blocks.push_back(Block(b));
        q.AppendSlice(blocks.back(), blocks.back().get() + 5, n);
        model += b.substr(5, n);
        break;
      }
      default: {
        std::string out(n, '\0');
        std::size_t got = q.Read(out.data(), n);
        ASSERT_EQ(got, std::min(n, model.size()));
        ASSERT_EQ(out.substr(0, got), model.substr(0, got)) << "step " << step;
        model.erase(0, got);
        if (got > 0 && rng() % 2 == 0) {
          std::size_t back = rng() % got + 1;
          q.Prepend(out.data() + got - back, back);
          model.insert(0, out.substr(got - back, back));
        }
        break;
      }
    }
    ASSERT_EQ(q.empty(), model.empty());
    if (blocks.size() > 64) blocks.clear();  // the queue alone keeps unread slices alive
  }
  std::string rest(model.size(), '\0');
  EXPECT_EQ(q.Read(rest.data(), rest.size()), model.size());
  EXPECT_EQ(rest, model);
  EXPECT_TRUE(q.empty());
}

TEST(ChunkQueueTest, SliceKeepsItsBlockAliveUntilReadOrCleared) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto block = Block("abcdefgh", live);
  ChunkQueue q;
  q.AppendSlice(block, block.get() + 2, 4);
  block.reset();
  ASSERT_EQ(*live, 1);
  char out[3];
  ASSERT_EQ(q.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(*live, 1) << "one byte of the slice is still unread";
  ASSERT_EQ(q.Read(out, 3), 1u);
  EXPECT_EQ(out[0], 'f');
  EXPECT_EQ(*live, 0);

  block = Block("xyz", live);
  q.AppendSlice(block, block.get(), 3);
  EXPECT_FALSE(block.Unique());
  block.reset();
  q.Clear();
  EXPECT_EQ(*live, 0);
  EXPECT_TRUE(q.empty());
}

// The session's reader writes over a block again once Unique() says the streams let go of their
// slices, while the last stream's reader may have copied its bytes out on another thread a moment
// before. Unique() must order that copy before the writes (the thread sanitizer checks it).
TEST(ChunkQueueTest, UniqueBlockMayBeOverwrittenAfterAnotherThreadReadItsSlice) {
  const std::string bytes = Bytes(64 * 1024);
  SharedBlock block = Block(bytes);
  std::string copied(bytes.size(), '\0');
  std::atomic<bool> go{false};
  std::thread reader;
  {
    auto q = std::make_unique<ChunkQueue>();
    q->AppendSlice(block, block.get(), bytes.size());
    reader = std::thread([&go, &copied, q = std::move(q)]() mutable {
      while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
      q->Read(copied.data(), copied.size());  // the last read drops the slice
    });
  }
  go.store(true, std::memory_order_relaxed);
  while (!block.Unique()) std::this_thread::yield();
  std::memset(block.get(), 'X', bytes.size());
  reader.join();
  EXPECT_EQ(copied, bytes);
}

}  // namespace
}  // namespace zolmer::mux
