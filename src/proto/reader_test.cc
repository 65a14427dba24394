#include "proto/reader.h"

#include <gtest/gtest.h>

#include "net/buffer_stream.h"
#include "net/run.h"

namespace zolmer::proto {
namespace {

TEST(ReaderTest, ReadsSuccessiveMessagesWhateverTheChunking) {
  const std::string input = Encode(Heartbeat{{{"web", true}}}) + "  " +
                            Encode(Heartbeat{{{"web", false}, {"db", true}}}) + "\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, input.size()}) {
    net::BufferStream s(input, chunk);
    MessageReader reader(s);
    auto first = net::RunSync(reader.ReadHeartbeat());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->health, (std::map<std::string, bool>{{"web", true}}));
    auto second = net::RunSync(reader.ReadHeartbeat());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->health.size(), 2u);
    auto end = net::RunSync(reader.ReadHeartbeat());
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(base::kEOF)) << end.error().message();
  }
}

TEST(ReaderTest, RefusesMessagesOverOneMebibyteWithoutBufferingThem) {
  // A token of 2 MiB inside an unfinished object: the reader stops soon after the limit.
  std::string huge = R"({"token":")" + std::string(2 << 20, 'a');
  net::BufferStream s(huge);
  MessageReader reader(s);
  auto r = net::RunSync(reader.ReadRegister());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kMessageTooLarge));
  EXPECT_LT(s.read_offset(), (1u << 20) + 64 * 1024);

  // Just under the limit is fine.
  std::string big = R"({"token":")" + std::string((1 << 20) - 12, 'a') + R"("})";
  ASSERT_EQ(big.size(), 1u << 20);
  net::BufferStream ok(big, 4096);
  MessageReader reader2(ok);
  auto reg = net::RunSync(reader2.ReadRegister());
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->token.size(), (1u << 20) - 12);
}

TEST(ReaderTest, TruncatedAndInvalidInput) {
  struct Case {
    std::string input;
    const base::Error* want;  // nullptr: some decoding error
  };
  const Case cases[] = {
      {"", &base::kEOF},
      {"   \n", &base::kEOF},
      {R"({"base":"x")", &base::kUnexpectedEOF},
      {"nonsense", nullptr},
      {"]", nullptr},
      {"[1]", nullptr},  // valid JSON, but not an acknowledgement
  };
  for (const auto& c : cases) {
    net::BufferStream s(c.input, 2);
    MessageReader reader(s);
    auto r = net::RunSync(reader.ReadRegisterAck());
    ASSERT_FALSE(r.has_value()) << c.input;
    if (c.want != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
    } else {
      EXPECT_FALSE(r.error().Is(base::kEOF) || r.error().Is(base::kUnexpectedEOF));
    }
  }
}

}  // namespace
}  // namespace zolmer::proto
