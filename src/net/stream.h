#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace zolmer::net {

// Every connection, stream and request runs as a coroutine of this type.
template <typename T>
using Task = boost::asio::awaitable<T>;

// Stream is one full-duplex byte stream: a TCP or TLS connection, a WebSocket carrying binary
// messages, or one stream of a multiplexed session. One reader and one writer may use a stream at
// the same time. Operations honour Asio per-operation cancellation, so a caller bounds any of
// them in time with WithTimeout (net/timeout.h).
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into buf and returns how many; the end of the stream is base::kEOF.
  virtual Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) = 0;

  // Writes all of data or fails.
  virtual Task<base::Result<void>> Write(std::span<const char> data) = 0;

  // Writes the buffers one after the other, all of them or fails: a gather write. TCP hands
  // them to the kernel together; the default copies them into larger pieces for Write.
  virtual Task<base::Result<void>> WriteV(std::span<const std::span<const char>> buffers);

  // Half close: no more writes from this side; the peer reads the end of the stream while this
  // side can still read.
  virtual Task<base::Result<void>> CloseWrite() = 0;

  // Closes both directions at once; operations in progress fail. Safe to call more than once.
  virtual void Close() = 0;

  // The peer's address as "host:port", or a description of the peer where there is none.
  virtual std::string RemoteAddress() const = 0;
};

// The error of an operation on a stream that was closed.
extern const base::Error kClosed;
// The error of an operation that ran out of time.
extern const base::Error kTimeout;

// Fills buf completely: base::kEOF when the stream ended before the first byte,
// base::kUnexpectedEOF when it ended after some.
Task<base::Result<void>> ReadFull(Stream& stream, std::span<char> buf);

}  // namespace zolmer::net
