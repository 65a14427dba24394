#include "mux/chunk_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace zolmer::mux {
namespace {

std::shared_ptr<char[]> Block(const std::string& bytes) {
  std::shared_ptr<char[]> b(new char[bytes.size()]);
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
  std::vector<std::shared_ptr<char[]>> blocks;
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
  auto block = Block("abcdefgh");
  std::weak_ptr<char[]> weak = block;
  ChunkQueue q;
  q.AppendSlice(block, block.get() + 2, 4);
  block.reset();
  ASSERT_FALSE(weak.expired());
  char out[3];
  ASSERT_EQ(q.Read(out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_FALSE(weak.expired()) << "one byte of the slice is still unread";
  ASSERT_EQ(q.Read(out, 3), 1u);
  EXPECT_EQ(out[0], 'f');
  EXPECT_TRUE(weak.expired());

  block = Block("xyz");
  weak = block;
  q.AppendSlice(block, block.get(), 3);
  block.reset();
  q.Clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace zolmer::mux
