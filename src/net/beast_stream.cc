/*
 * Carries one read or write between Beast and a net::Stream, returning an error code and byte
 * count. Failures pass through ToErrorCode and report zero bytes. Teardown simply closes the
 * stream.
 */
#include "net/beast_stream.h"

#include <boost/asio/error.hpp>

namespace zolmer::net {

namespace asio = boost::asio;

boost::system::error_code ToErrorCode(const base::Error& error) {
  if (error.Is(base::kEOF)) return asio::error::eof;
  if (error.Is(kClosed)) return asio::error::operation_aborted;
  if (error.Is(kTimeout)) return asio::error::timed_out;
  // The named errors are matched first, so one that also carries a code keeps its Asio meaning;
  // without any code it becomes a reset.
  if (auto code = error.code()) return boost::system::error_code(code);
  return asio::error::connection_reset;
}

Task<IoResult> AdaptedRead(Stream& stream, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  auto n =
      co_await stream.ReadSome(std::span<char>(static_cast<char*>(buffer.data()), buffer.size()));
  if (!n) co_return IoResult{ToErrorCode(n.error()), 0};
  co_return IoResult{{}, *n};
}

Task<IoResult> AdaptedWrite(Stream& stream, asio::const_buffer buffer, std::string owned) {
  // The view is taken inside the coroutine, where owned stays put; moving a short string would
  // invalidate it.
  std::span<const char> data =
      owned.empty() ? std::span<const char>(static_cast<const char*>(buffer.data()), buffer.size())
                    : std::span<const char>(owned);
  if (data.empty()) co_return IoResult{};
  auto r = co_await stream.Write(data);
  if (!r) co_return IoResult{ToErrorCode(r.error()), 0};
  co_return IoResult{{}, data.size()};
}

void teardown(boost::beast::role_type, BeastStream& stream, boost::system::error_code& ec) {
  stream.stream().Close();
  ec = {};
}

}  // namespace zolmer::net
