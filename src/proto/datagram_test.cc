/*
 * Checks the datagram framing against in-memory streams: the header bytes and number of writes,
 * reading several frames back in sequence, and the two kinds of end of stream. RunSync drives each
 * coroutine to its result, so the tests stay synchronous.
 */
#include "proto/datagram.h"

#include <gtest/gtest.h>

#include "net/buffer_stream.h"
#include "net/run.h"

namespace zolmer::proto {
namespace {

TEST(DatagramTest, WriteFramesInOneWriteAndRefusesOversizedPayloads) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The sizes sit on both sides of the limit; 300 needs both header bytes, 1 and 44.
  const Case cases[] = {
      {0, true}, {1, true}, {300, true}, {kMaxDatagram, true}, {kMaxDatagram + 1, false}};
  for (const auto& c : cases) {
    net::BufferStream w("");
    const std::string payload(c.size, 'x');
    auto r = net::RunSync(WriteDatagram(w, payload));
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(kDatagramTooLarge));
      EXPECT_EQ(w.write_calls(), 0);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.size;
    EXPECT_EQ(w.write_calls(), 1);
    ASSERT_EQ(w.written().size(), c.size + 2);
    EXPECT_EQ(static_cast<unsigned char>(w.written()[0]), c.size >> 8);
    EXPECT_EQ(static_cast<unsigned char>(w.written()[1]), c.size & 0xFF);
  }
}

TEST(DatagramTest, ReadsFramesBackAcrossShortReads) {
  net::BufferStream w("");
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kMaxDatagram}) {
    // The fill letter depends on the size: 'a' for 0, 'f' for 5 and 'n' for 65507.
    ASSERT_TRUE(net::RunSync(WriteDatagram(w, std::string(n, 'a' + n % 26))).has_value());
  }
  net::BufferStream r(w.written(), 7);
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kMaxDatagram}) {
    auto got = net::RunSync(ReadDatagram(r));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string(n, 'a' + n % 26));
  }
  // The stream ends exactly between frames here, hence kEOF and not kUnexpectedEOF.
  auto end = net::RunSync(ReadDatagram(r));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::kEOF));
}

TEST(DatagramTest, EndOfStreamInsideAFrameIsUnexpected) {
  // Explicit lengths keep the NUL bytes, and the split literal stops "abc" from being read as part
  // of the \x05 escape. The inputs end inside the header and inside the payload.
  for (std::string input : {std::string("\x00", 1), std::string("\x00\x05"
                                                                "abc",
                                                                5)}) {
    net::BufferStream r(input);
    auto got = net::RunSync(ReadDatagram(r));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::kUnexpectedEOF)) << got.error().message();
  }
}

}  // namespace
}  // namespace zolmer::proto
