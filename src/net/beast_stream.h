#pragma once

// An Asio/Beast stream over any net::Stream, so that Beast can read and write HTTP and WebSocket
// frames on TCP, TLS, yamux and memory streams alike. Include it only in sources that use Beast.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "net/stream.h"

namespace zolmer::net {

// The outcome of one adapted operation, in the form Asio handlers take.
using IoResult = std::pair<boost::system::error_code, std::size_t>;

// The error code Asio and Beast expect for a stream error: the end of the stream is
// asio::error::eof, a closed stream asio::error::operation_aborted, a time-out timed_out.
boost::system::error_code ToErrorCode(const base::Error& error);

// One read or write on the stream, as a coroutine; `owned` keeps gathered bytes alive.
Task<IoResult> AdaptedRead(Stream& stream, boost::asio::mutable_buffer buffer);
Task<IoResult> AdaptedWrite(Stream& stream, boost::asio::const_buffer buffer, std::string owned);

// BeastStream meets Asio's AsyncReadStream and AsyncWriteStream requirements by forwarding to a
// net::Stream, which it owns or borrows. Each operation runs as a coroutine on the executor given
// at construction and completes through the handler's own executor; per-operation cancellation
// reaches the underlying stream.
class BeastStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Owns the stream.
  BeastStream(executor_type executor, std::unique_ptr<Stream> stream)
      : executor_(std::move(executor)), owned_(std::move(stream)), stream_(owned_.get()) {}
  // Borrows the stream, which must outlive this object.
  BeastStream(executor_type executor, Stream& stream)
      : executor_(std::move(executor)), stream_(&stream) {}
  BeastStream(BeastStream&&) = default;
  BeastStream& operator=(BeastStream&&) = default;

  executor_type get_executor() const noexcept { return executor_; }
  Stream& stream() const { return *stream_; }
  // Gives up ownership (nullptr when borrowed); the adapter keeps referring to the stream.
  std::unique_ptr<Stream> release() { return std::move(owned_); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
              first = b;
              break;
            }
          }
          Launch(AdaptedRead(*stream_, first), std::move(handler));
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          // Small scattered pieces (an HTTP header, a frame header and its payload) go out as one
          // write; a large sequence is written one buffer at a time.
          constexpr std::size_t kGatherLimit = 64 * 1024;
          std::size_t total = boost::asio::buffer_size(bufs);
          boost::asio::const_buffer first;
          std::size_t pieces = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            if (boost::asio::const_buffer b(*it); b.size() > 0) {
              if (pieces++ == 0) first = b;
            }
          }
          std::string owned;
          if (pieces > 1 && total <= kGatherLimit) {
            owned.resize(total);
            boost::asio::buffer_copy(boost::asio::buffer(owned), bufs);
            first = boost::asio::const_buffer();
          }
          Launch(AdaptedWrite(*stream_, first, std::move(owned)), std::move(handler));
        },
        token, buffers);
  }

 private:
  template <typename Handler>
  void Launch(Task<IoResult> op, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto handler_executor = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::co_spawn(
        executor_, std::move(op),
        boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(
                      handler_executor,
                      [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                        if (e) r = {boost::asio::error::operation_aborted, 0};
                        std::move(h)(r.first, r.second);
                      })));
  }

  executor_type executor_;
  std::unique_ptr<Stream> owned_;
  Stream* stream_;
};

// Beast's teardown of a WebSocket connection on this stream: the stream is closed.
void teardown(boost::beast::role_type role, BeastStream& stream, boost::system::error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type, BeastStream& stream, Handler&& handler) {
  stream.stream().Close();
  auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}
// Beast closes the socket of a stream whose operation timed out through this.
inline void beast_close_socket(BeastStream& stream) { stream.stream().Close(); }

}  // namespace zolmer::net
