#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "net/buffer_pool.h"
#include "net/stream.h"

namespace zolmer::http {

// The read side of one HTTP connection: a buffer of bytes read from the stream and not yet used
// by the parser. Shared by the server and the client side of the proxy.
class ConnReader {
 public:
  // Reads start small, so that a connection carrying small requests holds little memory, and
  // grow while reads keep filling the room they were given.
  static constexpr std::size_t kFirstChunk = 2 * 1024;
  static constexpr std::size_t kMaxChunk = 256 * 1024;

  explicit ConnReader(net::Stream& stream) : stream_(&stream) {}

  std::size_t available() const { return end_ - start_; }
  boost::asio::const_buffer data() const {
    return boost::asio::const_buffer(buf_.data() + start_, end_ - start_);
  }
  void Consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // Reads more bytes from the stream after those buffered. A task that was cancelled starts no
  // new read (net::kClosed): a cancellation that arrives between two reads, while the task is not
  // waiting on either, would otherwise be missed by the next, and a client sending a byte now
  // and then would outlast every time limit.
  net::Task<base::Result<std::size_t>> Fill() {
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return base::Fail(net::kClosed);
    if (start_ > 0 && end_ + chunk_ > size_) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Growing by at least half keeps a buffer that must hold many reads (a long head) linear.
    if (size_ < end_ + chunk_) Grow(std::max(end_ + chunk_, size_ + size_ / 2));
    const std::size_t room = size_ - end_;
    auto n = co_await stream_->ReadSome(std::span<char>(buf_.data() + end_, room));
    if (n) {
      end_ += *n;
      if (*n == room && chunk_ < kMaxChunk) chunk_ *= 2;
    }
    co_return n;
  }

  // Hands out the buffered bytes (for a connection taken over by a handler).
  std::string TakeBuffered() {
    std::string out(buf_.data() + start_, end_ - start_);
    start_ = end_ = 0;
    return out;
  }

  // Gives the buffer back to the thread's pool when nothing is buffered, and starts reads small
  // again: a connection waiting between requests holds no more than its next read needs.
  void Release() {
    if (start_ != end_) return;
    buf_ = net::PooledBuffer();
    size_ = start_ = end_ = 0;
    chunk_ = kFirstChunk;
  }

  net::Stream& stream() { return *stream_; }
  void Rebind(net::Stream& stream) { stream_ = &stream; }

 private:
  // Bytes past end_ are never read before a read fills them, so growing leaves them uninitialised
  // (zeroing a fresh buffer per proxied request was a measurable cost); buffers come from the
  // thread's pool, and may hold more than asked for.
  void Grow(std::size_t size) {
    net::PooledBuffer bigger(size);
    if (end_ > 0) std::memcpy(bigger.data(), buf_.data(), end_);
    buf_ = std::move(bigger);
    size_ = buf_.capacity();
  }

  net::Stream* stream_;
  std::size_t chunk_ = kFirstChunk;
  net::PooledBuffer buf_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace zolmer::http
