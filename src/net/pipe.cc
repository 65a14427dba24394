#include "net/pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "net/copy_buffer.h"
#include "net/serial_executor.h"

namespace zolmer::net {
namespace {

namespace asio = boost::asio;

// What both directions share. Both run on one serial executor, so no lock is needed.
struct PipeState {
  Stream& a;
  Stream& b;
  bool half_close;
  bool ended = false;  // both sides were closed; later failures are the consequence
  std::optional<base::Error> error;

  void End() {
    if (ended) return;
    ended = true;
    a.Close();
    b.Close();
  }
  void Fail(const base::Error& e) {
    if (ended) return;
    error = e;
    End();
  }
};

// A direction starts with a small buffer, so that the many connections that only ever carry
// small messages hold little memory, and moves to larger ones while reads fill them. At the
// largest size the data flows in bulk: a second buffer of that size is taken, and the next read
// runs while the last one's bytes are written, so that neither side waits for the other.
constexpr std::size_t kFirstBuffer = 2 * 1024;
constexpr std::size_t kBulkBuffer = 8 * kCopyBuffer;

// Writes data to `to`; a failure ends the pipe at once, which also ends a read running beside
// the write.
Task<bool> WriteOut(Stream& to, std::span<const char> data, PipeState& st) {
  auto r = co_await to.Write(data);
  if (!r) st.Fail(r.error());
  co_return r.has_value();
}

// Reads from `from` into buf; a failure other than the end of the stream ends the pipe at once.
// The end itself waits for the write running beside the read.
Task<base::Result<std::size_t>> ReadIn(Stream& from, std::span<char> buf, PipeState& st) {
  auto n = co_await from.ReadSome(buf);
  if (!n && !n.error().Is(base::kEOF)) st.Fail(n.error());
  co_return n;
}

Task<void> CopyOne(Stream& from, Stream& to, PipeState& st, std::uint64_t& copied) {
  using namespace asio::experimental::awaitable_operators;
  CopyBuffer buf(kFirstBuffer);
  std::optional<CopyBuffer> spare;  // the second buffer, once the data flows in bulk
  auto n = co_await ReadIn(from, buf, st);
  while (n) {
    std::span<const char> data(buf.data(), *n);
    if (*n == buf.size() && buf.size() < kBulkBuffer) {
      // Write what was read from a new, larger buffer.
      CopyBuffer bigger(buf.size() < kCopyBuffer ? kCopyBuffer : kBulkBuffer);
      std::memcpy(bigger.data(), buf.data(), *n);
      buf = std::move(bigger);
      data = std::span<const char>(buf.data(), *n);
      if (buf.size() == kBulkBuffer) spare.emplace(kBulkBuffer);
    }
    if (!spare) {
      if (!co_await WriteOut(to, data, st)) co_return;
      copied += *n;
      n = co_await ReadIn(from, buf, st);
      continue;
    }
    auto [wrote, next] = co_await (WriteOut(to, data, st) && ReadIn(from, *spare, st));
    if (!wrote) co_return;
    copied += *n;
    n = std::move(next);
    std::swap(buf, *spare);
  }
  if (!n.error().Is(base::kEOF)) {
    st.Fail(n.error());
  } else if (!st.half_close) {
    st.End();
  } else if (!st.ended) {
    if (auto r = co_await to.CloseWrite(); !r) st.Fail(r.error());
  }
}

}  // namespace

Task<PipeResult> Pipe(Stream& a, Stream& b, PipeOptions options) {
  // Both directions share the state, so they run one at a time: on the caller's executor when it
  // is serial already (a multiplexed session's, whose completions then resume the copies inline,
  // or a context run by one thread), else on a new strand.
  asio::any_io_executor serial = SerialExecutor(co_await asio::this_coro::executor);
  auto st = std::make_shared<PipeState>(PipeState{a, b, options.half_close});
  PipeResult result;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(serial, CopyOne(a, b, *st, result.a_to_b), asio::deferred),
      asio::co_spawn(serial, CopyOne(b, a, *st, result.b_to_a), asio::deferred));
  auto [order, ex_ab, ex_ba] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A direction that was cancelled ends by an exception; the pipe as a whole still ends here.
  if ((ex_ab || ex_ba) && !st->ended && !st->error) st->error = kClosed;
  st->End();
  result.error = st->error;
  co_return result;
}

}  // namespace zolmer::net
