#include "net/serial_executor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

TEST(SerialExecutorTest, KeepsWhatIsSerialAndStrandsTheRest) {
  asio::io_context shared(4);
  asio::io_context one(1);
  MarkOneThread(one);
  const asio::any_io_executor shared_ex = shared.get_executor();
  const asio::any_io_executor one_ex = one.get_executor();
  const asio::any_io_executor any_strand = asio::make_strand(shared_ex);
  const asio::any_io_executor io_strand = asio::make_strand(shared.get_executor());
  const asio::any_io_executor strand_on_one = asio::make_strand(one_ex);

  EXPECT_FALSE(IsSerial(shared_ex));
  for (const auto& ex : {one_ex, any_strand, io_strand, strand_on_one}) {
    EXPECT_TRUE(IsSerial(ex));
    EXPECT_EQ(SerialExecutor(ex), ex);
  }
  // A context that several threads may run gets a strand, over its own executor type.
  const asio::any_io_executor made = SerialExecutor(shared_ex);
  EXPECT_NE(made.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  EXPECT_NE(SerialExecutor(shared_ex), made);  // a new one each time

  // An executor of one's own is never the caller's strand.
  EXPECT_EQ(OwnSerialExecutor(one_ex), one_ex);
  EXPECT_EQ(OwnSerialExecutor(strand_on_one), one_ex);
  for (const auto& ex : {shared_ex, any_strand, io_strand}) {
    const asio::any_io_executor own = OwnSerialExecutor(ex);
    EXPECT_TRUE(IsSerial(own));
    EXPECT_NE(own, ex);
    EXPECT_NE(own.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  }
}

}  // namespace
}  // namespace zolmer::net
